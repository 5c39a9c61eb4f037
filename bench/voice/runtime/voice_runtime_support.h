#pragma once
// A started Voice runtime for benchmarks: a temporary home, a ready file, and
// an idle live part that answers at once.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/payload_origin.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/runtime_slot.h"

namespace bench {

// The main thread is the caller: tasks run where they are posted.
class InlineMain final : public tov::MainThread {
 public:
  bool is_current() const override { return true; }
  bool post(std::function<void()> task) override {
    task();
    return true;
  }
};

// The app's shell as Voice sees it, with no windows, on the main thread `Main`.
template <class Main>
class QuietAppOn final : public tov::AppShell {
 public:
  tov::MainThread& main_thread() override { return main; }
  tov::StateRegistry& state() override { return states; }
  std::expected<tov::ShellWebview*, std::string> build_window(const tov::WindowSpec&) override {
    return std::unexpected(std::string("no windows here"));
  }
  tov::ShellWebview* webview(std::string_view) override { return nullptr; }
  void emit(const std::string&, const tov::Json&) override {}
  Main main;
  tov::StateRegistry states;
};
using QuietApp = QuietAppOn<InlineMain>;

class IdleLive final : public tov::voice::LivePart {
  using Answer = tov::voice::Answer<tov::Json>;
  using Runtime = tov::voice::VoiceRuntime;

 public:
  tov::voice::SharedVoiceState& voice_state() override { return cell; }
  bool keyboard_listening() override { return false; }
  Answer start_recording(Runtime&, const tov::voice::RevisedSettings&, const std::string&, const tov::Json&) override {
    return nullptr;
  }
  Answer stop_recording(Runtime&) override { return nullptr; }
  Answer cancel_recording(Runtime&) override { return nullptr; }
  Answer acknowledge_delivery(Runtime&, const tov::Json&) override { return nullptr; }
  Answer begin_shortcut_capture(Runtime&, tov::voice::ShortcutAction) override { return nullptr; }
  void end_shortcut_capture() override {}
  void reset_capture_state(const tov::voice::ShortcutBinding&, const tov::voice::ShortcutBinding&) override {}
  void set_sounds(bool) override {}
  bool write_pasteboard_text(std::string_view) override { return true; }
  tov::Json request_permission(tov::voice::PermissionKind) override { return nullptr; }
  bool open_permission_settings(tov::voice::PermissionKind) override { return true; }
  bool shortcut_capture_pending() override { return false; }
  void shortcut_capture_step(Runtime&, const tov::voice::RevisedSettings&) override {}
  void process_session_events(Runtime&, const std::optional<std::string>&, const tov::voice::RevisedSettings&,
                              uint64_t) override {}
  // Busy, so that no retention thread is started by the passes being timed.
  bool session_idle() override { return false; }

 private:
  tov::voice::SharedVoiceState cell;
};

// Starts Voice over `home` with its live part built; false when it could not.
inline bool start_idle_voice(QuietApp& app, const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "desktop");
  std::ofstream(home / "desktop" / "server-port-orbel") << "4712\n";
  tov::voice::VoiceRuntimeOptions o;
  o.start_pump_thread = false;
  o.read_ready_file = tov::read_payload_ready_file;
  o.build_live_part = [](tov::voice::VoiceRuntime&, const std::string&, const tov::voice::RevisedSettings&)
      -> tov::voice::Answer<std::unique_ptr<tov::voice::LivePart>> { return std::make_unique<IdleLive>(); };
  if (!tov::voice::start_voice_runtime(app, home, home / "desktop" / "server-port-orbel", std::move(o))) return false;
  return tov::voice::answer_voice_request("tovalmere.voice.state", tov::Json::object()).is_value;
}

// Starts Voice in a fresh temporary home named after the benchmark; says why
// on standard error when it could not.
inline bool open_idle_voice(QuietApp& app, const char* bench_name, std::filesystem::path& home) {
  home = std::filesystem::temp_directory_path() / (std::string(bench_name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  if (start_idle_voice(app, home)) return true;
  std::fprintf(stderr, "%s: Voice did not start\n", bench_name);
  return false;
}

}  // namespace bench
