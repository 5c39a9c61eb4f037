// How a dictation starts and what it leaves for the next one, through the
// real live part: a worker thread that cannot be made, a page's capture after
// a refused shortcut freeze, and a dictation into our own window whose
// earlier clipboard contents come back after the paste.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fakes/fake_accessibility.h"
#include "platform/fakes/fake_key_poster.h"
#include "platform/fakes/fake_pasteboard.h"
#include "platform/fakes/fake_permissions.h"
#include "voice/history/history_io.h"
#include "voice/runtime/delivery_results.h"
#include "voice/runtime/session_fixture.h"

namespace tov::voice::test {
namespace {

using K = SessionPhase::Kind;

class SessionStartTest : public SessionFixture {
 protected:
  Json page_start() {
    return Json{{"target", "tovalmere-composer"},
                {"mode", "after-recording"},
                {"language", "automatic"},
                {"provider", "local"},
                {"model", catalogue.id}};
  }

  void finish() { ASSERT_TRUE(pump_until([&] { return phase() == K::Idle && session_quiet(*session); })); }

  size_t capture_documents() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(history() / "voice-captures", ec))
      n += e.path().extension() == ".md";
    return n;
  }

  // The real delivery, accessibility and clipboard layers on their fakes; the
  // keys, permissions and listener are the fixture's.
  VoiceRuntimeOptions desktop_options() {
    auto o = session_options();
    o.services.accessibility = ax;
    o.services.pasteboard = board;
    o.services.key_poster = poster;
    o.services.permissions = std::make_shared<platform::FakePermissions>();
    o.build_live_part = voice_live_part([this](LiveSession& l) {
      use_fake_speech(l);
      auto& d = l.desk;
      d.require_capture_permissions = [] { return true; };
      d.start_keyboard_listener = [] { return SessionDesk::Listener::Listening; };
      d.keyboard_listening = [] { return true; };
      d.keyboard_lost = [] { return false; };
      d.take_keys = [this] {
        std::vector<SessionKey> out(keys.begin(), keys.end());
        keys.clear();
        return out;
      };
      d.end_shortcut_capture = [] {};
      d.play_cue = [this](uint8_t k) { cues.push_back(k); };
    });
    return o;
  }

  void start_on_desktop(const std::function<void(VoiceSettings&)>& edit = {}) {
    start_session_with(desktop_options(), edit);
  }

  // Push-to-talk from press to release, with words spoken once recording runs.
  void push_to_talk() {
    keys = {down(settings.push_to_talk)};
    pump();
    ASSERT_EQ(phase(), K::Listening);
    speak();
    ASSERT_TRUE(pump_until([&] { return session->session.start_cue_played; }));
    keys = {up(settings.push_to_talk)};
    pump();
  }

  std::shared_ptr<platform::FakeAccessibility> ax = std::make_shared<platform::FakeAccessibility>();
  std::shared_ptr<platform::FakePasteboard> board = std::make_shared<platform::FakePasteboard>();
  std::shared_ptr<platform::FakeKeyPoster> poster = std::make_shared<platform::FakeKeyPoster>();
};

// Without a thread for the worker nothing records: the start answers that
// Voice is not ready, the session ends as failed and leaves no document, and
// the next start works. From a page, and from the shortcut.
class WorkerThreadTest : public SessionStartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WorkerThreadTest, AWorkerThreadThatCannotBeMadeIsNotReadyToRecord) {
  const bool from_page = GetParam();
  start_session();
  session->threads.make_thread = [](std::string_view name, std::function<void()> body) {
    if (name == "tov-voice-capture") throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  if (from_page) {
    EXPECT_EQ(ask("tovalmere.voice.capture.start", page_start()), "Voice is not ready to record.");
  } else {
    keys = {down(settings.push_to_talk)};
    pump();
    EXPECT_EQ(current_dictation_notice(), "Voice is not ready to record.");
  }
  pump();
  EXPECT_EQ(phase(), K::Idle);
  EXPECT_FALSE(session->worker);
  EXPECT_FALSE(session->microphone);
  EXPECT_FALSE(session->session.capture_id);
  EXPECT_EQ(last_state(), "failed");
  EXPECT_NE(current_dictation_notice(), "Voice history could not start this recording.");
  EXPECT_EQ(capture_documents(), 0u);

  session->threads.make_thread = [](std::string_view, std::function<void()> body) {
    return std::thread(std::move(body));
  };
  if (from_page) {
    EXPECT_EQ(ask("tovalmere.voice.capture.start", page_start()), "null");
  } else {
    keys = {up(settings.push_to_talk), down(settings.push_to_talk)};
    pump();
  }
  EXPECT_EQ(phase(), K::Listening);
  EXPECT_EQ(ask("tovalmere.voice.capture.cancel"), "null");
  finish();
}

INSTANTIATE_TEST_SUITE_P(SessionStart, WorkerThreadTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "FromAPage" : "FromTheShortcut"); });

