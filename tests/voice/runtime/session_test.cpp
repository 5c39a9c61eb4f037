// The dictation session through the runtime's requests and pump passes, on
// the platform fakes, a real capture worker and the fake speech library.
#include <gtest/gtest.h>

#include "platform/fakes/fake_accessibility.h"
#include "platform/fakes/fake_key_poster.h"
#include "platform/fakes/fake_key_tap.h"
#include "platform/fakes/fake_pasteboard.h"
#include "platform/fakes/fake_permissions.h"
#include "voice/runtime/session_fixture.h"

namespace tov::voice::test {
namespace {

using K = SessionPhase::Kind;

// Every helper the TEST_F cases below use (start_session, pump, ask, keys, calls, cues, states,
// finish and the rest) comes from SessionFixture; this class adds nothing to it.
class SessionTest : public SessionFixture {};

// ---- start of the live part ----------------------------------------------------

TEST_F(SessionTest, TheLivePartBuildsItsHiddenIndicatorWindow) {
  // The checks below read the spec the live part asked for when it built the indicator window. The
  // window must still be hidden and the state request must answer null while nothing is under way.
  start_session();
  ASSERT_TRUE(panel_spec);
  EXPECT_EQ(panel_spec->label, "tovalmere-voice-indicator");
  // The port in this URL is the same 4712 that write_ready is given in the tests that start the
  // runtime by hand.
  EXPECT_EQ(panel_spec->url, "http://127.0.0.1:4712/voice-indicator");
  EXPECT_EQ(panel_spec->width, 180);
  EXPECT_EQ(panel_spec->height, 160);
  EXPECT_EQ(panel_spec->init_scripts.size(), 1u);
  EXPECT_FALSE(panel->visible);
  EXPECT_EQ(ask("tovalmere.voice.state"), "null");
  // The bindings come from the fixture's settings when the session starts, so they match without
  // any key having been pressed.
  EXPECT_EQ(session->shortcuts.push_to_talk, settings.push_to_talk);
  // With no page capture under way, the indicator's delivery target is "external"; a page start
  // changes it to "tovalmere-composer".
  EXPECT_EQ(session->indicator.delivery_target, "external");
}

TEST_F(SessionTest, APanelThatCannotBeBuiltLeavesVoiceUnavailable) {
  // The flag is set before start because the panel is built while the runtime starts. No live
  // session survives, so session stays null and the state request reports Voice as unavailable.
  panel_fails = true;
  start(session_options());
  write_ready(4712);
  EXPECT_EQ(ask("tovalmere.voice.state"), "Voice is unavailable.");
  EXPECT_EQ(session, nullptr);
}

TEST_F(SessionTest, AListenerThatCannotStartPostsItsNoticeAndVoiceStillStarts) {
  // Only the listener fails here. Its notice is posted, but the state request still answers null,
  // the same as for a working Voice.
  listener = SessionDesk::Listener::Failed;
  start_session();
  EXPECT_EQ(current_dictation_notice(),
            "The dictation shortcut could not be started. Reopen the app, then try again.");
  EXPECT_EQ(ask("tovalmere.voice.state"), "null");
}

// ---- key gestures ----------------------------------------------------------------

struct KeyCase {
  // Printed with each failed expectation so the failing case can be found.
  const char* name;
  // Each word is turned into a SessionKey by the mapping in the loop below; "ptt-held" is the
  // repeat of a key that is still held down.
  std::vector<std::string> keys;  // "ptt", "ptt-held", "ptt-up", "other-up", "toggle", "esc", "plain", "mod"
  // Passed unchanged to session_action_for_key for every key of the case. It stands for a session
  // already under way, not for the latch.
  bool active = false;
  // The actions expected, in order. Keys that give no action add nothing.
  std::vector<SessionAction> want;
  // The value of toggle_latch after the last key of the case.
  bool latch_after = false;
};

// Each case starts from a fresh ShortcutState, so a latch left by one case never reaches the next.
TEST(SessionKeys, FromKeyEventsToActions) {
  // ptt and toggle both get Control added below; other does not. other is only ever released, to
  // show that a release matching no binding is ignored.
  ShortcutChord ptt{0, "D"}, toggle{0, "T"}, other{0, "X"};
  ptt.add(ShortcutModifier::Control);
  toggle.add(ShortcutModifier::Control);
  using A = SessionAction;
  // Trace of "a plain key while idle clears the latch": toggle gives ToggleOn and sets the latch,
  // the plain key clears it, so the second toggle gives ToggleOn again and leaves the latch set.
  // With active true the same keys give ToggleOff and the latch ends cleared. "toggle on then off"
  // is ToggleOff with active false, so the latch, not active, decides between on and off.
  std::vector<KeyCase> cases = {
      {"press and release push-to-talk", {"ptt", "ptt-up"}, false, {A::StartPushToTalk, A::StopPushToTalk}},
      {"a held key starts once", {"ptt", "ptt-held", "ptt-held", "ptt-up"}, false, {A::StartPushToTalk, A::StopPushToTalk}},
      {"another chord's release gives nothing", {"ptt", "other-up"}, false, {A::StartPushToTalk}},
      {"a release without a press gives nothing", {"ptt-up"}, false, {}},
      {"toggle on then off", {"toggle", "toggle"}, false, {A::ToggleOn, A::ToggleOff}},
      {"toggle on stays latched", {"toggle"}, false, {A::ToggleOn}, true},
      {"escape while idle does nothing and clears the latch", {"toggle", "esc"}, false, {A::ToggleOn}},
      {"escape during a session cancels", {"ptt", "esc", "ptt-up"}, true, {A::StartPushToTalk, A::Cancel}},
      {"a plain key while idle clears the latch", {"toggle", "plain", "toggle"}, false, {A::ToggleOn, A::ToggleOn}, true},
      {"a plain key during a session keeps the latch", {"toggle", "plain", "toggle"}, true, {A::ToggleOn, A::ToggleOff}},
      {"a modifier alone keeps the latch", {"toggle", "mod", "toggle"}, false, {A::ToggleOn, A::ToggleOff}},
  };
  // In "escape during a session cancels" the release after Cancel gives nothing, so a cancel also
  // ends the push-to-talk press.
  for (const auto& c : cases) {
    ShortcutState s;
    s.push_to_talk = ShortcutBinding::of(ptt);
    s.toggle_dictation = ShortcutBinding::of(toggle);
    std::vector<SessionAction> got;
    for (const auto& k : c.keys) {
      SessionKey key;
      // The fields are positional: the kind, the chord, then the escape flag ("esc"), the
      // modifier-only flag ("mod") and the held-repeat flag ("ptt-held").
      if (k == "ptt" || k == "ptt-held") key = {SessionKey::Kind::Down, ptt, false, false, k == "ptt-held"};
      if (k == "ptt-up") key = {SessionKey::Kind::Up, ptt};
      if (k == "other-up") key = {SessionKey::Kind::Up, other};
      if (k == "toggle") key = {SessionKey::Kind::Down, toggle};
      if (k == "esc") key = {SessionKey::Kind::Down, std::nullopt, true};
      if (k == "plain") key = {SessionKey::Kind::Down, std::nullopt};
      if (k == "mod") key = {SessionKey::Kind::Down, std::nullopt, false, true};
      // A key that maps to no action returns an empty optional and is left out of got.
      if (auto a = session_action_for_key(s, key, c.active)) got.push_back(*a);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.toggle_latch, c.latch_after) << c.name;
  }
}

// A running shortcut capture owns the keys: even the push-to-talk chord gives no action, and the
// latch set beforehand is kept.
TEST(SessionKeys, KeysBelongToARunningShortcutCapture) {
  ShortcutChord ptt{0, "D"};
  ShortcutState s;
  s.push_to_talk = ShortcutBinding::of(ptt);
  s.capture_in_progress = true;
  s.toggle_latch = true;
  EXPECT_FALSE(session_action_for_key(s, {SessionKey::Kind::Down, ptt}, false));
  // Ending the capture with true yields no actions here, and the latch survives that step as well.
  EXPECT_TRUE(take_capture_end(s, true).empty());
  EXPECT_TRUE(s.toggle_latch);
}

// ---- shortcut sessions -------------------------------------------------------------

TEST_F(SessionTest, PushToTalkDeliversToTheFrontmostApplication) {
  start_session();
  // The diagnostics counter is read with load() and is not reset between tests, so the test
  // compares its growth from this snapshot rather than its value.
  uint64_t matches = keyboard_listening_diagnostics().binding_match_count.load();
  keys = {down(settings.push_to_talk)};
  pump();
  ASSERT_EQ(phase(), K::Listening);
  // The target is frozen at the press, before any audio exists.
  EXPECT_EQ(calls, (std::vector<std::string>{"freeze"}));
  speak();
  // Wait until the worker has reported at least 1600 samples, so there is audio to transcribe when
  // the key is released.
  ASSERT_TRUE(pump_until([&] { return session->session.sample_count >= 1600; }));
  ASSERT_TRUE(pump_until([&] { return !cues.empty(); }));  // the document exists: the start cue
  // A held repeat followed by the release. The counter check below expects two matches over the
  // whole gesture, the repeat included.
  keys = {down(settings.push_to_talk, true), up(settings.push_to_talk)};
  pump();
  finish();
  EXPECT_EQ(calls, (std::vector<std::string>{"freeze", "deliver hello world copy paste"}));
  // Compare the saved case in DeliveryResultsEndTheSession, which plays only the first two cues.
  EXPECT_EQ(cues, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(keyboard_listening_diagnostics().binding_match_count.load(), matches + 2);
  auto s = states();
  // Only the first two states and the last two are fixed; the states in between are not checked,
  // hence at least four.
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.front(), "starting");
  EXPECT_EQ(s[1], "listening");
  EXPECT_EQ(s[s.size() - 2], "transcribing");
  EXPECT_EQ(s.back(), "inserted-and-copied");
  EXPECT_EQ(stored_outcome(), "inserted-and-copied -");
  expect_hidden_after_two_seconds();
}

TEST_F(SessionTest, ToggleStartsAndTheNextPressStops) {
  start_session();
  keys = {down(settings.toggle_dictation)};
  pump();
  ASSERT_EQ(phase(), K::Listening);
  speak();
  keys = {down(settings.toggle_dictation)};
  pump();
  finish();
  EXPECT_EQ(last_state(), "inserted-and-copied");
  // The second press both stops the recording and clears the latch, so the next press starts a new
  // dictation.
  EXPECT_FALSE(session->shortcuts.toggle_latch);
  EXPECT_EQ(stored_outcome(), "inserted-and-copied -");
}

// What the application did with the text ends the session with the matching pair.
TEST_F(SessionTest, DeliveryResultsEndTheSession) {
  // The result is what the fixture's deliver step returns. The published state and the stored
  // outcome pair must follow from it, and so must the cues.
  struct Case {
    DeliveryResult result;
    std::string state, stored;
    std::vector<int> cues;
  };
  std::vector<Case> cases = {
      {{DeliveryResult::Kind::Copied}, "copied", "copied insertion", {0, 1, 2}},  // the field lost the focus
      {{DeliveryResult::Kind::Saved, false, FailureKind::Insertion}, "saved-insertion", "saved insertion", {0, 1}},
      {{DeliveryResult::Kind::Inserted, true}, "inserted", "inserted clipboard", {0, 1, 2}},
  };
  // One session serves all three cases in turn, so each case also shows that the previous one left
  // the session reusable.
  start_session();
  for (const auto& c : cases) {
    // The fixture's delivery reply for the next dictation.
    delivery = c.result;
    cues.clear();
    keys = {down(settings.push_to_talk)};
    pump();
    ASSERT_EQ(phase(), K::Listening) << c.state;
    speak();
    // Release only after the first cue, which follows the document's creation, so every case stops
    // a capture that really started.
    ASSERT_TRUE(pump_until([&] { return !cues.empty(); }));
    keys = {up(settings.push_to_talk)};
    pump();
    finish();
    EXPECT_EQ(last_state(), c.state);
    // The stored outcome's second word follows the result: "insertion" for Copied and Saved,
    // "clipboard" for Inserted with its flag set.
    EXPECT_EQ(stored_outcome(), c.stored);
    EXPECT_EQ(cues, c.cues) << c.state;
    expect_hidden_after_two_seconds();
  }
}

TEST_F(SessionTest, AnEmptyTranscriptIsSavedWithItsNotice) {
  // A whitespace-only transcript counts as nothing heard: it is saved with a notice and never
  // delivered.
  transcribe::reset_fake_transcribe({.run_text = "   "});
  start_session();
  keys = {down(settings.push_to_talk)};
  pump();
  speak();
  keys = {up(settings.push_to_talk)};
  pump();
  finish();
  EXPECT_EQ(last_state(), "saved-transcription");
  EXPECT_EQ(stored_outcome(), "saved transcription");
  EXPECT_EQ(current_dictation_notice(), "Nothing was heard in that recording. It is saved in Voice history.");
  auto notices = events_of("dictation-notice");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"freeze"}));  // nothing to deliver
  expect_hidden_after_two_seconds();
}

