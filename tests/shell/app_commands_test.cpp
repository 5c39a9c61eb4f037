// The app's commands: which names the dispatcher takes, how arguments are
// read, and the window command's answers.
#include "shell/app_commands.h"
#include "shell/app_updates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "shell/shell_fakes.h"
#include "voice/runtime/voice_bridge.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

// taken says whether the dispatcher accepted the name; reply is set only when the name was taken
// and an answer came within ten seconds.
struct Dispatched {
  bool taken = false;
  std::optional<CommandReply> reply;
};

// Dispatches and waits for the answer, which the update command gives from a
// worker thread.
Dispatched dispatch(test::FakeApp& app, ShellWebview* webview, const std::string& command, Json args) {
  // The promise is shared with the reply callback, so it stays alive if the callback runs on a
  // worker thread after this function has given up waiting.
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto answered = answer->get_future();
  CommandCall call{command, std::move(args), webview, &app, [answer](CommandReply r) { answer->set_value(std::move(r)); }};
  Dispatched d;
  d.taken = dispatch_app_command(call);
  // A name that is not taken is not waited for, and an answer later than ten seconds leaves reply
  // empty.
  if (d.taken && answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready) d.reply = answered.get();
  return d;
}

// Reduces a dispatch to one string: the error text, or a marker for a resolved or an unanswered
// call, so tests can compare rejections with EXPECT_EQ.
std::string rejection(const Dispatched& d) {
  if (!d.reply) return "(no reply)";
  return d.reply->ok ? "(resolved)" : d.reply->error;
}

class AppCommands : public ::testing::Test {
 protected:
  AppCommands() {
    window.page = "http://127.0.0.1:4712/notes";
    app.state().manage(std::make_shared<UpdateState>());
  }
  test::FakeApp app;
  test::FakeWebview window;
};

TEST_F(AppCommands, OnlyTheFiveNamesAreTaken) {
  for (const char* name : {"tovalmere_voice", "tovalmere_window", "tovalmere_model_hub", "tovalmere_startup_event",
                           "tovalmere_update"})
    EXPECT_TRUE(dispatch(app, &window, name, Json::object()).taken) << name;
  // Matching is exact: a different case, a trailing space, extra letters, the bare prefix and the
  // empty name are all refused.
  for (const char* name : {"Tovalmere_voice", "tovalmere_voice ", "tovalmere_voices", "tovalmere_", "plugin:app|name", ""})
    EXPECT_FALSE(dispatch(app, &window, name, Json::object()).taken) << name;
}

TEST_F(AppCommands, CallsFromNoWebviewAreRejected) {
  for (const char* name : {"tovalmere_voice", "tovalmere_window", "tovalmere_model_hub", "tovalmere_startup_event"}) {
    auto d = dispatch(app, nullptr, name, Json{{"command", "x"}, {"payload", nullptr}});
    EXPECT_TRUE(d.taken);
    EXPECT_EQ(rejection(d), not_from_webview_error(name)) << name;
  }
  // Without a webview the update command still gives a failed reply, but not the no-updates
  // refusal.
  auto update = dispatch(app, nullptr, "tovalmere_update", Json{{"action", "check"}});
  EXPECT_TRUE(update.reply && !update.reply->ok);
  EXPECT_NE(rejection(update), "This build does not receive application updates.");
}

