// Page requests for Voice: who may ask, the hand-over to the main thread and
// the bounded wait for the answer.
#include "voice/runtime/voice_bridge.h"

#include <gtest/gtest.h>

#include <future>

#include "context/payload_origin.h"
#include "shell/shell_fakes.h"

namespace tov::voice {
namespace {

using namespace std::chrono_literals;

// set_voice_job_handler installs a handler that outlives a single test. TearDown clears it so no
// later test sees a handler capturing a finished test's locals. ManualMainThread runs queued jobs
// only when a test asks it to.
class VoiceBridge : public ::testing::Test {
 protected:
  void TearDown() override { set_voice_job_handler(nullptr); }
  test::ManualMainThread main;
};

// A successful reply collapses to "(value)", so every check can compare one string.
std::string message_of(const VoiceReply& r) { return r.is_value ? "(value)" : r.message; }

// Each URL is checked by is_payload_origin before any job runs. Refused URLs must leave ran
// unchanged, and admitted ones must run the handler exactly once.
TEST_F(VoiceBridge, OnlyPayloadOriginsMayAsk) {
  int ran = 0;
  set_voice_job_handler([&](VoiceJob job) {
    ++ran;
    (void)job.reply.try_send(VoiceReply::of_value(true));
  });
  struct Case {
    std::expected<std::string, std::string> url;
    bool admitted;
  };
  // The admitted rows differ only in port and in a path, query and fragment. The refused rows
  // change the port, scheme, host or address, or give no readable URL at all.
  std::vector<Case> cases = {
      {"http://127.0.0.1:4712/", true},
      {"http://127.0.0.1:4727/settings/voice?tab=1#top", true},
      {"http://127.0.0.1:4728/", false},
      {"http://127.0.0.1:4711/", false},
      {"https://127.0.0.1:4712/", false},
      {"http://localhost:4712/", false},
      {"http://127.0.0.2:4712/", false},
      {"orbel://localhost/index.html", false},
      {"not a url", false},
      {std::unexpected(std::string("the webview holds no page yet")), false},
  };
  for (const auto& c : cases) {
    int before = ran;
    auto r = forward_voice_request(c.url, "tovalmere.voice.state", Json::object(), main, &is_payload_origin);
    if (c.admitted) {
      EXPECT_TRUE(r.is_value) << c.url.value_or("(unreadable)");
      EXPECT_EQ(ran, before + 1);
    } else {
      EXPECT_EQ(message_of(r), "This page cannot use Voice.") << c.url.value_or("(unreadable)");
      EXPECT_EQ(ran, before);
    }
  }
}

TEST_F(VoiceBridge, WithoutRuntimeVoiceIsUnavailable) {
  // No job handler is installed here, so even an admitted origin is answered with the unavailable
  // message.
  auto r = forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.state", Json::object(), main, &is_payload_origin);
  EXPECT_EQ(message_of(r), "Voice is unavailable.");
}

TEST_F(VoiceBridge, OnTheMainThreadTheJobRunsAtOnce) {
  std::string seen_command;
  Json seen_payload;
  set_voice_job_handler([&](VoiceJob job) {
    seen_command = job.command;
    seen_payload = job.payload;
    (void)job.reply.try_send(VoiceReply::of_value(Json{{"phase", "idle"}}));
  });
  Json payload = Json{{"mode", "toggle"}};
  auto r = forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.capture.start", payload, main, &is_payload_origin);
  ASSERT_TRUE(r.is_value);
  EXPECT_EQ(r.value, (Json{{"phase", "idle"}}));
  EXPECT_EQ(seen_command, "tovalmere.voice.capture.start");
  EXPECT_EQ(seen_payload, payload);
  // On the main thread the job runs inline, so nothing is queued on ManualMainThread.
  EXPECT_EQ(main.queued(), 0u);

  set_voice_job_handler([&](VoiceJob job) { (void)job.reply.try_send(VoiceReply::user_message("That recording is unavailable.")); });
  r = forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.history.open", nullptr, main, &is_payload_origin);
  EXPECT_EQ(message_of(r), "That recording is unavailable.");
}

TEST_F(VoiceBridge, AJobThatCannotBeHandedOverIsUnavailable) {
  int ran = 0;
  set_voice_job_handler([&](VoiceJob) { ++ran; });
  // With the main thread refusing new jobs, forwarding from another thread cannot hand the job
  // over. It answers at once, and the handler never runs.
  main.accepting = false;
  auto r = std::async(std::launch::async, [&] {
    return forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.state", Json::object(), main, &is_payload_origin);
  }).get();
  EXPECT_EQ(message_of(r), "Voice is unavailable.");
  EXPECT_EQ(ran, 0);
}

TEST_F(VoiceBridge, ALateAnswerIsDiscardedButTheRequestStillRuns) {
  std::optional<SendError> late_send;
  int ran = 0;
  set_voice_job_handler([&](VoiceJob job) {
    ++ran;
    late_send = job.reply.try_send(VoiceReply::of_value(1));
  });
  auto r = std::async(std::launch::async, [&] {
    // The request waits only 50 ms for an answer, while the job stays queued until run_pending.
    return forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.state", Json::object(), main, &is_payload_origin,
                                 50ms);
  }).get();
  EXPECT_EQ(message_of(r), "Voice took too long to answer.");
  EXPECT_EQ(ran, 0);
  // The main thread gets to it afterwards.
  EXPECT_TRUE(main.run_pending());
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(late_send);
  // The handler still runs later, but its reply finds the waiting side gone and try_send reports
  // Disconnected.
  EXPECT_EQ(*late_send, SendError::Disconnected);
}

TEST_F(VoiceBridge, AJobDroppedUnrunEndsTheWaitAtOnce) {
  set_voice_job_handler([&](VoiceJob job) { (void)job.reply.try_send(VoiceReply::of_value(1)); });
  auto started = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] {
    return forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.state", Json::object(), main, &is_payload_origin,
                                 60s);
  });
  // This waits until the job is queued, so drop_pending discards a job that is really pending.
  ASSERT_TRUE(test::wait_until_queued(main));
  main.drop_pending();  // the loop is going away
  auto r = pending.get();
  EXPECT_EQ(message_of(r), "Voice took too long to answer.");
  // Not the minute it would have waited for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(VoiceBridge, AHandlerThatNeverAnswersTakesTooLong) {
  // The handler drops the job without replying. This test reports the same timeout message as a
  // late answer, without waiting for the 60 s limit.
  set_voice_job_handler([&](VoiceJob) {});
  auto r = forward_voice_request(std::string("http://127.0.0.1:4712/"), "tovalmere.voice.state", Json::object(), main, &is_payload_origin,
                                 60s);
  EXPECT_EQ(message_of(r), "Voice took too long to answer.");
}

}  // namespace
}  // namespace tov::voice