TEST_F(SessionTest, AWorkerThatCannotStartFailsTheSession) {
  start_session();
  // A plain file where the captures directory should be keeps the worker from starting its
  // document.
  std::filesystem::remove_all(history() / "voice-captures");
  tov::test::write_text(history() / "voice-captures", "in the way");
  keys = {down(settings.push_to_talk)};
  pump();
  // The failure comes back on a later pass, so the test pumps until Idle instead of checking right
  // after the press.
  ASSERT_TRUE(pump_until([&] { return phase() == K::Idle; }));
  EXPECT_EQ(last_state(), "failed");
  EXPECT_EQ(current_dictation_notice(), "Voice history could not start this recording.");
  EXPECT_FALSE(session->worker);
  EXPECT_FALSE(session->microphone);
  expect_hidden_after_two_seconds();
  // The next press starts again.
  std::filesystem::remove(history() / "voice-captures");
  std::filesystem::create_directories(history() / "voice-captures");
  // The earlier press was never released, so a release is sent first to make the new down a fresh
  // press.
  keys = {up(settings.push_to_talk), down(settings.push_to_talk)};
  pump();
  EXPECT_EQ(phase(), K::Listening);
}

TEST_F(SessionTest, ARefusedShortcutStartHidesAtOnceAndSaysWhy) {
  // The capture permissions are refused, so the shortcut start stops after "starting" and nothing
  // is recorded.
  permissions_ok = false;
  start_session();
  keys = {down(settings.toggle_dictation)};
  pump();
  EXPECT_EQ(phase(), K::Idle);
  EXPECT_EQ(states(), (std::vector<std::string>{"starting"}));
  EXPECT_EQ(current_dictation_notice(),
            "Set up what Voice is missing (a microphone, or an X11 display for the shortcut), then press your "
            "dictation shortcut again.");
  EXPECT_FALSE(session->shortcuts.toggle_latch);  // the next press tries again
  // No kIndicatorHideDelayMs sleep was taken: a refused start hides the indicator at once instead
  // of after the usual delay.
  run_hides();
  EXPECT_FALSE(panel->visible);
  EXPECT_EQ(std::count(slept.begin(), slept.end(), kIndicatorHideDelayMs), 0);
}

