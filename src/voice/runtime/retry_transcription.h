#pragma once
// Retry transcription: a stored recording transcribed once more on a thread
// of its own, recorded as a retry attempt in its capture document. At most
// one retry runs in the process; the pump collects its result.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "transcribe/transcribe_api.h"
#include "voice/runtime/runtime.h"
#include "voice/speech/remote_client.h"
#include "voice/speech/speech_catalogue.h"

namespace tov::voice {

namespace retry {

// The one message a retry thread sends.
struct RetryResult {
  std::string capture_id;
  std::string attempt_ref;
  std::string revision;
  std::optional<std::string> raw_text;
  std::optional<std::string> final_text;  // present exactly with raw_text; both non-blank
  bool copy = false;
};

// What the speech side of a retry runs on; tests hand in the fake library,
// their own catalogue and short remote limits.
struct RetryEngine {
  const transcribe::TranscribeApi* api = nullptr;     // null: the linked library
  const CompiledCatalogue* catalogue = nullptr;       // null: the compiled one
  RemoteLimits remote_limits;
};

struct RetryJob {
  Sender<RetryResult> result;
  fs::path home_root;
  fs::path wav_path;
  std::string payload_base_url;
  std::string provider;
  std::string model;
  std::string language;
  bool local = true;
  std::vector<std::pair<std::string, std::string>> vocabulary;
  std::string capture_id;
  std::string attempt_ref;
  std::string revision;
  bool copy = false;
  RetryEngine engine;
  // Called once the result is sent: the next pass has it to collect.
  std::function<void()> sent;
};

// What `pending_retry` holds: the result's receiving end and what the pump
// needs to finish the attempt when the thread ends without a result.
struct PendingRetry {
  Receiver<RetryResult> result;
  std::string capture_id;
  std::string attempt_ref;
  std::string revision;
  bool copy = false;
};

}  // namespace retry

// Little-endian signed 16-bit samples as floats (value / 32767); a trailing
// odd byte is ignored.
std::vector<float> retry_pcm16_to_f32(std::span<const unsigned char> bytes);

Answer<std::string> recording_changed_error(const std::expected<std::string, std::string>& started);

Answer<Json> start_retry_transcription(VoiceRuntime& rt, const Json& payload, const retry::RetryEngine& engine = {});
// The thread's body: sends exactly one result (none only if it fails itself).
void run_retry_transcription(retry::RetryJob job);
// One pump step: takes the result once it has arrived (or the thread has
// ended without one) and finishes the attempt.
void collect_retry_result(VoiceRuntime& rt);
Answer<Json> retry_detail(const fs::path& home_root, std::string_view capture_id, std::string_view attempt_ref);

RetryWork retry_work(retry::RetryEngine engine = {});

}  // namespace tov::voice
