// The dictation session's rarer endings through the runtime's requests and
// pump passes, on the platform fakes, a real capture worker and the fake
// speech library: a microphone the session cannot keep up with, a worker
// that cannot take more audio, a worker that ended on its own before the
// stop, a recording whose document went away, and what the frozen target
// makes of secure input and of a paste the field shows late.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fakes/fake_accessibility.h"
#include "platform/fakes/fake_key_poster.h"
#include "platform/fakes/fake_key_tap.h"
#include "platform/fakes/fake_pasteboard.h"
#include "platform/fakes/fake_permissions.h"
#include "voice/history/runtime_time.h"
#include "voice/runtime/session_fixture.h"

namespace tov::voice::test {
namespace {

using K = SessionPhase::Kind;

class SessionPathsTest : public SessionFixture {
 protected:
  // A new home and runtime for the next case of a table.
  void fresh() {
    TearDown();
    SetUp();
    slept.clear();
    threads.clear();
    app.emitted.clear();
    calls.clear();
    cues.clear();
    last_capture.clear();
  }

  // Small batches straight from the microphone, without a pass between them.
  void deliver_batches(size_t count, size_t samples = 160) {
    ASSERT_TRUE(audio->wait_for(platform::FakeAudioInput::StreamState::Playing));
    std::vector<int16_t> batch(samples, 4000);
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(audio->deliver_i16(batch));
  }

  // Passes until the worker has put some audio into the WAV file.
  void wait_for_written_audio() {
    ASSERT_TRUE(pump_until([&] {
      std::error_code ec;
      auto id = session->session.capture_id;
      return id && std::filesystem::file_size(capture_asset_path(history(), *id), ec) > 44 && !ec;
    }));
  }

  std::string capture_trace_text() {
    auto path = capture_trace_path();
    return path && std::filesystem::exists(*path) ? tov::test::read_text(*path) : std::string();
  }
  std::string delivery_trace_text() {
    auto path = delivery_trace_path();
    return path && std::filesystem::exists(*path) ? tov::test::read_text(*path) : std::string();
  }

  // "kind: message" of every notice the pages heard.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& b : events_of("dictation-notice"))
      out.push_back(b.at("kind").get<std::string>() + ": " + b.at("message").get<std::string>());
    return out;
  }
  bool heard_notice(std::string_view text) const {
    for (const auto& n : notices())
      if (n.ends_with(text)) return true;
    return false;
  }
};

// ---- the sample channel ----------------------------------------------------------------

// More than 64 batches between two drains: the pass aborts the capture
// without a word, a page's stop says why; either way the recording so far is
// kept as interrupted.
TEST_F(SessionPathsTest, AMicrophoneTheSessionCannotKeepUpWithEndsTheCapture) {
  for (bool page_stop : {false, true}) {
    SCOPED_TRACE(page_stop ? "a page's stop drains" : "a pass drains");
    fresh();
    start_session();
    ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start()), "null");
    speak();
    wait_for_written_audio();
    deliver_batches(kSampleChannelCapacity + 1);
    if (page_stop) {
      EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "Voice could not keep up with the microphone.");
    } else {
      pump();
      EXPECT_FALSE(heard_notice("Voice could not keep up with the microphone."));
    }
    EXPECT_EQ(session->session.phase, SessionPhase::finished(CaptureOutcome::Interrupted, FailureKind::Capture));
    EXPECT_EQ(last_state(), "interrupted");
    EXPECT_FALSE(session->microphone) << "the microphone stops with the capture";
    EXPECT_NE(capture_trace_text().find("aborted: Voice could not keep up with the microphone.\n"), std::string::npos)
        << capture_trace_text();
    finish();
    EXPECT_EQ(stored_outcome(), "interrupted capture");
    EXPECT_EQ(last_state(), "interrupted");
    expect_hidden_after_two_seconds();
    EXPECT_TRUE(events_of("composer-pending").empty());
  }
}

// While armed, an overflow is forgotten: the ring keeps the latest 350 ms and
// the capture starts.
TEST_F(SessionPathsTest, AnOverflowWhileArmedIsForgotten) {
  start_session();
  auto plan = check_capture_route(home.path(), "", settings, 0, history() / "vocabulary.md", catalogue);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(prepare_dictation(*session, std::move(*plan)));
  ASSERT_EQ(phase(), K::Armed);
  deliver_batches(kSampleChannelCapacity + 10);
  ASSERT_TRUE(start_capture_worker(*session));
  EXPECT_EQ(phase(), K::Listening);
  EXPECT_EQ(session->session.sample_count, kPreRollSamples) << "the ring's latest samples are the pre-roll";
  EXPECT_FALSE(session->overflow->load());
  EXPECT_EQ(capture_trace_text().find("could not keep up"), std::string::npos);
  note_capture();
  ASSERT_TRUE(stop_recording(*session));
  finish();
  EXPECT_EQ(stored_outcome(), "inserted-and-copied -");
}

