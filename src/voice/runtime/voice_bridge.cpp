/*
 * Carries a page's Voice request to the main thread and waits, up to a deadline, for the handler's
 * reply on a one-shot channel. forward_voice_request first checks the caller's origin. It then
 * posts a task that runs run_voice_job with the installed handler and blocks on the receiving end.
 * The indicator body shared with other threads sits behind its own mutex.
 */
#include "voice/runtime/voice_bridge.h"

#include "base/url.h"

namespace tov::voice {
namespace {
// Touched only on the main thread.
VoiceJobHandler g_handler;
}  // namespace

void set_voice_job_handler(VoiceJobHandler handler) { g_handler = std::move(handler); }

void run_voice_job(VoiceJob job) {
  if (g_handler) {
    g_handler(std::move(job));
    return;
  }
  (void)job.reply.try_send(VoiceReply::user_message("Voice is unavailable."));
}

Json read_shared_voice_state(SharedVoiceState& cell) {
  std::lock_guard l(cell.mu);
  return cell.latest ? *cell.latest : Json(nullptr);
}

void store_shared_voice_state(SharedVoiceState& cell, Json body) {
  std::lock_guard l(cell.mu);
  cell.latest = std::move(body);
}

VoiceReply forward_voice_request(const std::expected<std::string, std::string>& caller_url,
                                 std::string command, Json payload, MainThread& main_thread,
                                 OriginCheck is_payload_origin, std::chrono::milliseconds wait) {
  // If the caller address cannot be read, the origin is an empty string and the origin check
  // judges that.
  std::string origin = caller_url ? origin_of_url_text(*caller_url) : std::string();
  if (!is_payload_origin || !is_payload_origin(origin)) return VoiceReply::user_message("This page cannot use Voice.");

  auto [tx, rx] = oneshot_channel<VoiceReply>();
  // The job is shared so that a task the loop never runs still drops its sender.
  auto job = std::make_shared<VoiceJob>(VoiceJob{std::move(tx), std::move(command), std::move(payload)});
  // The task moves the job out and drops its own pointer before running it, so the handler
  // receives the only copy.
  bool handed_over = main_thread.run([job]() mutable {
    VoiceJob j = std::move(*job);
    job.reset();
    run_voice_job(std::move(j));
  });
  if (!handed_over) return VoiceReply::user_message("Voice is unavailable.");
  // From here on only the posted task holds the job, so destroying the task unrun drops the sender
  // and closes the reply channel.
  job.reset();

  auto deadline = std::chrono::steady_clock::now() + wait;
  auto reply = rx.recv_until(deadline);
  // Any failed receive gives this message, whether the deadline passed or the channel closed
  // without a reply.
  if (!reply) return VoiceReply::user_message("Voice took too long to answer.");
  return std::move(*reply);
}

}  // namespace tov::voice