TEST_F(SessionTest, TheLimitStopsTheRecordingLikeARelease) {
  start_session();
  keys = {down(settings.toggle_dictation)};
  pump();
  ASSERT_EQ(phase(), K::Listening);
  ASSERT_TRUE(audio->wait_for(platform::FakeAudioInput::StreamState::Playing));
  // One block of ten seconds of constant samples. Each block is delivered and pumped until the
  // phase leaves Listening.
  std::vector<int16_t> ten_seconds(160000, 100);
  // The bound of 61 blocks only ends the loop. For finish to succeed, the limit has to stop the
  // recording before the blocks run out.
  for (int i = 0; i < 61 && phase() == K::Listening; ++i) {
    ASSERT_TRUE(audio->deliver_i16(ten_seconds));
    pump();
  }
  finish();
  EXPECT_EQ(last_state(), "inserted-and-copied");
  bool warned = false;
  // Any indicator body published during the run may carry the warning; it is not required to be
  // the last one.
  for (const auto& b : events_of("indicator")) warned |= b.at("capWarning") == "Capture limit reached.";
  EXPECT_TRUE(warned);
  EXPECT_TRUE(session->shortcuts.toggle_latch);  // the limit leaves the latch; the next press is toggle off
}

// ---- cancel ----------------------------------------------------------------------------

