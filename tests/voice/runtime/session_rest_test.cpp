// When a live session lets the pump skip its passes: only with nothing of a
// dictation, a delivery or a shortcut capture under way, and then with every
// timer and the keyboard's silent end in what may wake it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/key_tap.h"
#include "support/test_env.h"
#include "voice/runtime/session.h"

namespace tov::voice {
namespace {

// A tap whose thread can end without a word, as one does when its display goes.
class EndingTap final : public platform::KeyTap {
 public:
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  bool preflight_listen_access() override { return true; }
  std::expected<std::unique_ptr<platform::KeyTapHandle>, platform::KeyTapError> create(
      std::string, std::function<void(const platform::KeyTapEvent&)>) override {
    return std::make_unique<Handle>(running);
  }

 private:
  class Handle final : public platform::KeyTapHandle {
   public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> r) : running_(std::move(r)) {}
    bool is_enabled() override { return running_->load(); }
    bool enable() override { return running_->load(); }

   private:
    std::shared_ptr<std::atomic<bool>> running_;
  };
};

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
  EXPECT_FALSE(rest->changed);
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

TEST(SessionRest, AListeningTapThatEndsSilentlyEndsTheRest) {
  test::TempDir home;
  auto tap = std::make_shared<EndingTap>();
  LiveSession live;
  live.listener = KeyboardListener(tap, home.path(), [] { return kNow; });
  ASSERT_EQ(start_keyboard_listener(live.listener), ListenerStart::Listening);
  auto rest = session_rest(live, kNow);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->wake_at_ms, UINT64_MAX);
  ASSERT_TRUE(rest->changed);
  EXPECT_FALSE(rest->changed());
  tap->running->store(false);
  EXPECT_TRUE(rest->changed());
  // Once the loss is known, nothing more can come from the tap.
  live.listener.lost_seen = true;
  EXPECT_FALSE(session_rest(live, kNow)->changed);
}

}  // namespace
}  // namespace tov::voice