// ---- the worker's input channel ----------------------------------------------------------

// A worker held up in its speech stream stops taking audio; once 1,024
// batches wait for it, the next one cannot be queued and the capture ends.
TEST_F(SessionPathsTest, AWorkerThatTakesNoMoreAudioEndsTheCapture) {
  for (bool page_stop : {false, true}) {
    SCOPED_TRACE(page_stop ? "a page's stop queues" : "a pass queues");
    fresh();
    transcribe::reset_fake_transcribe({.feeds = {{.block_until_abort = true}}});
    start_session([](VoiceSettings& s) { s.mode = CaptureMode::WhileSpeaking; });
    ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start({{"mode", "while-speaking"}})), "null");
    speak();
    pump();
    // The worker holds that batch and takes no more.
    ASSERT_TRUE(transcribe::wait_fake_transcribe_blocked(1)) << "the worker never reached its speech stream";
    for (size_t round = 0; round < kCaptureInputCapacity / kSampleChannelCapacity; ++round) {
      deliver_batches(kSampleChannelCapacity);
      pump();
      ASSERT_EQ(phase(), K::Listening) << "round " << round;
    }
    deliver_batches(1);
    if (page_stop) {
      EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "Voice could not save microphone audio safely.");
    } else {
      pump();
      EXPECT_FALSE(heard_notice("Voice could not save microphone audio safely."));
    }
    EXPECT_EQ(session->session.phase, SessionPhase::finished(CaptureOutcome::Interrupted, FailureKind::Capture));
    EXPECT_EQ(last_state(), "interrupted");
    EXPECT_NE(capture_trace_text().find("aborted: Voice could not save microphone audio safely.\n"),
              std::string::npos)
        << capture_trace_text();
    finish();
    EXPECT_EQ(stored_outcome(), "interrupted capture");
    expect_hidden_after_two_seconds();
  }
}

// ---- a worker that ended on its own --------------------------------------------------------

// The live stream failed, so the worker finished the recording by itself; a
// stop that comes before a pass has read that finds nobody to stop.
TEST_F(SessionPathsTest, AStopAfterTheWorkerEndedOnItsOwn) {
  for (bool page : {true, false}) {
    SCOPED_TRACE(page ? "a page's stop" : "a push-to-talk release");
    fresh();
    transcribe::reset_fake_transcribe({.feeds = {{.status = 8}}});
    start_session([](VoiceSettings& s) { s.mode = CaptureMode::WhileSpeaking; });
    if (page) {
      ASSERT_EQ(ask_noting("tovalmere.voice.capture.start", page_start({{"mode", "while-speaking"}})), "null");
    } else {
      keys = {down(settings.push_to_talk)};
      pump();
      ASSERT_EQ(phase(), K::Listening);
    }
    speak();
    // Only the samples move; the worker's events wait for the stop.
    ASSERT_TRUE(tov::test::wait_until([&] {
      (void)drain_capture_events(*session);
      return session->session.sample_count >= 1600;
    }));
    ASSERT_TRUE(tov::test::wait_until([&] { return session->worker->inputs.is_disconnected(); }));
    if (page) {
      EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "Voice could not stop safely.");
      EXPECT_EQ(session->session.phase, SessionPhase::finished(CaptureOutcome::Interrupted, FailureKind::Capture));
      EXPECT_EQ(last_state(), "interrupted");
    } else {
      keys = {up(settings.push_to_talk)};
      pump();
      EXPECT_EQ(current_dictation_notice(), "Voice could not stop safely.");
      EXPECT_TRUE(heard_notice("error: Voice could not stop safely."));
    }
    auto s = states();
    auto finishing = std::find(s.begin(), s.end(), "finishing");
    ASSERT_NE(finishing, s.end());
    ASSERT_NE(finishing + 1, s.end());
    EXPECT_EQ(finishing[1], "interrupted") << "the stop showed finishing, then interrupted";
    finish();
    // The worker's own ending is the recording's.
    EXPECT_EQ(last_state(), "saved-transcription");
    EXPECT_EQ(stored_outcome(), "saved transcription");
    expect_hidden_after_two_seconds();
  }
}

