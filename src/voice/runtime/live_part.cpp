/*
 * Builds the voice part of the runtime and adapts it to the LivePart interface. The builder that
 * voice_live_part returns fills a LiveSession from the runtime and settings, opens the indicator
 * panel, and sets up the keyboard listener, clipboard and delivery services. It then hands the
 * session to VoiceLivePart, which forwards each call to the session's free functions or its desk
 * callbacks. Work that a delivery schedules for later sits in a LaterTasks shared by the delivery
 * services and the part. Each event pass runs the due tasks first, and the rest the part reports
 * wakes no later than the next task falls due.
 */
#include "voice/runtime/runtime.h"
#include "voice/runtime/session.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "context/page_bridge.h"
#include "voice/runtime/dictation_notice.h"

namespace tov::voice {
namespace {

constexpr std::string_view kUnavailable = "Voice is unavailable.";
constexpr std::string_view kShortcutNotStarted =
    "The dictation shortcut could not be started. Reopen the app, then try again.";

// Turns a result with no value into a JSON null reply and passes any error through unchanged.
Answer<Json> as_reply(Answer<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// Work the delivery leaves for a later pass, each with the time it is due:
// our own window takes a paste only once the main loop runs again. Main
// thread only, like the passes that run it.
class LaterTasks {
 public:
  void add(uint64_t due_ms, std::function<void()> task) { tasks_.push_back({due_ms, std::move(task)}); }
  void run_due(uint64_t now_ms) {
    std::vector<Task> due;
    // Due tasks are moved out before any of them runs. A task that adds another only appends to
    // tasks_, so the new one waits for a later pass even if it is already due.
    std::erase_if(tasks_, [&](Task& t) {
      if (t.due_ms > now_ms) return false;
      due.push_back(std::move(t));
      return true;
    });
    for (auto& t : due) t.run();
  }
  // When the first task falls due; the largest time when there is none.
  uint64_t next_due_ms() const {
    uint64_t next = UINT64_MAX;
    for (const auto& t : tasks_) next = std::min(next, t.due_ms);
    return next;
  }

 private:
  struct Task {
    uint64_t due_ms;
    std::function<void()> run;
  };
  std::vector<Task> tasks_;
};

// Forwarding methods check a desk callback before calling it. When it is empty they fall back to
// false, no action, the unavailable error or an unknown permission.
class VoiceLivePart final : public LivePart {
 public:
  VoiceLivePart(std::unique_ptr<LiveSession> live, std::shared_ptr<LaterTasks> later)
      : live_(std::move(live)), later_(std::move(later)) {}

  SharedVoiceState& voice_state() override { return *live_->indicator.state; }
  bool keyboard_listening() override { return live_->desk.keyboard_listening && live_->desk.keyboard_listening(); }

  Answer<Json> start_recording(VoiceRuntime& rt, const RevisedSettings& settings, const std::string& base,
                               const Json& payload) override {
    return as_reply(voice::start_recording(*live_, rt.home_root, base, settings.settings, payload, rt.vocabulary_page));
  }
  Answer<Json> stop_recording(VoiceRuntime&) override { return as_reply(voice::stop_recording(*live_)); }
  Answer<Json> cancel_recording(VoiceRuntime&) override { return as_reply(voice::cancel_recording(*live_)); }
  Answer<Json> acknowledge_delivery(VoiceRuntime&, const Json& payload) override {
    // The delivery context is rebuilt from the session on each acknowledgement rather than kept
    // between calls.
    auto ctx = delivery_context(*live_);
    return voice::acknowledge_delivery(ctx, payload);
  }

  Answer<Json> begin_shortcut_capture(VoiceRuntime& rt, ShortcutAction action) override {
    if (!live_->desk.begin_shortcut_capture) return std::unexpected(std::string(kUnavailable));
    return live_->desk.begin_shortcut_capture(rt, action);
  }
  void end_shortcut_capture() override {
    if (live_->desk.end_shortcut_capture) live_->desk.end_shortcut_capture();
    // Gesture tracking is reset whether or not the desk had an end callback to run.
    reset_shortcut_gesture(live_->shortcuts);
  }
  void reset_capture_state(const ShortcutBinding& push_to_talk, const ShortcutBinding& toggle_dictation) override {
    voice::reset_capture_state(*live_, push_to_talk, toggle_dictation);
  }
  void set_sounds(bool sounds) override { live_->sounds = sounds; }

  bool write_pasteboard_text(std::string_view text) override {
    return live_->desk.write_pasteboard_text && live_->desk.write_pasteboard_text(text);
  }
  Json request_permission(PermissionKind kind) override {
    if (!live_->desk.request_permission) return Json{{"permission", "unknown"}};
    return live_->desk.request_permission(kind);
  }
  bool open_permission_settings(PermissionKind kind) override {
    return live_->desk.open_permission_settings && live_->desk.open_permission_settings(kind);
  }

  bool shortcut_capture_pending() override {
    return live_->desk.shortcut_capture_pending && live_->desk.shortcut_capture_pending();
  }
  void shortcut_capture_step(VoiceRuntime& rt, const RevisedSettings& settings) override {
    if (live_->desk.shortcut_capture_step) live_->desk.shortcut_capture_step(rt, settings);
  }
  void process_session_events(VoiceRuntime& rt, const std::optional<std::string>& base,
                              const RevisedSettings& settings, uint64_t now) override {
    // Due later tasks run before the pass, so a task left by an earlier delivery happens before
    // new events are handled.
    later_->run_due(now);
    SessionPass pass;
    pass.settings = &settings.settings;
    pass.home_root = rt.home_root;
    pass.payload_base_url = base;
    pass.vocabulary_page = rt.vocabulary_page;
    pass.now_ms = now;
    pass.take_keys = live_->desk.take_keys;
    pass.shortcut_capture_pending = shortcut_capture_pending();
    // The pass borrows the settings by pointer and the runtime by reference. It lives only for
    // this call, so neither has to outlive it.
    pass.emit = [&rt](const Json& body) { return rt.emit(body); };
    voice::process_session_events(*live_, pass);
  }
  bool session_idle() override { return session_quiet(*live_); }
  std::optional<PumpRest> rest(uint64_t now) override {
    auto rest = session_rest(*live_, now);
    // A task a delivery left for later needs its pass.
    if (rest) rest->wake_at_ms = std::min(rest->wake_at_ms, later_->next_due_ms());
    // Only a rest the session reports is shortened. With no pending task, next_due_ms is
    // UINT64_MAX and the wake time stays as it was. When the session gives no rest, pending tasks
    // do not add one.
    return rest;
  }

 private:
  std::unique_ptr<LiveSession> live_;
  std::shared_ptr<LaterTasks> later_;
};

}  // namespace

// Returns a builder rather than a part, so construction waits until the builder is called with an
// indicator URL and settings. When configure is set, it runs on the filled session after the desk
// is wired and before the keyboard listener starts.
LivePartBuilder voice_live_part(std::function<void(LiveSession&)> configure) {
  return [configure](VoiceRuntime& rt, const std::string& indicator_url,
                     const RevisedSettings& settings) -> Answer<std::unique_ptr<LivePart>> {
    // Without an app or a panel builder there can be no indicator window, so the build fails early
    // with the unavailable message.
    if (!rt.app || !rt.options.services.build_panel) return std::unexpected(std::string(kUnavailable));
    auto live = std::make_unique<LiveSession>();
    live->services = rt.options.services;
    live->clocks = rt.options.clocks;
    live->history_folder = rt.history_folder;
    // The bindings are cloned from the settings, so the session keeps its own copies.
    live->shortcuts.push_to_talk = clone_shortcut_binding(settings.settings.push_to_talk);
    live->shortcuts.toggle_dictation = clone_shortcut_binding(settings.settings.toggle_dictation);
    live->sounds = settings.settings.sounds;

    auto& ind = live->indicator;
    ind.main = &rt.app->main_thread();
    ind.screens = live->services.screens.get();
    ind.emit = rt.event_sink();
    ind.clocks = rt.options.clocks;
    ind.start_thread = rt.options.start_thread;
    ind.capture_mode = settings.settings.mode;
    ind.delivery_target = "external";

    WindowSpec spec;
    spec.label = std::string(kIndicatorWindowLabel);
    spec.title = "Voice";
    spec.url = indicator_url;
    spec.width = static_cast<int>(kIndicatorPlainWidth);
    spec.height = static_cast<int>(kIndicatorHeight);
    spec.init_scripts = {page_bridge_script()};
    // The page callbacks capture copies of the state handle and the event sink rather than the
    // session, so they depend only on those two.
    auto cell = ind.state;
    auto emit = ind.emit;
    spec.on_page_load = [cell, emit](ShellWebview&, const std::string&, PageLoadEvent e) {
      handle_indicator_page_load(*cell, emit, e);
    };
    spec.on_listen = [cell, emit](ShellWebview&, const std::string&) { handle_indicator_listen(*cell, emit); };
    auto panel = live->services.build_panel(spec);
    // A failed build and an empty panel both count as unavailable.
    if (!panel || !*panel) return std::unexpected(std::string(kUnavailable));
    ind.window = std::move(*panel);

    live->listener = KeyboardListener(live->services.key_tap, rt.home_root, live->clocks.monotonic_ms);
    // Key events ring the runtime's pump signal so the main loop wakes for them.
    live->listener.wake = [signal = rt.pump_signal] { signal->ring(); };
    take_shortcut_chords(live->listener, live->shortcuts.push_to_talk, live->shortcuts.toggle_dictation);
    live->pasteboard = PasteboardSession(live->services.pasteboard);
    MainThread* main = ind.main;
    auto later = std::make_shared<LaterTasks>();
    auto now = live->clocks.monotonic_ms;
    // Schedules a task delay_ms after now on the monotonic clock and saturates on overflow: at =
    // UINT64_MAX - 5 with a delay of 10 gives UINT64_MAX. Without a clock it schedules nothing and
    // returns false.
    auto run_later = [later, now](uint64_t delay_ms, std::function<void()> task) {
      if (!now) return false;
      const uint64_t at = now();
      later->add(at > UINT64_MAX - delay_ms ? UINT64_MAX : at + delay_ms, std::move(task));
      return true;
    };
    live->delivery_services =
        delivery_services(live->services, [main] { return main->is_current(); }, live->clocks, run_later);
    // The desk is wired before configure, so configure sees the wired callbacks and may replace
    // them. The listener starts after both, from whatever desk they leave.
    wire_session_desk(*live);
    if (configure) configure(*live);
    // A listener that fails to start only posts a notice; the part is still returned.
    if (live->desk.start_keyboard_listener &&
        live->desk.start_keyboard_listener() == SessionDesk::Listener::Failed)
      post_dictation_notice(kShortcutNotStarted);
    return std::unique_ptr<LivePart>(std::make_unique<VoiceLivePart>(std::move(live), std::move(later)));
  };
}

}  // namespace tov::voice