TEST_F(AppCommands, ArgumentsAreReadInOrderAndNamed) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Each case shows which argument fails first; voice reads command before payload, so a missing
  // command is reported even when payload is missing too.
  std::vector<Case> cases = {
      {"tovalmere_voice", Json::object(), missing_argument_error("tovalmere_voice", "command")},
      {"tovalmere_voice", Json{{"command", 5}}, argument_type_error("tovalmere_voice", "command", "text")},
      {"tovalmere_voice", Json{{"command", "tovalmere.voice.state"}}, missing_argument_error("tovalmere_voice", "payload")},
      {"tovalmere_window", Json{{"scale", 1}}, missing_argument_error("tovalmere_window", "command")},
      {"tovalmere_window", Json{{"command", "tovalmere.window.zoom"}, {"scale", "1.5"}},
       argument_type_error("tovalmere_window", "scale", "a number")},
      {"tovalmere_model_hub", Json{{"provider", 7}}, argument_type_error("tovalmere_model_hub", "provider", "text")},
      // The time is read before the origin: a text time is the error, not the missing origin.
      {"tovalmere_startup_event", Json{{"name", "first-html-byte"}, {"observedAtUnixMs", "soon"}},
       argument_type_error("tovalmere_startup_event", "observedAtUnixMs", "a number")},
      {"tovalmere_startup_event", Json{{"name", "first-html-byte"}, {"observedAtUnixMs", 1.0}},
       missing_argument_error("tovalmere_startup_event", "observedOrigin")},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(dispatch(app, &window, c.command, c.args)), c.error) << c.args;
  // The update command names its own argument.
  for (Json args : {Json::object(), Json{{"action", 1}}}) {
    auto e = rejection(dispatch(app, &window, "tovalmere_update", args));
    EXPECT_NE(e.find("`action`"), std::string::npos) << e;
    EXPECT_NE(e, "This build does not receive application updates.");
  }
}

TEST_F(AppCommands, VoiceWithNullPayloadReachesTheBridge) {
  Json seen = "unset";
  // The handler replies at once so the dispatch's wait ends, and it is cleared right after so
  // later tests do not reach it.
  voice::set_voice_job_handler([&](voice::VoiceJob job) {
    seen = job.payload;
    (void)job.reply.try_send(voice::VoiceReply::of_value(Json{{"ok", true}}));
  });
  auto d = dispatch(app, &window, "tovalmere_voice", Json{{"command", "tovalmere.voice.state"}, {"payload", nullptr}});
  voice::set_voice_job_handler(nullptr);
  ASSERT_TRUE(d.reply && d.reply->ok);
  // A null payload is passed through to the bridge as null rather than refused as missing.
  EXPECT_TRUE(seen.is_null());
  EXPECT_EQ(d.reply->value, (Json{{"ok", true}}));
}

TEST_F(AppCommands, UpdateIsRefusedWhateverTheAction) {
  for (const char* action : {"check", "download", "install", ""})
    EXPECT_EQ(rejection(dispatch(app, &window, "tovalmere_update", Json{{"action", action}})),
              "This build does not receive application updates.");
  // Without its state the command does not get that far.
  test::FakeApp bare;
  EXPECT_NE(rejection(dispatch(bare, &window, "tovalmere_update", Json{{"action", "check"}})),
            "This build does not receive application updates.");
}

TEST(ScaleText, FewestDigitsNoExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // Each value is printed with the fewest digits that give it back and never in exponent form:
  // 1e21 comes out as 22 digits, 1e-7 as 0.0000001, and 0.1 as just 0.1.
  std::vector<Case> cases = {{3, "3"},       {0.5, "0.5"},   {2.01, "2.01"}, {0.7499, "0.7499"},
                             {1e21, "1000000000000000000000"}, {-1, "-1"}, {0.1, "0.1"}, {1e-7, "0.0000001"}};
  for (const auto& c : cases) EXPECT_EQ(scale_text(c.v), c.text);
}

// A spec for a window labelled main on the loopback page, for tests that build windows through the
// fake app.
WindowSpec payload_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.url = "http://127.0.0.1:4712/";
  return spec;
}

class WindowRequest : public ::testing::Test {
 protected:
  // Every request gets a 50 ms limit, which keeps the chrome tests that never get an answer short.
  CommandReply ask(const std::string& command, std::optional<double> scale = std::nullopt) {
    return handle_window_request(app, window, command, scale, 50ms);
  }
  test::FakeApp app;
  test::FakeWebview window;
};

TEST_F(WindowRequest, OnlyPayloadPagesAreServedWhateverTheRequest) {
  struct Case {
    std::optional<std::string> page;
    std::string origin;
  };
  // The error names the page's origin: the orbel page's origin prints as null, and a window with
  // no page prints an empty origin.
  std::vector<Case> cases = {{"orbel://localhost/index.html", "null"},
                             {"http://127.0.0.1:4728/", "http://127.0.0.1:4728"},
                             {"http://localhost:4712/", "http://localhost:4712"},
                             {std::nullopt, ""}};
  for (const auto& c : cases) {
    window.page = c.page;
    for (const char* command : {"tovalmere.window.zoom", "tovalmere.window.chrome", "tovalmere.window.resize"}) {
      auto r = ask(command, 1.0);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.origin + " is not a page this window serves") << command;
    }
  }
  // No refused request may have set the window's zoom.
  EXPECT_FALSE(window.zoom);
}

