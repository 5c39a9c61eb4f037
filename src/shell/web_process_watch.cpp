#include "shell/web_process_watch.h"

#include <algorithm>

#include "base/clock.h"
#include "shell/launch_failure.h"
#include "shell/main_window.h"
#include "shell/startup_navigation.h"

namespace tov {

AfterWebProcessEnd count_web_process_end(WebProcessEnds& ends, uint64_t now_ms, bool did_not_open) {
  if (ends.gave_up) return AfterWebProcessEnd::Stay;
  std::erase_if(ends.at_ms, [now_ms](uint64_t at) { return at <= now_ms && now_ms - at >= kWebProcessEndSpanMs; });
  ends.at_ms.push_back(now_ms);
  if (ends.at_ms.size() < kWebProcessEndsToGiveUp) return AfterWebProcessEnd::Reload;
  // A page whose process keeps ending would only end it again.
  ends.gave_up = true;
  ends.at_ms.clear();
  return did_not_open ? AfterWebProcessEnd::DidNotOpen : AfterWebProcessEnd::Stay;
}

std::string_view web_process_end_text(WebProcessEnd why) {
  switch (why) {
    case WebProcessEnd::Crashed:
      return "crashed";
    case WebProcessEnd::MemoryLimit:
      return "memory limit";
    case WebProcessEnd::Ended:
      return "ended";
  }
  return "crashed";
}

std::string web_process_end_line(std::string_view window_label, WebProcessEnd why, AfterWebProcessEnd next) {
  std::string line = "Window \"" + std::string(window_label) + "\": its web process ended (" +
                     std::string(web_process_end_text(why)) + ")";
  switch (next) {
    case AfterWebProcessEnd::Reload:
      return line + "; the page loads again.";
    case AfterWebProcessEnd::DidNotOpen:
      return line + ", " + std::to_string(kWebProcessEndsToGiveUp) +
             " times within a minute; the window shows that the app did not open.";
    case AfterWebProcessEnd::Stay:
      break;
  }
  return line + "; the page is not loaded again, after " + std::to_string(kWebProcessEndsToGiveUp) +
         " ends within a minute.";
}

WebProcessWatch::WebProcessWatch(std::optional<std::filesystem::path> diagnostics, std::function<uint64_t()> now_ms)
    : diagnostics_(std::move(diagnostics)), now_ms_(now_ms ? std::move(now_ms) : std::function<uint64_t()>(monotonic_ms)) {}

std::optional<std::string> page_last_asked_of(const ShellWebview& webview) {
  if (auto loading = webview.loading_url()) return loading;
  auto held = webview.url();
  if (!held) return std::nullopt;
  return *held;
}

void WebProcessWatch::window_lost_its_process(ShellWebview& webview, WebProcessEnd why) {
  const std::string& label = webview.window_label();
  WebProcessEnds& ends = ends_[label];
  // Only the main window has the first screen's did-not-open state; the
  // indicator's panel and the accounts window are left as they are.
  auto next = count_web_process_end(ends, now_ms_(), label == kMainWindowLabel);
  // Best effort: a line that cannot be written stops nothing.
  (void)append_launch_record(web_process_end_line(label, why, next), diagnostics_);
  switch (next) {
    case AfterWebProcessEnd::Reload:
      // A load that had not committed ended with the process, and a reload
      // would only take the history's page: that load is asked for again.
      if (auto loading = webview.loading_url())
        (void)webview.navigate(*loading);
      else
        (void)webview.reload();  // the page it showed, from its place in the history
      break;
    case AfterWebProcessEnd::DidNotOpen:
      ends.given_up_page = page_last_asked_of(webview);
      (void)webview.navigate(kDidNotOpenUrl);
      break;
    case AfterWebProcessEnd::Stay:
      break;
  }
}

bool WebProcessWatch::try_again(ShellWebview& webview) {
  auto it = ends_.find(webview.window_label());
  if (it == ends_.end() || !it->second.given_up_page) return false;
  // Start-up navigation may have moved the window on since; a page is reloaded as any.
  if (page_last_asked_of(webview) != std::string_view(kDidNotOpenUrl)) return false;
  std::string page = std::move(*it->second.given_up_page);
  ends_.erase(it);
  (void)webview.navigate(page);
  return true;
}

void handle_web_process_end(AppShell& app, ShellWebview& webview, WebProcessEnd why) {
  auto watch = app.state().get<WebProcessWatch>();
  if (watch) watch->window_lost_its_process(webview, why);
}

}  // namespace tov
