// Indicator bodies, panel placement, the page-load resend and delayed hides.
#include <gtest/gtest.h>

#include "base/json.h"
#include "voice/runtime/indicator_fixture.h"

namespace tov::voice {
namespace {

using test::IndicatorRig;

// `value()` throws when `json_dump` gives nothing, so a body that cannot be dumped fails the test
// rather than comparing as empty.
std::string dump(const Json& j) { return json_dump(j).value(); }

// Fixed numbers make the bodies comparable byte for byte. A level of 250 shows as 0.25, and
// further down a level of 1400 shows as 1.0.
IndicatorSnapshot snapshot_in(IndicatorState state) {
  IndicatorSnapshot s;
  s.started_at_monotonic_ms = 4000;
  s.elapsed_ms = 1500;
  s.level = 250;
  s.state = state;
  return s;
}

// Only `state` changes between cases. The rig's default part gives delivery target "external",
// mode "after-recording" and zero notch sizes. A session counter of 1 gives "voice-session-1".
TEST(IndicatorBody, EveryStateByteForByte) {
  struct Case {
    IndicatorState state;
    const char* body;
  };
  const Case cases[] = {
#define BODY(S)                                                                                                 \
  "{\"capWarning\":null,\"deliveryTarget\":\"external\",\"elapsedMs\":1500,\"finalText\":null,\"level\":0.25," \
  "\"mode\":\"after-recording\",\"notchHeight\":0.0,\"notchWidth\":0.0,\"sessionId\":\"voice-session-1\","     \
  "\"startedAtMonotonicMs\":4000,\"state\":\"" S "\",\"transcript\":[],\"type\":\"indicator\"}"
      {IndicatorState::Starting, BODY("starting")},
      {IndicatorState::Listening, BODY("listening")},
      {IndicatorState::Transcribing, BODY("transcribing")},
      {IndicatorState::Finishing, BODY("finishing")},
      {IndicatorState::InsertedAndCopied, BODY("inserted-and-copied")},
      {IndicatorState::Inserted, BODY("inserted")},
      {IndicatorState::Copied, BODY("copied")},
      {IndicatorState::SavedTranscription, BODY("saved-transcription")},
      {IndicatorState::SavedInsertion, BODY("saved-insertion")},
      {IndicatorState::SavedClipboard, BODY("saved-clipboard")},
      {IndicatorState::Cancelled, BODY("cancelled")},
      {IndicatorState::Interrupted, BODY("interrupted")},
      {IndicatorState::Failed, BODY("failed")},
#undef BODY
  };
  // Each case uses a fresh rig, so `sent` holds exactly this one publish.
  for (const auto& c : cases) {
    IndicatorRig rig;
    rig.part.session_counter = 1;
    ASSERT_TRUE(publish_indicator_state(rig.part, snapshot_in(c.state)));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(dump(rig.sent[0]), c.body);
    // The cell holds the same body the pages got.
    EXPECT_EQ(dump(read_shared_voice_state(*rig.part.state)), c.body);
  }
}

// With a composer target, lines get ids "voice-line-N" by their index. A true flag gives kind
// "committed" and false gives "tentative", and the quote inside a line is escaped. The notice
// becomes `capWarning`. The placement {200, 37} appears as notchWidth 200.0 and notchHeight 37.0.
// A default snapshot gives elapsedMs 0 and a null start.
TEST(IndicatorBody, ComposerTranscriptNoticeAndLimit) {
  IndicatorRig rig;
  rig.part.delivery_target = "tovalmere-composer";
  rig.part.capture_mode = CaptureMode::WhileSpeaking;
  rig.part.session_counter = 7;
  IndicatorSnapshot s;
  s.lines = {{"one", true}, {"two", true}, {"thr\"ee", false}};
  s.level = 1400;
  s.capture_limit_reached = true;
  s.notice = "Text could not be copied.";
  s.state = IndicatorState::Inserted;
  EXPECT_EQ(dump(indicator_body(rig.part, s, PanelPlacement{200, 37})),
            "{\"capWarning\":\"Text could not be copied.\",\"deliveryTarget\":\"tovalmere-composer\","
            "\"elapsedMs\":0,\"finalText\":null,\"level\":1.0,\"mode\":\"while-speaking\",\"notchHeight\":37.0,"
            "\"notchWidth\":200.0,\"sessionId\":\"voice-session-7\",\"startedAtMonotonicMs\":null,"
            "\"state\":\"inserted\",\"transcript\":[{\"id\":\"voice-line-0\",\"kind\":\"committed\",\"text\":\"one\"},"
            "{\"id\":\"voice-line-1\",\"kind\":\"committed\",\"text\":\"two\"},"
            "{\"id\":\"voice-line-2\",\"kind\":\"tentative\",\"text\":\"thr\\\"ee\"}],\"type\":\"indicator\"}");
  // With no notice, a reached capture limit supplies its own warning instead.
  s.notice.reset();
  EXPECT_EQ(indicator_body(rig.part, s, {}).at("capWarning"), "Capture limit reached.");
  // Text for another application never shows in the panel.
  rig.part.delivery_target = "external";
  EXPECT_EQ(indicator_body(rig.part, s, {}).at("transcript"), Json::array());
}

// The panel is 160 high and sits at the top, centred on the screen under the pointer. For example,
// (1920 − 180) / 2 = 870, and on the second screen 1920 + (1280 − 180) / 2 = 2470. A pointer on a
// screen's right or bottom edge counts as outside, and the first listed screen is used. A size or
// position already within half a point makes no call. A negative inset is reported as 0.
TEST(IndicatorPlacement, Table) {
  using platform::Rect;
  using platform::ScreenInfo;
  struct Case {
    const char* name;
    std::vector<ScreenInfo> screens;
    std::pair<double, double> pointer;
    Rect before;
    double width, notch, inset, x, y;
    std::vector<std::string> calls;
  };
  ScreenInfo plain{{0, 0, 1920, 1080}};
  ScreenInfo notched{{0, 0, 1512, 982}, 37, Rect{0, 0, 656, 37}, Rect{856, 0, 656, 37}};
  ScreenInfo second{{1920, 0, 1280, 1024}};
  const Case cases[] = {
      {"plain", {plain}, {10, 10}, {0, 0, 100, 100}, 180, 0, 0, 870, 0, {"size 180 160", "move 870 0"}},
      {"notch", {notched}, {10, 10}, {0, 0, 180, 160}, 416, 200, 37, 548, 0, {"size 416 160", "move 548 0"}},
      {"second screen", {plain, second}, {2000, 5}, {870, 0, 180, 160}, 180, 0, 0, 2470, 0, {"move 2470 0"}},
      {"right edge is outside", {plain}, {1920, 5}, {870, 0, 180, 160}, 180, 0, 0, 870, 0, {}},
      {"bottom edge is outside, first screen", {second, plain}, {100, 1080}, {0, 0, 180, 160}, 180, 0, 0, 2470, 0,
       {"move 2470 0"}},
      {"within half a point", {plain}, {5, 5}, {870.4, 0.4, 180.4, 160}, 180.4, 0, 0, 870.4, 0.4, {}},
      {"negative inset", {ScreenInfo{{0, 0, 1000, 800}, -3}}, {1, 1}, {410, 0, 180, 160}, 180, 0, 0, 410, 0, {}},
  };
  // `calls` records only the size and move calls actually made, so an empty list means the panel
  // was left alone.
  for (const auto& c : cases) {
    IndicatorRig rig;
    rig.screens.list = c.screens;
    rig.screens.pointer = c.pointer;
    rig.panel->current = c.before;
    auto p = place_indicator_panel(rig.part);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->notch_width, c.notch) << c.name;
    EXPECT_EQ(p->top_inset, c.inset) << c.name;
    EXPECT_EQ(rig.panel->current.width, c.width) << c.name;
    EXPECT_EQ(rig.panel->current.x, c.x) << c.name;
    EXPECT_EQ(rig.panel->current.y, c.y) << c.name;
    EXPECT_EQ(rig.panel->calls, c.calls) << c.name;
  }
}

// Without a screen, the publish fails with no message, yet the publish generation still advances
// to 1, nothing is emitted, and the cell stays null. A panel error passes its message through.
TEST(IndicatorPlacement, FailuresSendNothingButCountThePublish) {
  IndicatorRig none;
  none.screens.list.clear();
  EXPECT_EQ(publish_indicator_state(none.part, snapshot_in(IndicatorState::Listening)).error(), std::nullopt);
  EXPECT_EQ(none.part.publish_generation->load(), 1u);
  EXPECT_TRUE(none.sent.empty());
  EXPECT_TRUE(read_shared_voice_state(*none.part.state).is_null());

  IndicatorRig gone;
  gone.panel->error = "the window is closed";
  EXPECT_EQ(publish_indicator_state(gone.part, snapshot_in(IndicatorState::Listening)).error(),
            std::optional<std::string>("the window is closed"));

  IndicatorRig elsewhere;
  // Placement asked for from a thread other than the rig's main thread gives no result.
  std::thread([&] {
    EXPECT_FALSE(place_indicator_panel(elsewhere.part));
  }).join();
}

// The first show numbers the session 1 and makes the panel visible. A counter already at
// UINT64_MAX is not advanced and is used as it stands. A refused emit makes the show report false,
// but the cell still holds the new body.
TEST(IndicatorShow, NumbersSessionsAndRefusedEmitKeepsTheCell) {
  IndicatorRig rig;
  ASSERT_TRUE(show_indicator(rig.part, snapshot_in(IndicatorState::Starting)));
  EXPECT_TRUE(rig.panel->visible);
  EXPECT_EQ(rig.sent.back().at("sessionId"), "voice-session-1");
  rig.part.session_counter = UINT64_MAX;
  rig.emit_ok = false;
  EXPECT_FALSE(show_indicator(rig.part, snapshot_in(IndicatorState::Listening)));
  EXPECT_EQ(rig.part.session_counter, UINT64_MAX);
  EXPECT_EQ(read_shared_voice_state(*rig.part.state).at("sessionId"), "voice-session-18446744073709551615");
}

// A started load, or a finished load with an empty cell, sends nothing. Only a finished load
// resends the stored body.
TEST(IndicatorPageLoad, ResendsTheLatestBodyOnFinishedLoadsOnly) {
  SharedVoiceState cell;
  std::vector<Json> sent;
  VoiceEventSink emit = [&](const Json& b) {
    sent.push_back(b);
    return true;
  };
  handle_indicator_page_load(cell, emit, PageLoadEvent::Finished);
  EXPECT_TRUE(sent.empty());
  store_shared_voice_state(cell, Json{{"type", "indicator"}, {"state", "listening"}});
  handle_indicator_page_load(cell, emit, PageLoadEvent::Started);
  EXPECT_TRUE(sent.empty());
  handle_indicator_page_load(cell, emit, PageLoadEvent::Finished);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("state"), "listening");
}

