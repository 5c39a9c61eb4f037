// Session phases, indicator states, snapshots, the throttle and the
// operations that end a session.
#include <gtest/gtest.h>

#include "voice/runtime/indicator_fixture.h"

namespace tov::voice {
namespace {

using test::IndicatorRig;
using K = SessionPhase::Kind;
using O = CaptureOutcome;
using F = FailureKind;

// Each phase maps to one indicator state: Idle and Armed show nothing, and Delivering shares
// Finishing. A finished phase maps by its outcome and failure kind together, so Inserted with a
// Clipboard failure still shows Inserted. Pairs with no state of their own, such as Copied with
// None or Saved with None, fall to Failed.
TEST(SessionPhase, StateForEveryPhase) {
  struct Case {
    SessionPhase phase;
    IndicatorState state;
  };
  const Case cases[] = {
      {{K::Idle}, IndicatorState::None},
      {{K::Armed}, IndicatorState::None},
      {{K::Starting}, IndicatorState::Starting},
      {{K::Listening}, IndicatorState::Listening},
      {{K::Transcribing}, IndicatorState::Transcribing},
      {{K::Finishing}, IndicatorState::Finishing},
      {{K::Delivering}, IndicatorState::Finishing},
      {SessionPhase::finished(O::InsertedAndCopied, F::None), IndicatorState::InsertedAndCopied},
      {SessionPhase::finished(O::Inserted, F::None), IndicatorState::Inserted},
      {SessionPhase::finished(O::Inserted, F::Clipboard), IndicatorState::Inserted},
      {SessionPhase::finished(O::Copied, F::Insertion), IndicatorState::Copied},
      {SessionPhase::finished(O::Saved, F::Transcription), IndicatorState::SavedTranscription},
      {SessionPhase::finished(O::Saved, F::Insertion), IndicatorState::SavedInsertion},
      {SessionPhase::finished(O::Saved, F::Clipboard), IndicatorState::SavedClipboard},
      {SessionPhase::finished(O::Cancelled, F::None), IndicatorState::Cancelled},
      {SessionPhase::finished(O::Interrupted, F::None), IndicatorState::Interrupted},
      {SessionPhase::finished(O::Interrupted, F::Capture), IndicatorState::Interrupted},
      {SessionPhase::finished(O::Failed, F::Capture), IndicatorState::Failed},
      {SessionPhase::finished(O::Copied, F::None), IndicatorState::Failed},
      {SessionPhase::finished(O::Recording, F::None), IndicatorState::Failed},
      {SessionPhase::finished(O::Saved, F::None), IndicatorState::Failed},
  };
  // The streamed number is the phase kind, so a failing row can be found in the table.
  for (const auto& c : cases)
    EXPECT_EQ(indicator_state_for_phase(c.phase), c.state) << static_cast<int>(c.phase.kind);
}

TEST(SessionPhase, AllowedPairsMatchTheDocument) {
  // Eight outcome values and six failure kinds are tried, every pair of them.
  for (int o = 0; o <= 7; ++o)
    for (int f = 0; f <= 5; ++f) {
      auto outcome = static_cast<O>(o);
      auto kind = static_cast<F>(f);
      // Delivery accepts the same pairs as the document rule, except Recording, which it takes
      // only with no failure kind.
      bool document = outcome == O::Recording ? kind == F::None : is_allowed_outcome_pair(outcome, kind);
      EXPECT_EQ(delivery_result_allowed(outcome, kind), document) << o << " " << f;
    }
}

TEST(SessionPhase, TransitionsAndSettling) {
  VoiceSession s;
  // A fresh session refuses the move from Armed to Starting.
  EXPECT_EQ(transition_session(s, {K::Armed}, {K::Starting}), SessionStatus::NotAllowed);
  s.phase = {K::Delivering};
  // A refused pair must leave the phase untouched; only an allowed pair settles it into the
  // finished phase.
  EXPECT_EQ(settle_session_outcome(s, O::Failed, F::Transcription), SessionStatus::RefusedPair);
  EXPECT_EQ(s.phase.kind, K::Delivering);
  EXPECT_EQ(settle_session_outcome(s, O::Copied, F::Insertion), SessionStatus::Done);
  EXPECT_EQ(s.phase, SessionPhase::finished(O::Copied, F::Insertion));
  // Finished never moves by a transition.
  EXPECT_EQ(transition_session(s, {K::Delivering, K::Finished}, {K::Idle}), SessionStatus::NotAllowed);

  VoiceSession armed;
  armed.phase = {K::Armed};
  armed.pre_roll.emplace(kPreRollSamples);
  // Abandoning an armed session returns it to Idle and drops the pre-roll buffer. A second call is
  // refused because nothing is waiting any more.
  EXPECT_EQ(abandon_waiting_session(armed), SessionStatus::Done);
  EXPECT_EQ(armed.phase.kind, K::Idle);
  EXPECT_FALSE(armed.pre_roll);
  EXPECT_EQ(abandon_waiting_session(armed), SessionStatus::NotAllowed);
}

TEST(SessionSnapshot, ElapsedLimitAndLines) {
  struct Case {
    uint64_t samples;
    std::optional<uint64_t> started, stopped;
    uint64_t now, elapsed;
    bool limit;
  };
  // Elapsed time is the larger of sample time, at 16 samples per millisecond, and wall-clock time.
  // 12800 samples give 800 ms against a 600 ms wall span, so 800 wins. The limit trips at exactly
  // 9,600,000 samples, which is 600,000 ms; one sample fewer floors to 599,999 ms.
  const Case cases[] = {
      {800 * 16, 1000, 1600, 5000, 800, false},     // samples beat a stopped wall clock
      {200 * 16, 1000, std::nullopt, 1700, 700, false},
      {0, 5000, std::nullopt, 4000, 0, false},      // clock behind the start
      {0, std::nullopt, std::nullopt, 9000, 0, false},
      {9599999, std::nullopt, std::nullopt, 0, 599999, false},
      {9600000, std::nullopt, std::nullopt, 0, 600000, true},
  };
  for (const auto& c : cases) {
    VoiceSession s;
    s.sample_count = c.samples;
    s.recording_started_at = c.started;
    s.recording_stopped_at = c.stopped;
    auto snap = build_indicator_snapshot(s, IndicatorState::Listening, c.now);
    EXPECT_EQ(snap.elapsed_ms, c.elapsed) << c.samples;
    EXPECT_EQ(snap.capture_limit_reached, c.limit) << c.samples;
    // With nothing recorded, the level is reported as zero, not as absent.
    EXPECT_EQ(snap.level, std::optional<uint16_t>(0));
  }
  VoiceSession s;
  // Only the last three transcript lines reach the snapshot, so "a" is dropped.
  s.transcript = {{"a", true}, {"b", true}, {"c", true}, {"d", false}};
  auto snap = build_outcome_snapshot(s, O::Inserted, F::Clipboard, 0);
  EXPECT_EQ(snap.lines, (std::vector<TranscriptLine>{{"b", true}, {"c", true}, {"d", false}}));
  // A Clipboard failure adds a notice to the snapshot; with no failure there is none.
  EXPECT_EQ(snap.notice, std::optional<std::string>("Text could not be copied."));
  EXPECT_EQ(snap.state, IndicatorState::Inserted);
  EXPECT_FALSE(build_outcome_snapshot(s, O::Inserted, F::None, 0).notice);
}

TEST(SessionThrottle, OnePublishPerHundredMilliseconds) {
  struct Case {
    std::vector<uint64_t> times;
    size_t published;
  };
  // A publish goes out only when at least 100 ms have passed since the last one. For 1000, 1050,
  // 1100, 1150 and 1200, only 1000, 1100 and 1200 are sent. Skipped calls still return Done.
  const Case cases[] = {
      {{1000, 1099}, 1},
      {{1000, 1100}, 2},
      {{1000, 1050, 1100, 1150, 1200}, 3},
      {{1000, 900}, 1},  // a clock that went back publishes nothing
  };
  for (const auto& c : cases) {
    IndicatorRig rig;
    rig.session.phase = {K::Listening};
    for (auto t : c.times) {
      rig.now = t;
      EXPECT_EQ(publish_indicator_throttled(rig.session, rig.part, IndicatorState::Listening), SessionStatus::Done);
    }
    EXPECT_EQ(rig.sent.size(), c.published);
  }
  // Direct publishes neither wait for nor move the throttle.
  IndicatorRig rig;
  rig.now = 1000;
  publish_indicator_throttled(rig.session, rig.part, IndicatorState::Listening);
  rig.now = 1010;
  // The direct publish at 1010 is sent although the throttle would block it, and the stamp stays
  // at 1000.
  ASSERT_TRUE(publish_indicator_state(rig.part, build_indicator_snapshot(rig.session, IndicatorState::Transcribing, 1010)));
  EXPECT_EQ(rig.session.indicator_throttle_at, std::optional<uint64_t>(1000));
  EXPECT_EQ(rig.sent.size(), 2u);
  // A failed publish still starts the wait.
  rig.screens.list.clear();
  rig.now = 2000;
  EXPECT_EQ(publish_indicator_throttled(rig.session, rig.part, IndicatorState::Listening), SessionStatus::PublishFailed);
  EXPECT_EQ(rig.session.indicator_throttle_at, std::optional<uint64_t>(2000));
}

TEST(SessionEnd, DeliveryResultsTable) {
  struct Case {
    DeliveryResult result;
    bool cue;
    SessionPhase before;
    SessionStatus status;
    const char* state;  // last state sent, "" for none
    int stop_sounds;
  };
  using R = DeliveryResult;
  // In these rows the stop sound plays for inserted results when the start cue played, and not for
  // Saved even with the cue. Saved with no failure kind and any result outside Delivering are
  // refused, and no state is sent for them.
  const Case cases[] = {
      {R{R::Kind::InsertedAndCopied}, true, {K::Delivering}, SessionStatus::Done, "inserted-and-copied", 1},
      {R{R::Kind::Inserted, true}, true, {K::Delivering}, SessionStatus::Done, "inserted", 1},
      {R{R::Kind::Copied}, false, {K::Delivering}, SessionStatus::Done, "copied", 0},
      {R{R::Kind::Saved, false, F::Insertion}, true, {K::Delivering}, SessionStatus::Done, "saved-insertion", 0},
      {R{R::Kind::Saved, false, F::None}, true, {K::Delivering}, SessionStatus::NotAllowed, "", 0},
      {R{R::Kind::Copied}, true, {K::Listening}, SessionStatus::NotAllowed, "", 0},
  };
  for (const auto& c : cases) {
    IndicatorRig rig;
    rig.session.phase = c.before;
    rig.session.start_cue_played = c.cue;
    rig.session.composer = false;
    int sounds = 0;
    SessionEnding ending{true, [&] { ++sounds; }};
    EXPECT_EQ(apply_delivery_result(rig.session, rig.part, c.result, ending), c.status) << c.state;
    EXPECT_EQ(rig.last_state(), c.state);
    EXPECT_EQ(sounds, c.stop_sounds) << c.state;
    // A completed delivery returns the session to Idle and clears the composer flag. It schedules
    // one hide thread, which sleeps 2000 ms on the rig's clock and then hides the panel.
    if (c.status == SessionStatus::Done) {
      EXPECT_EQ(rig.session.phase.kind, K::Idle);
      EXPECT_FALSE(rig.session.composer);
      EXPECT_EQ(rig.threads.size(), 1u);
      rig.run_hides();
      EXPECT_EQ(rig.slept, std::vector<uint64_t>{2000});
      EXPECT_FALSE(rig.panel->visible);
    } else {
      EXPECT_EQ(rig.session.phase, c.before);
    }
  }
  IndicatorRig failed;
  failed.session.phase = {K::Delivering};
  failed.emit_ok = false;
  // A Copied result settles as Copied with an Insertion failure. When the state cannot be emitted,
  // that finished phase is kept and no hide is scheduled.
  EXPECT_EQ(apply_delivery_result(failed.session, failed.part, R{R::Kind::Copied}, {}), SessionStatus::PublishFailed);
  EXPECT_EQ(failed.session.phase, SessionPhase::finished(O::Copied, F::Insertion));
  EXPECT_TRUE(failed.threads.empty());
}

TEST(SessionEnd, MatchPendingDelivery) {
  IndicatorRig rig;
  // With the counter at 4, only "voice-session-4" matches. An older id is ignored and leaves the
  // delivery pending.
  rig.part.session_counter = 4;
  rig.session.phase = {K::Delivering};
  rig.session.composer = true;
  rig.session.delivery_pending = true;
  EXPECT_FALSE(match_pending_delivery(rig.session, rig.part, "voice-session-3", true));
  EXPECT_TRUE(rig.session.delivery_pending);
  // A match reported as not inserted settles as Saved with an Insertion failure and clears the
  // pending flag. A repeat of the same id then finds nothing.
  auto m = match_pending_delivery(rig.session, rig.part, "voice-session-4", false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->outcome(), O::Saved);
  EXPECT_EQ(m->failure_kind(), F::Insertion);
  EXPECT_FALSE(rig.session.delivery_pending);
  EXPECT_FALSE(match_pending_delivery(rig.session, rig.part, "voice-session-4", true));
}

TEST(SessionEnd, ResetKeepsTheCaptureMode) {
  VoiceSession s;
  s.capture_mode = CaptureMode::WhileSpeaking;
  s.phase = SessionPhase::finished(O::Cancelled, F::None);
  s.sample_count = 5;
  s.transcript = {{"x", true}};
  s.indicator_throttle_at = 3;
  // A reset clears the phase, the samples, the transcript and the throttle stamp, but keeps the
  // chosen capture mode.
  reset_session(s);
  EXPECT_EQ(s.phase.kind, K::Idle);
  EXPECT_EQ(s.capture_mode, CaptureMode::WhileSpeaking);
  EXPECT_EQ(s.sample_count, 0u);
  EXPECT_TRUE(s.transcript.empty());
  EXPECT_FALSE(s.indicator_throttle_at);
}

}  // namespace
}  // namespace tov::voice