TEST_F(SessionTest, CancelWhileIdleHidesAtOnceAndRefuses) {
  start_session();
  // A cancel with nothing under way is refused, and the indicator is hidden without the delay.
  EXPECT_EQ(ask("tovalmere.voice.capture.cancel"), "Voice is not ready for that action.");
  EXPECT_EQ(phase(), K::Idle);
  run_hides();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), kIndicatorHideDelayMs), 0);
}

TEST_F(SessionTest, CancelWhileArmedDropsTheRingAndPublishesNothing) {
  start_session();
  // The plan is checked and armed directly instead of through a key, so the session stops in Armed
  // without recording.
  auto plan = check_capture_route(home.path(), "", settings, 0, history() / "vocabulary.md", catalogue);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(prepare_dictation(*session, std::move(*plan)));
  ASSERT_EQ(phase(), K::Armed);
  EXPECT_EQ(ask("tovalmere.voice.capture.cancel"), "null");
  EXPECT_EQ(phase(), K::Idle);
  // The cancel drops the pre-roll ring and the microphone, and publishes no state at all.
  EXPECT_FALSE(session->session.pre_roll);
  EXPECT_FALSE(session->microphone);
  EXPECT_TRUE(states().empty());
}

TEST_F(SessionTest, CancelWhileListeningOrTranscribingEndsCancelled) {
  for (bool transcribing : {false, true}) {
    SCOPED_TRACE(transcribing ? "transcribing" : "listening");
    // TearDown and SetUp are called by hand so that each of the two runs starts from a fresh
    // fixture.
    TearDown();
    SetUp();
    // The fixture's recorded calls, cues, sleeps, threads and emitted events are also cleared by
    // hand, so each run's checks see only that run.
    calls.clear();
    cues.clear();
    slept.clear();
    threads.clear();
    app.emitted.clear();
    // The fake transcription blocks until it is aborted, so the escape arrives while a
    // transcription is still running.
    if (transcribing) transcribe::reset_fake_transcribe({.run_blocks_until_abort = true});
    start_session();
    keys = {down(settings.push_to_talk)};
    pump();
    speak();
    ASSERT_TRUE(pump_until([&] { return !cues.empty(); }));
    if (transcribing) {
      keys = {up(settings.push_to_talk)};
      pump();
      ASSERT_EQ(phase(), K::Transcribing);
      // Wait until the fake has actually blocked once; otherwise the escape could arrive before
      // transcription begins.
      ASSERT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    }
    keys = {escape()};
    pump();
    // Right after the escape the phase is Finished, not Idle; finish then pumps until the session
    // is Idle and quiet.
    EXPECT_EQ(phase(), K::Finished);
    EXPECT_EQ(last_state(), "cancelled");
    finish();
    EXPECT_EQ(stored_outcome(), "cancelled -");
    // Only the freeze was called: a cancelled dictation delivers nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"freeze"}));
    expect_hidden_after_two_seconds();
  }
}

