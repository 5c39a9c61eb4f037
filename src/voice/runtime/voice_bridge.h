#pragma once
// The page side of Voice: a request from a page is carried to the main thread,
// where all Voice state lives, and its answer is awaited for a bounded time.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/app_shell.h"
#include "base/channel.h"
#include "base/json.h"
#include "voice/history/voice_reply.h"

namespace tov::voice {

// One request on its way to the main thread. Dropping it unrun closes the
// reply channel.
struct VoiceJob {
  Sender<VoiceReply> reply;
  std::string command;
  Json payload;
};

// The Voice runtime's request handler; main thread only. Without one every job
// is answered "Voice is unavailable.".
using VoiceJobHandler = std::function<void(VoiceJob)>;
void set_voice_job_handler(VoiceJobHandler handler);
void run_voice_job(VoiceJob job);

inline constexpr std::chrono::milliseconds kVoiceReplyWait{5000};

// The latest indicator body: written by the indicator panel, read by the
// state request, shared with whoever holds a reference.
struct SharedVoiceState {
  std::mutex mu;
  std::optional<Json> latest;
};
// A copy of the latest body, or null before the first.
Json read_shared_voice_state(SharedVoiceState& cell);
void store_shared_voice_state(SharedVoiceState& cell, Json body);

// Which caller origins may use Voice; the shell hands in its payload-origin rule.
using OriginCheck = bool (*)(std::string_view origin);

// `caller_url` is the calling webview's address, or the error when it cannot
// be read. May block the calling thread for up to `wait`.
VoiceReply forward_voice_request(const std::expected<std::string, std::string>& caller_url,
                                 std::string command, Json payload, MainThread& main_thread,
                                 OriginCheck is_payload_origin, std::chrono::milliseconds wait = kVoiceReplyWait);

}  // namespace tov::voice