// The capture document went away while recording: the worker cannot finish
// it and ends without one; the session ends interrupted and says so.
TEST_F(SessionPathsTest, AWorkerThatEndsWithoutADocument) {
  start_session();
  keys = {down(settings.push_to_talk)};
  pump();
  ASSERT_EQ(phase(), K::Listening);
  speak();
  wait_for_written_audio();
  ASSERT_TRUE(std::filesystem::remove(capture_document_path(history(), last_capture)));
  keys = {up(settings.push_to_talk)};
  pump();
  ASSERT_TRUE(pump_until([&] { return phase() == K::Idle; }));
  EXPECT_FALSE(session->worker);
  EXPECT_FALSE(session->microphone);
  EXPECT_EQ(current_dictation_notice(), "That recording could not be saved.");
  EXPECT_TRUE(heard_notice("error: That recording could not be saved."));
  EXPECT_NE(capture_trace_text().find("aborted: That recording could not be saved.\n"), std::string::npos)
      << capture_trace_text();
  EXPECT_EQ(last_state(), "interrupted");
  EXPECT_FALSE(std::filesystem::exists(capture_document_path(history(), last_capture)));
  EXPECT_EQ(calls, (std::vector<std::string>{"freeze"})) << "nothing delivered";
  expect_hidden_after_two_seconds();
  // The next press starts again.
  keys = {down(settings.push_to_talk)};
  pump();
  EXPECT_EQ(phase(), K::Listening);
}

// ---- page start refusals -------------------------------------------------------------------