TEST_F(WindowRequest, ZoomBounds) {
  window.page = "http://127.0.0.1:4719/x";
  struct Case {
    std::optional<double> scale;
    std::string error;  // empty: accepted
  };
  // Scales from 0.75 to 2.0 inclusive are accepted; 0.7499 and 2.01, just outside, are refused,
  // with the number printed as scale_text prints it.
  std::vector<Case> cases = {
      {0.75, ""},
      {2.0, ""},
      {1.25, ""},
      {2.01, "2.01 is not a size this window can be"},
      {0.7499, "0.7499 is not a size this window can be"},
      {3.0, "3 is not a size this window can be"},
      {std::nullopt, "the zoom was asked for without a size"},
      {std::numeric_limits<double>::infinity(), "inf is not a size this window can be"},
  };
  for (const auto& c : cases) {
    // Cleared each round so that a refused case can show it set nothing.
    window.zoom.reset();
    auto r = ask("tovalmere.window.zoom", c.scale);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.value.is_null());
      EXPECT_EQ(window.zoom, c.scale);
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_FALSE(window.zoom);
    }
  }
  // NaN is refused as well, though its message text is not checked.
  auto nan = ask("tovalmere.window.zoom", std::nan(""));
  EXPECT_FALSE(nan.ok);
  EXPECT_FALSE(window.zoom);
}

TEST_F(WindowRequest, DragAndUnknownRequests) {
  window.page = "http://127.0.0.1:4712/";
  // Drag needs no scale, and each accepted drag adds one to the window's count.
  auto r = ask("tovalmere.window.drag");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(window.drags, 1);
  // The window's drag error is passed back unchanged as the reply's error.
  window.drag_error = "there is no pointer to drag the window with";
  r = ask("tovalmere.window.drag");
  EXPECT_EQ(r.error, "there is no pointer to drag the window with");
  // On a served page resize is not a known request, and names are matched with their case, as Zoom
  // shows.
  r = ask("tovalmere.window.resize");
  EXPECT_EQ(r.error, "tovalmere.window.resize is not a question this window answers");
  r = ask("tovalmere.window.Zoom", 1.0);
  EXPECT_EQ(r.error, "tovalmere.window.Zoom is not a question this window answers");
}

TEST_F(WindowRequest, ChromeIsMeasuredOnTheMainThread) {
  auto& w = *app.build_window(payload_window()).value();
  auto& fake = static_cast<test::FakeWebview&>(w);
  // WindowChrome{78, 28, 14} is expected back as inset 78, band 28 and axis 14.
  fake.chrome = WindowChrome{78, 28, 14};
  auto r = handle_window_request(app, w, "tovalmere.window.chrome", std::nullopt, 50ms);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, (Json{{"axis", 14.0}, {"band", 28.0}, {"inset", 78.0}}));
}

TEST_F(WindowRequest, ChromeIsZeroWhenTheMainThreadCannotAnswer) {
  auto& w = *app.build_window(payload_window()).value();
  static_cast<test::FakeWebview&>(w).chrome = WindowChrome{78, 28, 14};
  // A chrome measurement that does not come back within the 50 ms limit is answered with all
  // zeros.
  Json zeros{{"axis", 0.0}, {"band", 0.0}, {"inset", 0.0}};
  // Asked from another thread while the loop takes no more tasks.
  app.main.accepting = false;
  auto r = std::async(std::launch::async, [&] { return handle_window_request(app, w, "tovalmere.window.chrome", {}, 50ms); }).get();
  EXPECT_EQ(r.value, zeros);
  // Handed over, but the loop never gets to it in time.
  app.main.accepting = true;
  r = std::async(std::launch::async, [&] { return handle_window_request(app, w, "tovalmere.window.chrome", {}, 50ms); }).get();
  EXPECT_EQ(r.value, zeros);
  // Running the queued task after its caller has already returned must not fail.
  app.main.run_pending();  // the late measurement finds nobody waiting
}

}  // namespace
}  // namespace tov