// A second cancel finds the session finished: it is refused and the first request stays.
TEST_F(SessionTest, CancelOfAFinishedSessionIsRefused) {
  start_session();
  ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
  ASSERT_EQ(ask("tovalmere.voice.capture.cancel"), "null");
  EXPECT_EQ(session->session.phase, SessionPhase::finished(CaptureOutcome::Cancelled, FailureKind::None));
  // The second cancel is refused and does not change the phase, so the stored outcome is still the
  // first cancel's.
  EXPECT_EQ(ask("tovalmere.voice.capture.cancel"), "Voice is not ready for that action.");
  EXPECT_EQ(session->session.phase, SessionPhase::finished(CaptureOutcome::Cancelled, FailureKind::None));
  // A finished session that has not yet reached Idle also refuses a new start.
  EXPECT_EQ(ask("tovalmere.voice.capture.start", page_start()), "Voice is already recording.");
  finish();
  EXPECT_EQ(last_state(), "cancelled");
  EXPECT_EQ(stored_outcome(), "cancelled -");
  expect_hidden_after_two_seconds();
}

// ---- page-started captures ---------------------------------------------------------------

TEST_F(SessionTest, PageStartRefusals) {
  // The refusals follow the order of the checks: destination first, then mode, then language, then
  // the transcription route, each reported by itself.
  start_session();
  struct Case {
    Json payload;
    std::string want;
  };
  std::vector<Case> cases = {
      {Json{{"target", "frontmost"}}, "Voice cannot use that destination."},
      {Json{{"target", "tovalmere-composer"}, {"language", "automatic"}}, "Voice is missing mode."},
      {Json{{"target", "tovalmere-composer"}, {"mode", "after-recording"}}, "Voice is missing language."},
      {Json{{"target", "tovalmere-composer"}, {"mode", "after-recording"}, {"language", "automatic"}},
       "Voice is missing its transcription route."},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("tovalmere.voice.capture.start", c.payload), c.want) << c.payload.dump();
  // A stop with nothing recording is refused, and the phase stays Idle.
  EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "Voice is not recording.");
  EXPECT_EQ(phase(), K::Idle);
}

struct ComposerCase {
  const char* name;
  // When no answer is given, the test advances the fake clock by kPendingDeliveryMs and lets a
  // pump give up on the page.
  std::optional<std::string> answer;  // none: the page never answers
  std::string state, stored;
};

TEST_F(SessionTest, ComposerDeliveryAcknowledgedRefusedOrNeverAnswered) {
  std::vector<ComposerCase> cases = {
      {"acknowledged", "inserted", "inserted", "inserted -"},
      {"refused", "refused", "saved-insertion", "saved insertion"},
      {"never answered", std::nullopt, "saved-insertion", "saved insertion"},
  };
  // The three cases run in turn on one session, so each one also starts from the outcome of the
  // previous one.
  start_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
    EXPECT_EQ(phase(), K::Listening);
    EXPECT_EQ(session->indicator.delivery_target, "tovalmere-composer");
    speak();
    ASSERT_TRUE(pump_until([&] { return session->session.sample_count >= 1600; }));
    // A second page start during recording is refused and leaves the running capture alone.
    EXPECT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "Voice is already recording.");
    ASSERT_EQ(ask("tovalmere.voice.capture.stop"), "null");
    // delivery_pending turns true once the composer-pending event has gone out; the page's answer
    // is awaited from that point.
    ASSERT_TRUE(pump_until([&] { return session->session.delivery_pending; }));
    auto pending = events_of("composer-pending");
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.back().at("finalText"), "hello world");
    EXPECT_EQ(pending.back().at("deliveryTarget"), "tovalmere-composer");
    std::string id = pending.back().at("sessionId");
    // The event's sessionId is the indicator's current id, which is the id the acknowledgement has
    // to echo.
    EXPECT_EQ(id, current_session_id(session->indicator));
    EXPECT_EQ(calls, (std::vector<std::string>{"pasteboard hello world"}));  // copied before the event
    EXPECT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "Voice is already recording.");
    if (c.answer) {
      EXPECT_EQ(ask("tovalmere.voice.capture.acknowledge-delivery", Json{{"sessionId", id}, {"result", *c.answer}}),
                "null");
    } else {
      // The clock is only moved to the limit and one pass is run; with no answer, that pass saves
      // the text.
      now_ms += kPendingDeliveryMs;
      pump();
    }
    EXPECT_EQ(phase(), K::Idle);
    EXPECT_EQ(last_state(), c.state);
    EXPECT_EQ(stored_outcome(), c.stored);
    // The same id sent after the session ended is refused, whatever the result it carries.
    EXPECT_EQ(ask("tovalmere.voice.capture.acknowledge-delivery", Json{{"sessionId", id}, {"result", "inserted"}}),
              "That Voice delivery is no longer pending.");
    expect_hidden_after_two_seconds();
  }
}