// The hide sleeps `kIndicatorHideDelayMs`, which is 2000 ms here, and then hides the panel. A show
// made before the hide threads run keeps the panel visible.
TEST(IndicatorHide, HidesAfterTheDelayUnlessANewerPublishCame) {
  IndicatorRig rig;
  ASSERT_TRUE(show_indicator(rig.part, snapshot_in(IndicatorState::Failed)));
  spawn_delayed_window_message(rig.part, kIndicatorHideDelayMs);
  rig.run_hides();
  EXPECT_EQ(rig.slept, std::vector<uint64_t>{2000});
  EXPECT_FALSE(rig.panel->visible);

  ASSERT_TRUE(show_indicator(rig.part, snapshot_in(IndicatorState::Failed)));
  spawn_delayed_window_message(rig.part, kIndicatorHideDelayMs);
  ASSERT_TRUE(show_indicator(rig.part, snapshot_in(IndicatorState::Starting)));
  rig.run_hides();
  EXPECT_TRUE(rig.panel->visible);

  // A publish between the thread's check and the main thread's turn still wins.
  spawn_delayed_window_message(rig.part, 0);
  // Only the first thread runs, so its hide is posted but not yet handled. The remaining threads
  // are dropped.
  rig.threads.front()();
  rig.threads.clear();
  ASSERT_TRUE(publish_indicator_state(rig.part, snapshot_in(IndicatorState::Listening)));
  rig.main.run_pending();
  EXPECT_TRUE(rig.panel->visible);
}

// A null `start_thread` makes the part start a real thread, and the no-op sleep lets a delay of 0
// post the hide at once.
TEST(IndicatorHide, WorksOnARealThread) {
  IndicatorRig rig;
  rig.part.start_thread = nullptr;
  rig.part.clocks.sleep_ms = [](uint64_t) {};
  ASSERT_TRUE(show_indicator(rig.part, snapshot_in(IndicatorState::Cancelled)));
  spawn_delayed_window_message(rig.part, 0);
  // The detached thread posts the hide; wait for the post, not for time.
  while (rig.main.queued() == 0) std::this_thread::yield();
  rig.main.run_pending();
  EXPECT_FALSE(rig.panel->visible);
}

}  // namespace
}  // namespace tov::voice
