// The runtime's seams wired to the history on disk.
#include "context/payload_origin.h"
#include "voice/history/history_recovery_document.h"
#include "voice/history/history_retention.h"
#include "voice/history/runtime_history.h"
#include "voice/history/runtime_time.h"
#include "voice/runtime/retry_transcription.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {
namespace {

// Turns the reply the history functions give into an Answer: a reply that is not a value gives its
// message as the error, and otherwise the value is moved out.
Answer<Json> answer_of(VoiceReply reply) {
  if (!reply.is_value) return std::unexpected(std::move(reply.message));
  return std::move(reply.value);
}

}  // namespace

HistoryRequests history_requests() {
  HistoryRequests h;
  // Each request is a thin wrapper: the history function does the work and answer_of only changes
  // how its result is shaped.
  h.list = [](const fs::path& home) { return answer_of(list_history(home)); };
  h.open = [](AppShell* app, const fs::path& ready_file) {
    // The navigator handed to open_history_page gets the page URL. A null app and a missing "main"
    // webview both answer NoMainWindow, and navigate's boolean picks Navigated or Failed.
    return answer_of(open_history_page(ready_file, [app](const std::string& url) {
      ShellWebview* main = app ? app->webview("main") : nullptr;
      if (!main) return PageNavigation::NoMainWindow;
      return main->navigate(url) ? PageNavigation::Navigated : PageNavigation::Failed;
    }));
  };
  h.copy = [](const fs::path& home, std::string_view id, std::string_view kind,
              const std::function<bool(std::string_view)>& write_text) {
    // Adapts the caller's string_view writer to the std::string callback copy_capture_text takes;
    // write_text is captured by reference, so the adapter only lives for this call.
    return answer_of(copy_capture_text([&write_text](const std::string& text) { return write_text(text); }, home, id,
                                       kind));
  };
  h.remove = [](const fs::path& home, std::string_view id, const VoiceEventSink& emit) {
    // delete_capture is handed the sink's own result for the history-changed body.
    return answer_of(delete_capture(home, id, [&emit] { return emit(history_changed_json()); }));
  };
  h.audio_url = [](const fs::path& home, std::string_view id) { return answer_of(issue_audio_url(home, id)); };
  return h;
}

Answer<std::vector<std::string>> recover_history_at_start(const fs::path& home_root) {
  // Recovery stamps what it writes through a callback giving the current UTC timestamp. An error
  // passes through as it is; on success only the noted ids are kept from the report.
  auto report = recover_voice_history(home_root, [] { return utc_timestamp(); });
  if (!report) return std::unexpected(report.error());
  return std::move(report->noted_ids);
}

VoiceRuntimeOptions desktop_voice_options() {
  VoiceRuntimeOptions o;
  o.read_ready_file = read_payload_ready_file;
  o.recover_history = recover_history_at_start;
  o.history = history_requests();
  o.retry = retry_work();
  // The prune's result is dropped, so nothing about retention comes back to the runtime.
  o.prune_history_audio = [](const fs::path& home, uint64_t limit_mb) { (void)run_history_prune(home, limit_mb); };
  return o;
}

}  // namespace tov::voice