TEST_F(SessionTest, AStopBeforeTheWorkerReportedStillDelivers) {
  start_session();
  ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
  // The stop arrives before any pump, so the session moves straight to Transcribing without ever
  // reaching Listening, and the text is still delivered.
  ASSERT_EQ(ask("tovalmere.voice.capture.stop"), "null");  // no pass has read the start report yet
  EXPECT_EQ(phase(), K::Transcribing);
  EXPECT_EQ(last_state(), "transcribing");
  ASSERT_TRUE(pump_until([&] { return session->session.delivery_pending; }));
  std::string id = events_of("composer-pending").back().at("sessionId");
  EXPECT_EQ(ask("tovalmere.voice.capture.acknowledge-delivery", Json{{"sessionId", id}, {"result", "inserted"}}),
            "null");
  EXPECT_EQ(stored_outcome(), "inserted -");
}

TEST_F(SessionTest, CancelWhileTheComposerAnswerIsAwaitedIsRefused) {
  start_session();
  ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
  ASSERT_EQ(ask("tovalmere.voice.capture.stop"), "null");
  ASSERT_TRUE(pump_until([&] { return session->session.delivery_pending; }));
  // While the page's answer is awaited the session is Delivering, and a cancel is refused without
  // clearing the pending delivery.
  EXPECT_EQ(ask("tovalmere.voice.capture.cancel"), "Voice is not ready for that action.");
  EXPECT_EQ(phase(), K::Delivering);
  EXPECT_TRUE(session->session.delivery_pending);
}

// The page's text could not be put on the clipboard before the hand-over:
// the capture ends interrupted, and the session is free again.
TEST_F(SessionTest, AComposerHandOverThatCannotCopyEndsInterrupted) {
  // The clipboard copy must succeed before the composer-pending event is sent. When it fails the
  // capture ends interrupted and no event goes out.
  pasteboard_ok = false;
  start_session();
  ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
  ASSERT_EQ(ask("tovalmere.voice.capture.stop"), "null");
  ASSERT_TRUE(pump_until([&] { return phase() == K::Idle; }));
  EXPECT_EQ(last_state(), "interrupted");
  EXPECT_TRUE(events_of("composer-pending").empty());
  expect_hidden_after_two_seconds();
  pasteboard_ok = true;
  // Once the clipboard works again a page start is accepted, so the failure left no capture
  // behind.
  EXPECT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
}

// ---- the listener, the microphone and streamed text --------------------------------------

TEST_F(SessionTest, ALostListenerIsToldOnceAndARecordingGoesOn) {
  start_session();
  keys = {down(settings.toggle_dictation)};
  pump();
  ASSERT_EQ(phase(), K::Listening);
  // The desk now reports the listener as lost; the recording that is already running goes on.
  lost = true;
  pump();
  EXPECT_EQ(current_dictation_notice(), std::string(kKeyboardLost));
  EXPECT_EQ(phase(), K::Listening);
  size_t notices = events_of("dictation-notice").size();
  // Restarting the listener now fails as well; the two pumps below show that the notice is not
  // posted a second time.
  listener = SessionDesk::Listener::Failed;
  pump();
  pump();
  EXPECT_EQ(events_of("dictation-notice").size(), notices);  // once until the key step runs again
  EXPECT_EQ(phase(), K::Listening);
  listener = SessionDesk::Listener::Listening;
  // With the listener back, the next toggle press stops the recording that ran the whole time.
  keys = {down(settings.toggle_dictation)};
  pump();
  finish();
  EXPECT_EQ(last_state(), "inserted-and-copied");
}

TEST_F(SessionTest, AFailingMicrophoneInterruptsTheCapture) {
  start_session();
  keys = {down(settings.push_to_talk)};
  pump();
  speak();
  ASSERT_TRUE(pump_until([&] { return session->session.sample_count >= 1600; }));
  // The worker has written the samples (an interrupt before any would fail the capture instead).
  ASSERT_TRUE(pump_until([&] {
    std::error_code ec;
    auto id = session->session.capture_id;
    // Wait until the capture's asset on disk holds more than 44 bytes and its size could be read
    // without error.
    return id && std::filesystem::file_size(capture_asset_path(history(), *id), ec) > 44 && !ec;
  }));
  // An error from the audio device while Listening ends the capture interrupted, keeping what was
  // already written.
  ASSERT_TRUE(audio->raise_error("the device went away"));
  ASSERT_TRUE(pump_until([&] { return phase() != K::Listening; }));
  EXPECT_EQ(current_dictation_notice(),
            "The microphone or dictation window could not be opened. Check your microphone, then try again.");
  EXPECT_EQ(last_state(), "interrupted");
  finish();
  EXPECT_EQ(stored_outcome(), "interrupted capture");
  expect_hidden_after_two_seconds();
}

