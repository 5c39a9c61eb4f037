// When a live session lets the pump skip its passes: only with nothing of a
// dictation, a delivery or a shortcut capture under way, and then with every
// timer in what may wake it; the keyboard's end rings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/fakes/fake_key_tap.h"
#include "support/test_env.h"
#include "voice/runtime/session.h"

namespace tov::voice {
namespace {

constexpr uint64_t kNow = 10000;

TEST(SessionRest, NoneWhileAnythingIsUnderWay) {
  struct Case {
    const char* name;
    std::function<void(LiveSession&)> arrange;
  };
  const Case cases[] = {
      {"armed", [](LiveSession& l) { l.session.phase = SessionPhase{SessionPhase::Kind::Armed}; }},
      {"listening", [](LiveSession& l) { l.session.phase = SessionPhase{SessionPhase::Kind::Listening}; }},
      {"finished", [](LiveSession& l) {
         l.session.phase = SessionPhase::finished(CaptureOutcome::Cancelled, FailureKind::None);
       }},
      {"a capture plan", [](LiveSession& l) { l.plan.emplace(); }},
      {"a capture worker", [](LiveSession& l) { l.worker.emplace(); }},
      {"a delivery awaited", [](LiveSession& l) { l.delivery.pending.emplace(); }},
      {"a delivery save retried", [](LiveSession& l) { l.delivery.retry.emplace(); }},
      {"a microphone", [](LiveSession& l) { l.microphone.emplace(); }},
      {"samples", [](LiveSession& l) { l.samples.emplace(); }},
      {"a frozen target", [](LiveSession& l) { l.target_id = 3; }},
      {"a shortcut capture", [](LiveSession& l) { l.listener.capture.emplace(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSession live;
    ASSERT_TRUE(session_rest(live, kNow)) << "an untouched session rests";
    c.arrange(live);
    EXPECT_FALSE(session_rest(live, kNow));
  }
}

TEST(SessionRest, WakesForItsTimers) {
  LiveSession live;
  // A listener that is not listening tries again when its time comes.
  live.listener.next_start_attempt = kNow + 2000;
  auto rest = session_rest(live, kNow);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->wake_at_ms, kNow + 2000);
  // Never tried: at once.
  live.listener.next_start_attempt.reset();
  EXPECT_EQ(session_rest(live, kNow)->wake_at_ms, kNow);
  // Guidance in progress moves at its next poll, whichever comes first.
  live.listener.next_start_attempt = kNow + 2000;
  live.guidance.step = GuidanceStep::Waiting;
  live.guidance.next_poll = kNow + 700;
  EXPECT_EQ(session_rest(live, kNow)->wake_at_ms, kNow + 700);
  live.guidance.next_poll = kNow + 5000;
  EXPECT_EQ(session_rest(live, kNow)->wake_at_ms, kNow + 2000);
}

TEST(SessionRest, AListeningTapsEndRingsTheRestAway) {
  test::TempDir home;
  auto tap = std::make_shared<platform::FakeKeyTap>();
  LiveSession live;
  live.listener = KeyboardListener(tap, home.path(), [] { return kNow; });
  int wakes = 0;
  live.listener.wake = [&] { ++wakes; };
  ASSERT_EQ(start_keyboard_listener(live.listener), ListenerStart::Listening);
  // Nothing to wake for: the tap's thread is not looked at while resting.
  auto rest = session_rest(live, kNow);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->wake_at_ms, UINT64_MAX);
  ASSERT_TRUE(tap->end());
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(keyboard_listener_lost(live.listener));
  EXPECT_EQ(session_rest(live, kNow)->wake_at_ms, UINT64_MAX);
}

}  // namespace
}  // namespace tov::voice
