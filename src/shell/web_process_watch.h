#pragma once
// A window whose web process ended: one line in diagnostics/launch.txt, then
// the page it was last asked to show loads again; a window whose process ends
// three times within a minute stops loading it again, and the main window
// shows that the app did not open until Reload tries its page again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/app_shell.h"

namespace tov {

inline constexpr uint64_t kWebProcessEndSpanMs = 60000;
inline constexpr size_t kWebProcessEndsToGiveUp = 3;

// What a window does after its web process ended.
enum class AfterWebProcessEnd {
  Reload,      // loads its page again: the load under way, else the page it held
  DidNotOpen,  // gives up and shows the did-not-open state
  Stay,        // gives up and is left as it is
};

// The ends of one window's web process: those within the last span, and
// whether the window gave up (it loads its page again only when asked to).
struct WebProcessEnds {
  std::vector<uint64_t> at_ms;
  bool gave_up = false;
  // The page a window that showed the did-not-open state gave up on.
  std::optional<std::string> given_up_page;
};

// Counts an end at `now_ms` (a monotonic clock) and says what the window
// does: the third end within the span gives up, with `did_not_open` the
// state the window then shows.
AfterWebProcessEnd count_web_process_end(WebProcessEnds& ends, uint64_t now_ms, bool did_not_open);

// "crashed", "memory limit", "ended".
std::string_view web_process_end_text(WebProcessEnd why);

// The diagnostics line, without its newline.
std::string web_process_end_line(std::string_view window_label, WebProcessEnd why, AfterWebProcessEnd next);

// The app's state for every window: their ends, the clock, and the folder the
// lines go to (none: no line is written).
class WebProcessWatch {
 public:
  explicit WebProcessWatch(std::optional<std::filesystem::path> diagnostics,
                           std::function<uint64_t()> now_ms = nullptr);
  // Main thread: writes the line and loads the page again, or gives up.
  void window_lost_its_process(ShellWebview& webview, WebProcessEnd why);
  // Main thread, on Reload: a window that shows the did-not-open state after
  // its web process ended loads the page it gave up on, and its ends count
  // afresh. False when the window did not give up so (a plain reload then).
  bool try_again(ShellWebview& webview);

 private:
  std::optional<std::filesystem::path> diagnostics_;
  std::function<uint64_t()> now_ms_;
  std::map<std::string, WebProcessEnds, std::less<>> ends_;
};

// The page a window was last asked to show: the load under way, else the
// page it holds; none when it has neither.
std::optional<std::string> page_last_asked_of(const ShellWebview& webview);

// The window shell's handler: the watch kept in the app's state.
void handle_web_process_end(AppShell& app, ShellWebview& webview, WebProcessEnd why);

}  // namespace tov
