/*
 * Runs each test against the real Voice runtime with no pump thread, so the test itself decides
 * when a pass runs and what time it is. `options` builds the runtime's options, `start` hands them
 * to `start_voice_runtime` over the temporary home, and `write_ready` puts a port in the ready
 * file the runtime watches. `ask` and `ask_value` send requests through `answer_voice_request`,
 * and `events_of` filters what the fake app was given to emit. `TearDown` stops the runtime and
 * clears the process-wide job handler, notice hook and notice so that the next test starts empty.
 */
#pragma once
// A started Voice runtime over a temporary home, with a fake app, a clock the
// test moves, a ready file it writes, and a live part it can script.
#include <gtest/gtest.h>

#include <vector>

#include "context/payload_origin.h"
#include "shell/shell_fakes.h"
#include "support/test_env.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/runtime_pump.h"
#include "voice/runtime/runtime_slot.h"

namespace tov::voice::test {

// Records what the runtime asks of it; every answer is scriptable.
class FakeLive final : public LivePart {
 public:
  SharedVoiceState state;
  bool listening = true;
  bool capture_pending = false;
  bool idle = true;
  bool pasteboard_ok = true;
  bool settings_open_ok = true;
  // Each call the runtime made, in order. `process_session_events` adds the clock it was given, so
  // a pass at the fixture's starting clock logs "process_session_events 1000".
  std::vector<std::string> calls;
  std::string pasted;
  // The base URL `start_recording` was last given.
  std::string base_url_seen;
  // Runs inside the session events step (to look at the slot meanwhile).
  std::function<void()> during_session_events;
  // The settings the last session events step was given.
  std::optional<RevisedSettings> settings_seen;
  // What the live part answers when the pass asks whether it may rest.
  std::optional<PumpRest> rest_answer;

  SharedVoiceState& voice_state() override { return state; }
  bool keyboard_listening() override { return listening; }
  // Records the call and the base URL, then answers with a JSON null value, which is how every
  // recording call here reports success.
  Answer<Json> start_recording(VoiceRuntime&, const RevisedSettings&, const std::string& base, const Json&) override {
    calls.push_back("start_recording");
    base_url_seen = base;
    return Json(nullptr);
  }
  // The comma operator logs the call first, then returns the null JSON answer.
  Answer<Json> stop_recording(VoiceRuntime&) override { return calls.push_back("stop_recording"), Json(nullptr); }
  Answer<Json> cancel_recording(VoiceRuntime&) override { return calls.push_back("cancel_recording"), Json(nullptr); }
  Answer<Json> acknowledge_delivery(VoiceRuntime&, const Json&) override {
    return calls.push_back("acknowledge_delivery"), Json(nullptr);
  }
  Answer<Json> begin_shortcut_capture(VoiceRuntime&, ShortcutAction a) override {
    calls.push_back(std::string("begin_shortcut_capture ") + std::string(shortcut_action_word(a)));
    return Json(nullptr);
  }
  void end_shortcut_capture() override { calls.push_back("end_shortcut_capture"); }
  void reset_capture_state(const ShortcutBinding&, const ShortcutBinding&) override {
    calls.push_back("reset_capture_state");
  }
  void set_sounds(bool s) override { calls.push_back(s ? "sounds on" : "sounds off"); }
  // The text is kept even when `pasteboard_ok` makes the write report failure.
  bool write_pasteboard_text(std::string_view text) override {
    pasted = std::string(text);
    return pasteboard_ok;
  }
  // Grants every kind of permission, whatever is asked.
  Json request_permission(PermissionKind) override { return Json{{"state", "granted"}}; }
  bool open_permission_settings(PermissionKind) override { return settings_open_ok; }
  bool shortcut_capture_pending() override { return capture_pending; }
  void shortcut_capture_step(VoiceRuntime&, const RevisedSettings&) override { calls.push_back("shortcut_capture_step"); }
  void process_session_events(VoiceRuntime&, const std::optional<std::string>&, const RevisedSettings& settings,
                              uint64_t now) override {
    calls.push_back("process_session_events " + std::to_string(now));
    // The settings are stored before the hook runs, so the hook can read what this step was given.
    settings_seen = settings;
    if (during_session_events) during_session_events();
  }
  bool session_idle() override { return idle; }
  std::optional<PumpRest> rest(uint64_t) override { return rest_answer; }
};

class RuntimeFixture : public ::testing::Test {
 protected:
  // The dictation notice is process-wide state, so a notice left by an earlier test must not be
  // seen here.
  void SetUp() override { clear_dictation_notice(); }
  void TearDown() override {
    // Empties the runtime slot first, then removes the handler and hook that the runtime or test
    // installed.
    stop_voice_for_exit();
    set_voice_job_handler(nullptr);
    set_dictation_notice_hook(nullptr);
    clear_dictation_notice();
  }

  VoiceRuntimeOptions options(bool with_live = false) {
    VoiceRuntimeOptions o;
    // No thread is started, so passes run only when a test calls them.
    o.start_pump_thread = false;
    // Captures `this`, so moving `now_ms` moves the runtime's monotonic clock. Sleeps return at
    // once, and the wall clock stays real.
    o.clocks.monotonic_ms = [this] { return now_ms; };
    o.clocks.sleep_ms = [](uint64_t) {};
    o.clocks.wall = wall_now;
    o.read_ready_file = read_payload_ready_file;
    if (with_live) {
      o.build_live_part = [this](VoiceRuntime&, const std::string& url, const RevisedSettings&)
          -> Answer<std::unique_ptr<LivePart>> {
        indicator_url = url;
        auto l = std::make_unique<FakeLive>();
        // A non-owning pointer: the runtime keeps the `unique_ptr`, so `live` is only valid while
        // that runtime exists.
        live = l.get();
        return l;
      };
    }
    return o;
  }

  void start(VoiceRuntimeOptions o) {
    auto r = start_voice_runtime(app, home.path(), ready_file(), std::move(o));
    // ASSERT only leaves this helper; the calling test goes on unless it checks for a fatal
    // failure.
    ASSERT_TRUE(r) << r.error();
  }
  void start_live() {
    start(options(true));
    // The file then holds "4712\n".
    write_ready(4712);
  }

  std::filesystem::path ready_file() const { return home.path() / "desktop" / "server-port-orbel"; }
  void write_ready(int port) {
    // The desktop directory does not exist in a fresh temporary home.
    std::filesystem::create_directories(ready_file().parent_path());
    tov::test::write_text(ready_file(), std::to_string(port) + "\n");
  }
  std::filesystem::path history() const { return home.path() / "voice-history"; }

  // The reply's value as JSON text, or its message.
  std::string ask(const std::string& command, const Json& payload = Json::object()) {
    auto r = answer_voice_request(command, payload);
    // A failed reply gives its message, so a test can compare errors and JSON text such as "null"
    // with one string check.
    if (!r.is_value) return r.message;
    auto text = json_dump(r.value);
    return text ? *text : std::string("(unwritable)");
  }
  Json ask_value(const std::string& command, const Json& payload = Json::object()) {
    auto r = answer_voice_request(command, payload);
    // A failure is recorded but does not stop the test; the reply's value is returned either way.
    EXPECT_TRUE(r.is_value) << command << ": " << r.message;
    return r.value;
  }
  std::vector<Json> events_of(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& [name, body] : app.emitted)
      if (name == kVoiceEventName && body.value("type", "") == type) out.push_back(body);
    return out;
  }

  tov::test::TempDir home;
  tov::test::FakeApp app;
  uint64_t now_ms = 1000;
  FakeLive* live = nullptr;
  std::string indicator_url;
};

}  // namespace tov::voice::test