// Four commits and a tentative text: the composer's panel shows the last three lines.
TEST_F(SessionTest, StreamedTextKeepsTheLastThreeLines) {
  // Each feed commits the whole text so far, and the last one adds the tentative "E". The final
  // text is given separately, as final_committed.
  transcribe::reset_fake_transcribe({.feeds = {{.committed = "A "}, {.committed = "A B "}, {.committed = "A B C "},
                                               {.committed = "A B C D ", .tentative = "E"}},
                                     .final_committed = "A B C D E"});
  start_session([](VoiceSettings& s) { s.mode = CaptureMode::WhileSpeaking; });
  ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start({{"mode", "while-speaking"}})), "null");
  for (int i = 0; i < 4; ++i) {
    speak();
    // Each speak waits for the fake's feed counter to rise, so every commit is taken in before the
    // next audio arrives.
    int64_t feeds = transcribe::fake_transcribe_counters().feeds;
    ASSERT_TRUE(pump_until([&] { return transcribe::fake_transcribe_counters().feeds > feeds; }));
  }
  ASSERT_TRUE(pump_until([&] {
    return !session->session.transcript.empty() && !session->session.transcript.back().committed;
  }));
  auto& lines = session->session.transcript;
  // Four commits and a tentative line make five lines in all; only the last three are kept, and
  // the tentative one comes last.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].committed, true);
  EXPECT_EQ(lines[2], (TranscriptLine{"E", false}));
  now_ms += kIndicatorThrottleMs;  // the next refresh may publish
  pump();
  auto body = events_of("indicator").back();
  ASSERT_EQ(body.at("transcript").size(), 3u) << body.dump();
  EXPECT_EQ(body.at("transcript")[2].at("kind"), "tentative");
  ASSERT_EQ(ask("tovalmere.voice.capture.stop"), "null");
  // In while-speaking mode a stop publishes "finishing", where an after-recording stop publishes
  // "transcribing".
  EXPECT_EQ(last_state(), "finishing");
  ASSERT_TRUE(pump_until([&] { return session->session.delivery_pending; }));
  // The delivered text is the final commit, not the last streamed line.
  EXPECT_EQ(events_of("composer-pending").back().at("finalText"), "A B C D E");
}

// ---- the desk's own wiring ---------------------------------------------------------------------

// A field that takes the paste: its caret moves past the pasted words.
class TypingPoster final : public platform::KeyPoster {
 public:
  // Wraps a FakeKeyPoster so that posted() still records every key, and moves the field's caret as
  // a real paste would.
  TypingPoster(std::shared_ptr<platform::FakeKeyPoster> inner, std::shared_ptr<platform::FakeAxElement> field)
      : inner_(std::move(inner)), field_(std::move(field)) {}
  std::expected<void, platform::KeyPostError> post_paste_key(bool key_down) override {
    // The caret was at 5 and "hello world" is 11 characters, so a paste moves the selection to 16
    // with length 0. Only the key down moves it; the key up is only forwarded.
    if (key_down) field_->set(platform::kAxSelectedTextRange, platform::AxTextRange{5 + 11, 0});
    return inner_->post_paste_key(key_down);
  }

 private:
  std::shared_ptr<platform::FakeKeyPoster> inner_;
  std::shared_ptr<platform::FakeAxElement> field_;
};

// The keys come from the key tap through the keyboard listener, the target is
// frozen and the text pasted through the accessibility, clipboard and key
// poster layers: only the platform is faked.
TEST_F(SessionTest, PushToTalkThroughTheListenerIntoTheFocusedField) {
  auto o = session_options();
  auto tap = std::make_shared<platform::FakeKeyTap>();
  // The inner poster is built with the same tap that delivers the test's key events.
  auto poster = std::make_shared<platform::FakeKeyPoster>(tap.get());
  auto ax = std::make_shared<platform::FakeAccessibility>();
  ax->frontmost = 4242;
  auto field = ax->focus_text_field(4242, {5, 0});
  o.services.key_tap = tap;
  o.services.key_poster = std::make_shared<TypingPoster>(poster, field);
  o.services.accessibility = ax;
  o.services.pasteboard = std::make_shared<platform::FakePasteboard>();
  o.services.permissions = std::make_shared<platform::FakePermissions>();
  // Only speech is faked in the live part; the desk keeps its real listener, target freeze and
  // delivery.
  o.build_live_part = voice_live_part([this](LiveSession& l) { use_fake_speech(l); });
  start(std::move(o));
  // The settings page is written before write_ready, with the catalogue's model and a Control
  // chord for push-to-talk, under the page's current revision.
  auto page = history() / "settings.md";
  auto current = read_voice_settings(page, default_voice_settings("local", pinned_model_id()));
  ASSERT_TRUE(current);
  VoiceSettings next = current->settings;
  next.model = catalogue.id;
  ShortcutChord chord{0, "D"};
  chord.add(ShortcutModifier::Control);
  next.push_to_talk = ShortcutBinding::of(chord);
  ASSERT_TRUE(save_voice_settings(page, next, current->revision));
  write_ready(4712);
  finish_voice_start();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->listener.listening());

  using platform::KeyEventType;
  // A modifier change carrying the control flag, then a key down with it still held. The phase
  // must be Listening after the pump, so these events match the binding saved above.
  ASSERT_TRUE(tap->deliver({.type = KeyEventType::FlagsChanged, .flags = platform::kKeyFlagControl, .key_code = 59}));
  ASSERT_TRUE(tap->deliver({.type = KeyEventType::KeyDown, .flags = platform::kKeyFlagControl, .key_code = 2}));
  pump();
  ASSERT_EQ(phase(), K::Listening);
  // The real freeze recorded a target for the frontmost application.
  EXPECT_EQ(session->target_id != 0, true);
  speak();
  ASSERT_TRUE(pump_until([&] { return session->session.start_cue_played; }));
  ASSERT_TRUE(tap->deliver({.type = KeyEventType::KeyUp, .flags = platform::kKeyFlagControl, .key_code = 2}));
  pump();
  EXPECT_NE(phase(), K::Listening);
  finish();
  // The paste key went down once and up once; the wrapper moved the caret on the down.
  EXPECT_EQ(poster->posted(), (std::vector<bool>{true, false}));
  EXPECT_EQ(stored_outcome(), "inserted-and-copied -");
  EXPECT_EQ(last_state(), "inserted-and-copied");
}