// A shortcut capture whose freeze was refused (no accessibility), then a
// page's capture: the page's capture freezes nothing and keeps nothing of
// the refusal or of the earlier target.
TEST_F(SessionStartTest, AComposerCaptureKeepsNothingOfAnEarlierRefusedFreeze) {
  ax->trusted = false;
  ax->frontmost = 4242;
  ax->focus_text_field(4242, {5, 0});
  start_on_desktop();
  push_to_talk();
  finish();
  EXPECT_EQ(stored_outcome(), "copied insertion");
  EXPECT_EQ(current_dictation_notice(), std::string(kAccessibilityNotTyped));
  EXPECT_TRUE(session->target.accessibility_denied);

  ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
  EXPECT_EQ(phase(), K::Listening);
  EXPECT_FALSE(session->target.accessibility_denied);
  EXPECT_EQ(session->target_id, 0u);
  EXPECT_FALSE(session->change_count_reader);
  EXPECT_EQ(session->session.indicator_display, std::optional<std::string>("main"));
  EXPECT_EQ(session->indicator.delivery_target, "tovalmere-composer");

  // The page's capture ends as the page says.
  speak();
  ASSERT_TRUE(pump_until([&] { return session->session.start_cue_played; }));
  ASSERT_EQ(ask("tovalmere.voice.capture.stop"), "null");
  ASSERT_TRUE(pump_until([&] { return !events_of("composer-pending").empty(); }));
  auto pending = events_of("composer-pending").back();
  ASSERT_EQ(ask("tovalmere.voice.capture.acknowledge-delivery",
                Json{{"sessionId", pending["sessionId"]}, {"result", "inserted"}}),
            "null");
  finish();
  EXPECT_EQ(stored_outcome(), "inserted -");
}

// A dictation into our own window with no copy wanted: the paste reaches
// the window only once the main loop runs again, so the earlier clipboard
// contents come back on a later pass, not at once and not never; a copy the
// user made meanwhile stays.
class OwnWindowTest : public SessionStartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OwnWindowTest, OurOwnWindowGetsTheEarlierClipboardBackAfterThePaste) {
  const bool written_meanwhile = GetParam();
  ax->frontmost = static_cast<int32_t>(getpid());
  board->external_text("earlier");
  start_on_desktop([](VoiceSettings& s) { s.copy_final_text_to_clipboard = false; });

  push_to_talk();
  finish();
  EXPECT_EQ(poster->posted(), (std::vector<bool>{true, false}));
  EXPECT_EQ(stored_outcome(), "saved insertion");
  // The window has not taken the paste yet: the text is still on offer.
  EXPECT_EQ(board->text(), "hello world");
  pump();
  EXPECT_EQ(board->text(), "hello world");
  if (written_meanwhile) board->external_text("theirs");

  now_ms += kPasteSettleMs;
  pump();
  EXPECT_EQ(board->text(), written_meanwhile ? "theirs" : "earlier");
  pump();
  EXPECT_EQ(board->text(), written_meanwhile ? "theirs" : "earlier");
}

INSTANTIATE_TEST_SUITE_P(SessionStart, OwnWindowTest, ::testing::Values(false, true), [](const auto& info) {
  return std::string(info.param ? "CopiedMeanwhile" : "Restored");
});

}  // namespace
}  // namespace tov::voice::test
