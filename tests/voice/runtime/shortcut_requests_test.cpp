// The shortcut requests through the dispatcher and the pump, with a live part
// whose shortcut methods are the real listener and capture.
#include <gtest/gtest.h>

#include "platform/fakes/fake_key_tap.h"
#include "voice/runtime/runtime_fixture.h"
#include "voice/runtime/shortcut_capture.h"

namespace tov::voice::test {
namespace {

using platform::KeyEventType;
using platform::KeyTapEvent;

// A LivePart whose recording, delivery, permission and session methods do nothing except answer
// null or success. Its shortcut-capture methods route to a real KeyboardListener and
// ShortcutState, so dispatcher requests exercise actual capture behaviour.
class ListeningLive final : public LivePart {
 public:
  ListeningLive(std::shared_ptr<platform::KeyTap> tap, std::filesystem::path home, std::function<uint64_t()> clock)
      : listener(std::move(tap), std::move(home), std::move(clock)) {
    // The bindings start from shipped_voice_shortcuts(). A later test expects push-to-talk to read
    // Mod+Shift+K after restore-all.
    std::tie(shortcuts.push_to_talk, shortcuts.toggle_dictation) = shipped_voice_shortcuts();
  }
  KeyboardListener listener;
  ShortcutState shortcuts;
  SharedVoiceState state;

  SharedVoiceState& voice_state() override { return state; }
  bool keyboard_listening() override { return listener.listening(); }
  Answer<Json> start_recording(VoiceRuntime&, const RevisedSettings&, const std::string&, const Json&) override {
    return Json(nullptr);
  }
  Answer<Json> stop_recording(VoiceRuntime&) override { return Json(nullptr); }
  Answer<Json> cancel_recording(VoiceRuntime&) override { return Json(nullptr); }
  Answer<Json> acknowledge_delivery(VoiceRuntime&, const Json&) override { return Json(nullptr); }
  Answer<Json> begin_shortcut_capture(VoiceRuntime&, ShortcutAction a) override {
    return voice::begin_shortcut_capture(listener, shortcuts, a);
  }
  void end_shortcut_capture() override { voice::end_shortcut_capture(listener, shortcuts); }
  void reset_capture_state(const ShortcutBinding& ptt, const ShortcutBinding& toggle) override {
    install_shortcut_bindings(listener, shortcuts, ptt, toggle);
  }
  void set_sounds(bool) override {}
  bool write_pasteboard_text(std::string_view) override { return true; }
  Json request_permission(PermissionKind) override { return Json(nullptr); }
  bool open_permission_settings(PermissionKind) override { return true; }
  // A capture counts as pending exactly while listener.capture holds a value. The tests use this
  // to see whether a key, cancel or restore-all ended it.
  bool shortcut_capture_pending() override { return listener.capture.has_value(); }
  // This receives the runtime and the current settings. In the tests, pumping after a key press is
  // what turns the pressed chord into a saved setting and one settings-changed event.
  void shortcut_capture_step(VoiceRuntime& rt, const RevisedSettings& settings) override {
    voice::shortcut_capture_step(rt, listener, shortcuts, settings);
  }
  void process_session_events(VoiceRuntime&, const std::optional<std::string>&, const RevisedSettings&,
                              uint64_t) override {}
  bool session_idle() override { return true; }
};

class ShortcutRequests : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // build_live_part is replaced so that the runtime builds a ListeningLive. It shares the
    // fixture's fake key tap and a clock that reads now_ms each time it is called.
    auto o = options();
    o.build_live_part = [this](VoiceRuntime& rt, const std::string&, const RevisedSettings&)
        -> Answer<std::unique_ptr<LivePart>> {
      auto l = std::make_unique<ListeningLive>(tap, rt.home_root, [this] { return now_ms; });
      // This raw pointer only observes the part after the unique_ptr is handed to the runtime. It
      // stays null until the runtime first builds a live part.
      live_part = l.get();
      return l;
    };
    start(std::move(o));
    write_ready(4712);
  }
  void press(uint16_t code, uint64_t flags) {
    // A failed ASSERT here returns only from press. The calling test records the failure but keeps
    // running.
    ASSERT_TRUE(tap->deliver(KeyTapEvent{.type = KeyEventType::KeyDown, .flags = flags, .key_code = code}));
  }
  Json read_settings() { return ask_value("tovalmere.voice.settings.read"); }

  std::shared_ptr<platform::FakeKeyTap> tap = std::make_shared<platform::FakeKeyTap>();
  ListeningLive* live_part = nullptr;
};

TEST_F(ShortcutRequests, ACapturedChordIsSavedAndUsed) {
  EXPECT_EQ(ask("tovalmere.voice.shortcut.capture", Json{{"action", "toggle-dictation"}}), "null");
  ASSERT_TRUE(live_part);
  // A second capture request while the toggle-dictation capture is still pending is refused with a
  // message.
  EXPECT_EQ(ask("tovalmere.voice.shortcut.capture", Json{{"action", "push-to-talk"}}), "That shortcut is unavailable.");
  press(38, platform::kKeyFlagCommand | platform::kKeyFlagControl);  // Mod+Control+J
  pump_voice_runtime();
  EXPECT_FALSE(live_part->shortcut_capture_pending());
  EXPECT_EQ(read_settings()["voiceShortcuts"]["toggle-dictation"]["chord"], "Mod+Control+J");
  EXPECT_EQ(live_part->shortcuts.toggle_dictation, ShortcutBinding::of(*parse_chord("Mod+Control+J")));
  // The capture must produce exactly one settings-changed event, carrying the new chord.
  auto changed = events_of("settings-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["settings"]["voiceShortcuts"]["toggle-dictation"]["chord"], "Mod+Control+J");
}

TEST_F(ShortcutRequests, CancelAndRestoreEndAPendingCapture) {
  EXPECT_EQ(ask("tovalmere.voice.shortcut.capture", Json{{"action", "push-to-talk"}}), "null");
  EXPECT_EQ(ask("tovalmere.voice.shortcut.cancel"), "null");
  EXPECT_FALSE(live_part->shortcut_capture_pending());
  EXPECT_EQ(events_of("settings-changed").size(), 1u);

  EXPECT_EQ(ask("tovalmere.voice.shortcut.capture", Json{{"action", "push-to-talk"}}), "null");
  // restore-all takes the current revision as expectedRevision, so it is read from the settings
  // just before the request.
  auto rev = read_settings()["revision"].get<std::string>();
  EXPECT_EQ(ask("tovalmere.voice.shortcut.restore-all", Json{{"expectedRevision", rev}}), "null");
  EXPECT_FALSE(live_part->shortcut_capture_pending());
  // A key pressed afterwards belongs to nobody's capture.
  press(38, platform::kKeyFlagCommand);
  pump_voice_runtime();
  // push-to-talk still has its restored chord, which shows the key pressed after restore-all was
  // not captured.
  EXPECT_EQ(read_settings()["voiceShortcuts"]["push-to-talk"]["chord"], "Mod+Shift+K");
  EXPECT_EQ(events_of("settings-changed").size(), 2u);
}

}  // namespace
}  // namespace tov::voice::test
