// Dictated text into a focused GTK field: freezing the target, then
// deliver_final_text (clipboard offer, paste keystroke, confirmation through
// the accessibility bus) against xdotool typing the same text (each key at its
// default pace) until the field's caret has moved past it. Needs a session
// bus: run it under dbus-run-session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_pasteboard.h"
#include "platform/linux/xtest_key_poster.h"
#include "support/bench_display.h"
#include "support/ratio.h"
#include "voice/runtime/delivery.h"

// Passed to posix_spawnp, so each child sees this process's environment as it stands at spawn
// time, including the DISPLAY and the NO_AT_BRIDGE removal set up in main.
extern char** environ;

namespace {

constexpr const char* kText = "dictated words of a short sentence";

// Looks argv[0] up on PATH and sends the child's stdout and stderr to /dev/null; gives -1 when the
// spawn fails. args points into the strings of argv, so those must outlive the call.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until the child exits and is true only if it was started, reaped and exited normally with
// status 0; a child killed by a signal counts as failure.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Polls `pred` until it holds; false after `seconds`.
template <class Pred>
bool wait_for(Pred pred, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    // The deadline is checked only after pred fails, so a pred that already holds returns true at
    // once. The loop yields but never sleeps, so it keeps a core busy while it waits.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The caret is the location of the selected text range of the focused element in the app with this
// pid; any step that cannot be read gives nullopt.
std::optional<int64_t> caret(tov::platform::Accessibility& ax, int32_t pid) {
  using namespace tov::platform;
  auto app = ax.create_application(pid);
  if (!app) return std::nullopt;
  auto focused = app->copy_attribute(kAxFocusedUIElement);
  if (!focused) return std::nullopt;
  auto range = std::get<AxElementRef>(*focused)->copy_attribute(kAxSelectedTextRange);
  if (!range) return std::nullopt;
  return std::get<AxTextRange>(*range).location;
}

}  // namespace

int main() {
  using namespace tov;
  // The accessibility calls that confirm both deliveries go over the session bus, so the check
  // comes before any display or target is started.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "delivery_bench: no session bus; run it under dbus-run-session\n");
    return 1;
  }
  pid_t xvfb = -1;
  if (!bench::ensure_display("delivery_bench", xvfb)) return 1;
  unsetenv("NO_AT_BRIDGE");  // the text target must show its fields on the bus
  const std::string display = std::getenv("DISPLAY");
  // The pid in the name keeps concurrent runs apart. The file is removed first so a leftover one
  // cannot make the target look ready.
  const auto ready = std::filesystem::temp_directory_path() / ("delivery_bench_" + std::to_string(getpid()));
  std::filesystem::remove(ready);
  int status = 0;
  const pid_t target = spawn({TOVALMERE_TEXT_TARGET, "text", ready.string()});
  {
    voice::VoiceServices vs;
    vs.accessibility = platform::make_atspi_accessibility({.timeout = std::chrono::milliseconds(2000)});
    vs.key_poster = platform::make_xtest_key_poster();
    auto board = platform::make_x11_pasteboard();
    const auto services = voice::delivery_services(vs, [] { return true; });
    voice::FrozenDeliveryTarget frozen;
    std::optional<voice::PasteboardSession> session;
    if (board) session.emplace(std::shared_ptr<platform::Pasteboard>(std::move(*board)));
    // Short-circuit order matters: a failed spawn or a missing pasteboard skips both waits, and
    // the caret is polled only once the ready file exists, each wait allowing up to 30 s.
    const bool up = target > 0 && session &&
                    wait_for([&] { return std::filesystem::exists(ready); }, 30) &&
                    wait_for([&] { return caret(*vs.accessibility, target).has_value(); }, 30);
    if (!up) {
      std::fprintf(stderr, "delivery_bench: the text target or the accessibility bus did not come up\n");
      status = 1;
    } else {
      int inserted = 0, typed = 0;
      const int rounds = 9;
      // Each side includes one look at the field first: the freeze for the
      // delivery, the caret for typing.
      auto project = [&] {
        // Each round freezes the target again and passes its id, so every delivery goes to the
        // field as it is focused at that moment.
        const uint64_t id = voice::freeze_delivery_target(frozen, services).target_id;
        auto [tx, rx] = oneshot_channel<uint64_t>();
        voice::read_pasteboard_change_count(*session->pasteboard, std::move(tx));
        auto r = voice::deliver_final_text(frozen, *session, services, id, kText,
                                           {.copy_final_text_to_clipboard = true}, std::move(rx));
        // A round counts only when the result is InsertedAndCopied, the kind that matches the
        // copy-to-clipboard option requested here.
        inserted += r.kind == voice::DeliveryResult::Kind::InsertedAndCopied;
      };
      auto reference = [&] {
        const int64_t before = caret(*vs.accessibility, target).value_or(-1);
        // kText has 34 characters, so a caret at 34 must reach 68. If the caret cannot be read,
        // before is -1 and the target becomes 33.
        const int64_t after = before + static_cast<int64_t>(std::string(kText).size());
        // A round counts only if xdotool exits with 0 and the caret reaches the target within 10
        // s.
        typed += run({"xdotool", "type", kText}) &&
                 wait_for([&] { return caret(*vs.accessibility, target) == after; }, 10);
      };
      const auto [p, r] = bench::alternate(rounds, project, reference);
      std::printf("deliver_final_text of %zu characters into a focused GTK field (median of %d alternated runs)\n",
                  std::string(kText).size(), rounds);
      std::printf("  project %8.1f ms, xdotool typing %8.1f ms%s\n", 1e3 * p, 1e3 * r,
                  inserted == rounds && typed == rounds ? "" : "  SOMETHING FAILED");
      // The timings are still printed, but any failed round on either side makes the exit status
      // 1.
      if (inserted != rounds || typed != rounds) status = 1;
      bench::print_ratio(p, r, "xdotool typing the same text", 1.0);
    }
  }
  // The target is stopped with SIGTERM and reaped before the ready file is removed and the display
  // is stopped.
  if (target > 0) {
    kill(target, SIGTERM);
    waitpid(target, nullptr, 0);
  }
  std::filesystem::remove(ready);
  bench::stop_display(xvfb);
  return status;
}