// A page's route always names a provider and a model: an empty one is not
// valid text, so the start never gets as far as an empty route.
TEST_F(SessionPathsTest, APageStartCannotEmptyTheRoute) {
  start_session();
  struct Case {
    Json extra;
    std::string want;
  };
  std::vector<Case> cases = {
      {Json{{"model", ""}}, "Voice text is not valid."},
      {Json{{"provider", ""}}, "Voice text is not valid."},
      {Json{{"model", nullptr}}, "Voice text is not valid."},
      {Json{{"route", {{"kind", "local"}, {"modelId", ""}}}}, "Voice text is not valid."},
      {Json{{"route", {{"kind", "remote"}, {"modelId", "m"}, {"providerId", ""}}}}, "Voice text is not valid."},
      {Json{{"route", {{"kind", "elsewhere"}, {"modelId", "m"}}}}, "Choose a Voice route."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask("tovalmere.voice.capture.start", page_start(c.extra)), c.want) << c.extra.dump();
  EXPECT_EQ(phase(), K::Idle);
}

// ---- the frozen target -------------------------------------------------------------------------

// A field that takes the paste once `applies_after` confirmation checks have
// looked (0: never): its caret moves past the pasted words.
struct DeskFixture {
  std::shared_ptr<platform::FakeKeyTap> tap = std::make_shared<platform::FakeKeyTap>();
  std::shared_ptr<platform::FakeKeyPoster> poster = std::make_shared<platform::FakeKeyPoster>(tap.get());
  std::shared_ptr<platform::FakeAccessibility> ax = std::make_shared<platform::FakeAccessibility>();
  std::shared_ptr<platform::FakePasteboard> board = std::make_shared<platform::FakePasteboard>();
  std::shared_ptr<platform::FakeAxElement> field;
  bool secure_input = false;
  int applies_after = 1;
  int checks = 0;  // confirmation waits after the paste keystroke

  void on_sleep(uint64_t ms) {
    if (ms != kPasteCheckIntervalMs || poster->posted().empty()) return;
    ++checks;
    if (field && checks == applies_after) field->set(platform::kAxSelectedTextRange, platform::AxTextRange{5 + 11, 0});
  }
};

class SessionDeskTest : public SessionPathsTest {
 protected:
  // A fresh runtime and desk for each case; the desk outlives the runtime.
  DeskFixture& new_desk() {
    fresh();
    desk_ = std::make_unique<DeskFixture>();
    return *desk_;
  }

  // A runtime whose desk is the real one over the platform fakes.
  void start_with_desk(DeskFixture& desk) {
    auto o = session_options();
    o.services.key_tap = desk.tap;
    o.services.key_poster = desk.poster;
    o.services.accessibility = desk.ax;
    o.services.pasteboard = desk.board;
    o.services.permissions = std::make_shared<platform::FakePermissions>();
    o.clocks.sleep_ms = [this, &desk](uint64_t ms) {
      slept.push_back(ms);
      desk.on_sleep(ms);
    };
    o.build_live_part = voice_live_part([this, &desk](LiveSession& l) {
      use_fake_speech(l);
      l.delivery_services.secure_input = [&desk] { return desk.secure_input; };
    });
    ASSERT_NO_FATAL_FAILURE(start_session_with(std::move(o), [](VoiceSettings& next) {
      ShortcutChord chord{0, "D"};
      chord.add(ShortcutModifier::Control);
      next.push_to_talk = ShortcutBinding::of(chord);
    }));
    ASSERT_TRUE(session->listener.listening());
  }

  // Control+D goes down and the recording starts.
  void press(DeskFixture& desk) {
    using platform::KeyEventType;
    const uint64_t control = platform::kKeyFlagControl;
    ASSERT_TRUE(desk.tap->deliver({.type = KeyEventType::FlagsChanged, .flags = control, .key_code = 59}));
    ASSERT_TRUE(desk.tap->deliver({.type = KeyEventType::KeyDown, .flags = control, .key_code = 2}));
    pump();
    ASSERT_EQ(phase(), K::Listening);
  }
  // One batch is spoken, Control+D comes up, and the text is delivered.
  void speak_and_release(DeskFixture& desk) {
    speak();
    ASSERT_TRUE(pump_until([&] { return session->session.start_cue_played; }));
    ASSERT_TRUE(desk.tap->deliver(
        {.type = platform::KeyEventType::KeyUp, .flags = platform::kKeyFlagControl, .key_code = 2}));
    pump();
    finish();
  }

  std::unique_ptr<DeskFixture> desk_;
};

// Secure input on: our own window gets no paste fallback, nor does an
// application without a usable field; the text is only copied.
TEST_F(SessionDeskTest, SecureInputFreezesNoTarget) {
  struct Case {
    const char* name;
    bool own_app;
    const char* freeze_line;  // none: no line of its own
  };
  const Case cases[] = {
      {"our own window is frontmost", true, "voice-delivery freeze=secure-input\n"},
      {"another application without a field", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeskFixture& desk = new_desk();
    desk.secure_input = true;
    if (c.own_app) {
      desk.ax->frontmost = static_cast<int32_t>(getpid());
    } else {
      desk.ax->frontmost = 4242;
      desk.field = desk.ax->focus_text_field(4242, {5, 0});
      desk.field->fail(platform::kAxSelectedTextRange, platform::AxStatus::AttributeUnsupported);
    }
    ASSERT_NO_FATAL_FAILURE(start_with_desk(desk));
    ASSERT_NO_FATAL_FAILURE(press(desk));
    std::string freeze_trace = delivery_trace_text();
    EXPECT_EQ(session->target_id, 0u) << "nothing frozen";
    EXPECT_EQ(session->session.indicator_display, std::optional<std::string>("main"));
    if (c.freeze_line) {
      EXPECT_NE(freeze_trace.find(c.freeze_line), std::string::npos) << freeze_trace;
    }
    EXPECT_EQ(freeze_trace.find("freeze=app-paste-fallback"), std::string::npos) << freeze_trace;
    EXPECT_EQ(freeze_trace.find("freeze=ready"), std::string::npos) << freeze_trace;
    ASSERT_NO_FATAL_FAILURE(speak_and_release(desk));
    EXPECT_TRUE(desk.poster->posted().empty()) << "no keystroke";
    EXPECT_EQ(desk.board->text(), std::optional<std::string>("hello world"));
    EXPECT_EQ(last_state(), "copied");
    EXPECT_EQ(stored_outcome(), "copied insertion");
    expect_hidden_after_two_seconds();
  }
}

// The field shows the paste only at a later check: the paste still counts
// as inserted; a field that never shows it is given up after 15 checks.
TEST_F(SessionDeskTest, APasteConfirmedOnALaterCheck) {
  struct Case {
    int applies_after;
    int checks;
    const char* state;
    const char* stored;
    const char* checked_line;  // none: the trace's 128 lines are used up before it
  };
  const Case cases[] = {
      {2, 2, "inserted-and-copied", "inserted-and-copied -", "focus_same=true selection_changed=true"},
      {15, 15, "inserted-and-copied", "inserted-and-copied -", nullptr},
      {0, 15, "copied", "copied insertion", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.applies_after);
    DeskFixture& desk = new_desk();
    desk.applies_after = c.applies_after;
    desk.ax->frontmost = 4242;
    desk.field = desk.ax->focus_text_field(4242, {5, 0});
    ASSERT_NO_FATAL_FAILURE(start_with_desk(desk));
    ASSERT_NO_FATAL_FAILURE(press(desk));
    ASSERT_NO_FATAL_FAILURE(speak_and_release(desk));
    EXPECT_EQ(desk.poster->posted(), (std::vector<bool>{true, false}));
    EXPECT_EQ(desk.checks, c.checks);
    if (c.checked_line) {
      EXPECT_NE(delivery_trace_text().find(std::string("voice-delivery paste=checked ") + c.checked_line + "\n"),
                std::string::npos)
          << delivery_trace_text();
    }
    EXPECT_EQ(last_state(), c.state);
    EXPECT_EQ(stored_outcome(), c.stored);
    expect_hidden_after_two_seconds();
  }
}

}  // namespace
}  // namespace tov::voice::test