// The working bindings' chords are taken from other applications whenever
// they are installed: at the listener's start, after a captured chord is
// saved, after a restore and after a settings update.
TEST_F(SessionTest, TheWorkingChordsAreTakenFromOtherApplications) {
  auto o = session_options();
  auto tap = std::make_shared<platform::FakeKeyTap>();
  o.services.key_tap = tap;
  o.services.permissions = std::make_shared<platform::FakePermissions>();
  // This live part sets only the session pointer, the catalogue and microphone authorization, and
  // leaves the desk as it is.
  o.build_live_part = voice_live_part([this](LiveSession& l) {
    session = &l;
    l.catalogue = &catalogue;
    l.microphone_authorization = [] { return MicrophoneAuthorization::Granted; };
  });
  start(std::move(o));
  write_ready(4712);
  finish_voice_start();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->listener.listening());

  using platform::TakenChord;
  const uint64_t mod = platform::kKeyFlagCommand, shift = platform::kKeyFlagShift, alt = platform::kKeyFlagAlt,
                 control = platform::kKeyFlagControl;
  const TakenChord mod_shift_k{40, mod | shift}, mod_alt_k{40, mod | alt};
  // The first entry belongs to push-to-talk and the second to toggle dictation, as the capture
  // below shows by replacing only the second.
  EXPECT_EQ(tap->taken(), (std::vector<TakenChord>{mod_shift_k, mod_alt_k}));

  // A captured chord, once saved.
  ASSERT_EQ(ask("tovalmere.voice.shortcut.capture", Json{{"action", "toggle-dictation"}}), "null");
  // The running capture takes this key down, and the pump saves it as the toggle binding's chord.
  ASSERT_TRUE(tap->deliver({.type = platform::KeyEventType::KeyDown, .flags = mod | control, .key_code = 38}));
  pump();
  ASSERT_EQ(ask_value("tovalmere.voice.settings.read")["voiceShortcuts"]["toggle-dictation"]["chord"],
            "Mod+Control+J");
  EXPECT_EQ(tap->taken(), (std::vector<TakenChord>{mod_shift_k, {38, mod | control}}));

  // A restore.
  auto revision = [&] { return ask_value("tovalmere.voice.settings.read")["revision"].get<std::string>(); };
  ASSERT_EQ(ask("tovalmere.voice.shortcut.restore", Json{{"expectedRevision", revision()}, {"action", "toggle-dictation"}}),
            "null");
  // Restoring toggle dictation puts its starting chord back in second place.
  EXPECT_EQ(tap->taken(), (std::vector<TakenChord>{mod_shift_k, mod_alt_k}));

  // A settings update: a disabled binding takes nothing, and a key no
  // keyboard key makes cannot be taken.
  ASSERT_EQ(ask("tovalmere.voice.settings.update",
                Json{{"expectedRevision", revision()},
                     {"voiceShortcuts",
                      {{"push-to-talk", {{"type", "chord"}, {"chord", "Control+F5"}}},
                       {"toggle-dictation", {{"type", "disabled"}}}}}}),
            "null");
  // The disabled toggle binding takes nothing, so only push-to-talk's new chord is left.
  EXPECT_EQ(tap->taken(), (std::vector<TakenChord>{{96, control}}));
  // The update is accepted even though the chord cannot be taken, and afterwards the tap holds
  // nothing.
  ASSERT_EQ(ask("tovalmere.voice.settings.update",
                Json{{"expectedRevision", revision()},
                     {"voiceShortcuts", {{"push-to-talk", {{"type", "chord"}, {"chord", "Control+HELLO"}}}}}}),
            "null");
  EXPECT_EQ(tap->taken(), std::vector<TakenChord>{});
  // An update that leaves the shortcuts alone asks the tap for nothing.
  const size_t asked = tap->take_requests().size();
  ASSERT_EQ(ask("tovalmere.voice.settings.update", Json{{"expectedRevision", revision()}, {"sounds", false}}), "null");
  EXPECT_EQ(tap->take_requests().size(), asked);
}

}  // namespace
}  // namespace tov::voice::test
