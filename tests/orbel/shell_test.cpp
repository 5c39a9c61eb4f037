// The window shell with real webviews: command admission by window label and
// page, the page bridge's routing, events, the shell's own scheme and commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "context/context.h"
#include "context/page_bridge.h"
#include "shell/page_assets.h"
#include "orbel/internal.h"
#include "orbel/orbel.h"
#include "orbel/page_core.h"
#include "orbel/panel.h"
#include "support/desktop_harness.h"
#include "voice/history/history_io.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

// Builds a WAV file of the given sample count whose samples are all zero, at two bytes per sample.
// For example, 8000 samples give 16000 bytes of silence after the header, which the media tests
// expect to play for 0.5 seconds.
std::string silent_wav(uint64_t samples) {
  auto header = voice::wav_header(samples);
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(samples * 2, '\0');
}

// Each test gets one app with the updater plugin and a tovalmere-voice scheme that serves two
// silent sounds. The app also has a dispatcher that records and echoes every tovalmere_ command,
// and a handler that records each window whose web process ended and reloads it. calls, loads and
// ended are shared between these callbacks and the test bodies.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      static test::VirtualDisplay* display = new test::VirtualDisplay();
      REQUIRE_DISPLAY(display->ok(), "no display could be opened");
      setenv("DISPLAY", display->name().c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    // ASSERT_TRUE in SetUp stops the test before the build if the embedded assets yield no
    // context.
    auto context = generated_context(embedded_page_assets());
    ASSERT_TRUE(context);
    orbel::Builder b;
    b.plugins.push_back("updater");
    // The handler throws on /throw so that a test can see the shell contain the exception. Any
    // path other than the two sounds gets a 404, which the media test relies on for gone.wav.
    b.uri_schemes["tovalmere-voice"] = [](const SchemeRequest& r) {
      if (r.path == "/throw") throw std::runtime_error("the handler broke");
      // Half a second and a quarter of a second of sound.
      for (auto [path, samples] : {std::pair{"/half.wav", 8000}, {"/quarter.wav", 4000}})
        if (r.path == path)
          return SchemeResponse{200, "OK", {{"content-type", "audio/wav"}, {"access-control-allow-origin", "*"}},
                                silent_wav(samples)};
      return SchemeResponse{404, "Not Found", {}, ""};
    };
    // The throw check comes before recording, so the failing call never enters calls. Commands
    // without the tovalmere_ prefix return false and are left to the shell's own plugin handlers.
    // Every other command is recorded before its echo reply, so calls holds exactly the commands
    // that reached the dispatcher, in order.
    b.dispatcher = [this](CommandCall& call) {
      if (call.command == "tovalmere_window" && call.args.value("command", "") == "throw")
        throw std::runtime_error("the dispatcher broke");
      if (call.command.rfind("tovalmere_", 0) != 0) return false;
      calls.push_back(Json{{"command", call.command}, {"args", call.args}});
      call.reply(CommandReply::resolve(Json{{"command", call.command}, {"args", call.args}}));
      return true;
    };
    // The reload is requested from inside the handler, so the process-end test can wait for both
    // the record and the next finished load of the same window.
    b.web_process_ended = [this](AppShell&, ShellWebview& w, WebProcessEnd why) {
      ended.emplace_back(w.window_label(), why);
      (void)w.reload();
    };
    auto built = orbel::build(std::move(b), std::move(*context));
    ASSERT_TRUE(built) << built.error();
    // The app is owned by the fixture, and its windows end when it is reset or when the fixture is
    // destroyed.
    app = std::move(*built);
  }

  // Builds a window and waits until its first page has loaded.
  ShellWebview* open(const std::string& label, std::vector<std::string> scripts = {page_bridge_script()},
                     const std::string& url = "orbel://localhost/index.html") {
    WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.url = url;
    spec.width = 400;
    spec.height = 300;
    spec.init_scripts = std::move(scripts);
    // Loads are counted per label, so open waits for this window's own finished load even when
    // another window is loading at the same time.
    spec.on_page_load = [this, label](ShellWebview&, const std::string&, PageLoadEvent e) {
      if (e == PageLoadEvent::Finished) ++loads[label];
    };
    // before is read before build_window, so a load that finishes during the build is still
    // counted as new.
    int before = loads[label];
    auto w = app->build_window(spec);
    EXPECT_TRUE(w) << w.error();
    // run_until spins the app's loop until the predicate holds or the timeout passes, and returns
    // whether the predicate held.
    EXPECT_TRUE(app->run_until([&] { return loads[label] > before; }, 20s));
    // Returns null when the build failed; the EXPECT above has already reported why.
    return w ? *w : nullptr;
  }

  Json page(const std::string& label, const std::string& body) {
    // The body runs as the body of an async function in the window's page, so it must return its
    // value. A failed call records a test failure and yields a null Json.
    auto r = app->call_page_function(label, body, 20s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  // {ok, value} or {ok:false, error} of one page call.
  Json call(const std::string& label, const std::string& expression) {
    // Wraps the expression so that a rejected promise becomes {ok:false, error} rather than a
    // failed page call. An Error becomes "Error: " plus its message, and any other rejection value
    // passes as is. This is why the ACL refusals below compare as bare strings.
    return page(label, "try { return { ok: true, value: await (" + expression +
                           ") }; } catch (e) { return { ok: false, error: e instanceof Error ? 'Error: ' + e.message : e }; }");
  }

  std::unique_ptr<orbel::App> app;
  // Every command the dispatcher accepted, as {command, args}, in order.
  std::vector<Json> calls;
  // Finished page loads per window label, read by open and by tests that wait for a reload.
  std::map<std::string, int> loads;
  // The windows whose web process ended, in order; each was reloaded.
  std::vector<std::pair<std::string, WebProcessEnd>> ended;
};

// ok and refused build the two shapes that call returns, for direct comparison.
Json ok(Json v) { return Json{{"ok", true}, {"value", std::move(v)}}; }
Json refused(const std::string& e) { return Json{{"ok", false}, {"error", e}}; }

TEST_F(Shell, AdmissionFollowsTheWindowLabel) {
  // All three windows get the default init script, the page bridge, so only their labels differ.
  for (const char* label : {"main", "model-hub", "tovalmere-voice-indicator"}) open(label);
  const std::string listen = "window.__orbel__.invoke('plugin:event|listen', {event: 'tovalmere-voice-event', handler: 1})";
  const std::string unlisten = "window.__orbel__.invoke('plugin:event|unlisten', {event: 'tovalmere-voice-event', eventId: 1})";
  struct Case {
    std::string expression;
    std::string command;
    // Whether the command is admitted in main, model-hub and the voice indicator window, in that
    // order.
    bool main, hub, indicator;
  };
  std::vector<Case> cases = {
      {"window.__orbel__.invoke('plugin:app|name')", "plugin:app|name", true, false, false},
      {"window.__orbel__.invoke('tovalmere_startup_event', {})", "tovalmere_startup_event", true, false, false},
      {"window.__orbel__.invoke('tovalmere_voice', {})", "tovalmere_voice", true, false, false},
      {"window.__orbel__.invoke('plugin:window|title')", "plugin:window|title", true, false, false},
      {"window.__orbel__.invoke('plugin:event|emit', {event: 'x'})", "plugin:event|emit", true, false, false},
      {listen, "plugin:event|listen", true, false, true},
      {unlisten, "plugin:event|unlisten", true, false, true},
      {"window.__orbel__.invoke('plugin:window|destroy')", "plugin:window|destroy", false, false, false},
      {"window.__orbel__.invoke('plugin:webview|create_webview_window')", "plugin:webview|create_webview_window", false,
       false, false},
  };
  for (const auto& c : cases) {
    // Each expression is tried in all three windows. The refusal text names the command, so a
    // refusal in the wrong window shows which command leaked.
    for (auto [label, admitted] : {std::pair{"main", c.main}, {"model-hub", c.hub}, {"tovalmere-voice-indicator", c.indicator}}) {
      Json r = call(label, c.expression);
      // For admitted calls only ok is checked; the values of plugin commands are not compared.
      if (admitted)
        EXPECT_TRUE(r["ok"].get<bool>()) << label << " " << c.command << ": " << r;
      else
        EXPECT_EQ(r, refused("Command " + c.command + " not allowed by ACL")) << label;
    }
  }
  // Refused calls never reached the dispatcher: only the main window's two did.
  ASSERT_EQ(calls.size(), 2u);
  // tovalmere_startup_event and tovalmere_voice were the only admitted tovalmere_ commands, and
  // only in main. Plugin commands never reach this dispatcher.
  EXPECT_EQ(calls[0]["command"], "tovalmere_startup_event");
  EXPECT_EQ(calls[1]["command"], "tovalmere_voice");
}

TEST_F(Shell, DeeplyNestedCallIsRefusedAndTheShellLives) {
  open("main");
  // Written as text past the core, the way a hostile page could.
  Json r = page("main", R"JS(
    const depth = 60000;
    const text = '{"id":77,"cmd":"tovalmere_voice","args":{"a":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
    return await new Promise((resolve) => {
      window.addEventListener('__orbel_reply__', (e) => {
        const reply = JSON.parse(e.detail);
        if (reply.id === 77) resolve(reply);
      });
      window.dispatchEvent(new CustomEvent('__orbel_call__', { detail: text }));
    });)JS");
  // The reply still carries the page's id 77, even though the arguments could not be read, so the
  // waiting page can match it.
  EXPECT_EQ(r, (Json{{"id", 77}, {"ok", false}, {"error", "the call could not be read: the value nests deeper than 256 levels"}}));
  EXPECT_TRUE(calls.empty());
  // The shell still takes ordinary calls after the refusal.
  EXPECT_EQ(call("main", "window.__orbel__.invoke('tovalmere_voice', {})")["ok"], true);
}

// Every call hears its own answer, also one whose text the shell cannot read.
TEST_F(Shell, EveryCallIsAnsweredUnderItsOwnId) {
  open("main");
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // Lone surrogates, which JSON.stringify writes as escapes, are read as U+FFFD.
  struct Read {
    std::string kind;  // a JavaScript expression
    std::string read;
  };
  // Each row pairs a JavaScript string with what the dispatcher must receive. Lone surrogates at
  // the end, at the start and side by side each become one replacement character. A valid
  // surrogate pair stays one character, as in the fourth and fifth rows. An escaped backslash, as
  // in the last row, is plain text and not a surrogate.
  std::vector<Read> reads = {
      {R"('final\ud800')", "final" + fffd},
      {R"('\udc00x')", fffd + "x"},
      {R"('\udc00\ud800')", fffd + fffd},
      {R"('a\ud800\ud800\udc00')", "a" + fffd + "\xF0\x90\x80\x80"},
      {R"('\ud83d\ude00')", "\xF0\x9F\x98\x80"},
      {R"('\\ud800')", "\\ud800"},
  };
  for (const auto& r : reads) {
    Json payload{{"captureId", "capture-1"}, {"kind", r.read}};
    // A dotted tovalmere.voice name sent through window.zero arrives as tovalmere_voice with
    // {command, payload}, and the kind string is read as described above.
    EXPECT_EQ(call("main", "window.zero.invoke('tovalmere.voice.history.copy', {captureId: 'capture-1', kind: " + r.kind + "})"),
              ok(Json{{"command", "tovalmere_voice"},
                      {"args", Json{{"command", "tovalmere.voice.history.copy"}, {"payload", payload}}}}))
        << r.kind;
  }
  EXPECT_EQ(call("main", R"(window.__orbel__.invoke('tovalmere_voice', {['k\udbff']: 1}))"),
            ok(Json{{"command", "tovalmere_voice"}, {"args", Json{{"k" + fffd, 1}}}}));

  // A number past any double, written by the page through JSON.rawJSON, reaches the promise as a refusal.
  if (page("main", "return typeof JSON.rawJSON;") == "function") {
    // This part runs only where the engine has JSON.rawJSON, the only way invoke can send an
    // out-of-range number. Racing the answer against a 10 second timer turns a call that never
    // answers into 'no answer', so a lost reply fails the comparison instead of hanging the test.
    Json r = page("main", R"JS(
      const answer = window.__orbel__.invoke('tovalmere_voice', {n: JSON.rawJSON('1e999999')})
        .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
      const silence = new Promise((resolve) => setTimeout(() => resolve('no answer'), 10000));
      return await Promise.race([answer, silence]);)JS");
    EXPECT_EQ(r, refused("the call could not be read: the text is not one JSON value"));
  }

  // Texts written past the core, the way a hostile page could; the last holds
  // a surrogate itself, not its escape, which no UTF-8 text can.
  Json heard = page("main", R"JS(
    const texts = {
      901: '{"id":901,"cmd":"tovalmere_voice","args":{}} trailing',
      902: '{"id":902,"cmd":"tovalmere_voice","args":{"n":1e999999}}',
      903: '{"id":903,"cmd":"tovalmere_voice","args":{}}}',
      904: '{"id":904,"cmd":"tovalmere_voice","args":{"k":"\ud800"}} x',
      905: '{"id":905,"cmd":"tovalmere_voice","args":{"k":"\ud800"}}',
    };
    const heard = {};
    window.addEventListener('__orbel_reply__', (e) => {
      const reply = JSON.parse(e.detail);
      if (reply.id in texts) heard[reply.id] = reply;
    });
    for (const id in texts) window.dispatchEvent(new CustomEvent('__orbel_call__', { detail: texts[id] }));
    const start = Date.now();
    await new Promise((resolve) => (function poll() {
      if (Object.keys(heard).length === Object.keys(texts).length || Date.now() - start > 10000) resolve();
      else setTimeout(poll, 10);
    })());
    return heard;)JS");
  // All five texts are refused under their own ids. The reasons are trailing text, a number past
  // any double, an extra closing brace, and a raw surrogate, alone or followed by text. The page
  // polls for up to 10 seconds, so a missing reply shows here as a null entry.
  for (int id : {901, 902, 903, 904, 905})
    EXPECT_EQ(heard[std::to_string(id)],
              (Json{{"id", id}, {"ok", false}, {"error", "the call could not be read: the text is not one JSON value"}}))
        << id;
  // The dispatcher saw one call per reads row plus the key case, and none of the refused texts.
  EXPECT_TRUE(calls.size() == reads.size() + 1) << Json(calls);
  EXPECT_EQ(call("main", "window.__orbel__.invoke('tovalmere_voice', {})")["ok"], true);
}

TEST_F(Shell, ExceptionsStopShortOfGlibAndCallsAreRefused) {
  open("main");
  // Capture starts before the three failures so that all their stderr messages are collected.
  testing::internal::CaptureStderr();
  // The dispatcher throws for this command. The page still gets a refusal naming the command, and
  // the exception does not pass into GLib's loop.
  Json thrown = call("main", "window.__orbel__.invoke('tovalmere_window', {command: 'throw'})");
  // The scheme handler throws on /throw. The fetch's failure is caught in the page, and the
  // returned 'alive' shows the page kept running.
  EXPECT_EQ(page("main", "try { await fetch('tovalmere-voice://localhost/throw'); } catch (e) {} return 'alive';"),
            "alive");
  bool later = false;
  // The throwing task is posted before the flag task, so seeing the flag set shows the loop went
  // on past the exception.
  app->main_thread().post([] { throw std::runtime_error("a task broke"); });
  app->main_thread().post([&] { later = true; });
  ASSERT_TRUE(app->run_until([&] { return later; }, 10s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown, refused("the command tovalmere_window failed"));
  // Each of the three failing places is reported on stderr with its own wording, and find is used
  // because other output may surround it.
  for (const char* line : {"An error in a command was stopped: the dispatcher broke\n",
                           "An error in a URL scheme handler was stopped: the handler broke\n",
                           "An error in a main-thread task was stopped: a task broke\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  // After all three failures the shell still answers an ordinary call.
  EXPECT_EQ(call("main", "window.__orbel__.invoke('tovalmere_voice', {})")["ok"], true);
}

TEST_F(Shell, BridgeRoutesPageRequests) {
  open("main");
  struct Case {
    std::string expression;
    Json call;
  };
  // Builds the call that window.zero.invoke makes for a tovalmere.voice.* name, with the payload
  // nested under args.
  auto voice = [](const char* name, Json payload) {
    return Json{{"command", "tovalmere_voice"}, {"args", Json{{"command", name}, {"payload", payload}}}};
  };
  // The cases trace the bridge's routing. A payload of 0 or none becomes an empty object. A
  // model-hub provider that is not a string becomes null. Window names are sent to
  // tovalmere_window with their fields beside command. A command field in the payload replaces the
  // invoked name. tovalmere.voicex, which only shares a prefix, goes to tovalmere_window and not
  // to tovalmere_voice.
  std::vector<Case> cases = {
      {"window.zero.invoke('tovalmere.voice.state')", voice("tovalmere.voice.state", Json::object())},
      {"window.zero.invoke('tovalmere.voice.state', 0)", voice("tovalmere.voice.state", Json::object())},
      {"window.zero.invoke('tovalmere.voice.settings.save', {a: [1]})",
       voice("tovalmere.voice.settings.save", Json{{"a", {1}}})},
      {"window.zero.invoke('tovalmere.model-hub.open', {provider: 5})",
       Json{{"command", "tovalmere_model_hub"}, {"args", Json{{"provider", nullptr}}}}},
      {"window.zero.invoke('tovalmere.model-hub.open', {provider: 'acme'})",
       Json{{"command", "tovalmere_model_hub"}, {"args", Json{{"provider", "acme"}}}}},
      {"window.zero.invoke('tovalmere.model-hub.open')",
       Json{{"command", "tovalmere_model_hub"}, {"args", Json{{"provider", nullptr}}}}},
      {"window.zero.invoke('tovalmere.window.zoom', {scale: 1.25})",
       Json{{"command", "tovalmere_window"}, {"args", Json{{"command", "tovalmere.window.zoom"}, {"scale", 1.25}}}}},
      {"window.zero.invoke('tovalmere.window.zoom', {command: 'tovalmere.window.chrome'})",
       Json{{"command", "tovalmere_window"}, {"args", Json{{"command", "tovalmere.window.chrome"}}}}},
      {"window.zero.invoke('tovalmere.voicex')",
       Json{{"command", "tovalmere_window"}, {"args", Json{{"command", "tovalmere.voicex"}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("main", c.expression), ok(c.call)) << c.expression;
  // Listening to tovalmere.voice.events, plural, is refused inside the page, with an Error that
  // call prefixes with "Error: ".
  EXPECT_EQ(call("main", "window.zero.listen('tovalmere.voice.events', () => {})"),
            refused("Error: This page cannot listen to that event."));
  // window.zero is frozen, so a page script cannot replace invoke; the expression returns
  // "function" only when both hold.
  EXPECT_EQ(page("main", "return Object.isFrozen(window.zero) && typeof window.zero.invoke;"), "function");
}

// Coordinates far outside any screen still find the nearest monitor.
TEST_F(Shell, MonitorFromPointTakesAnyNumber) {
  open("main");
  // The first two points lie beyond any screen and beyond a 32-bit integer; each must still be
  // answered with a monitor object rather than a refusal.
  for (const char* xy : {"{x: 1e300, y: -1e300}", "{x: -5e9, y: 5e9}", "{x: 10, y: 10}"}) {
    Json r = call("main", std::string("window.__orbel__.invoke('plugin:window|monitor_from_point', ") + xy + ")");
    ASSERT_TRUE(r["ok"].get<bool>()) << xy << " " << r;
    EXPECT_TRUE(r["value"].is_object()) << xy << " " << r;
  }
}

// An app that goes away takes its windows with it: their pages' later events
// must not reach the freed shell.
TEST_F(Shell, WindowsEndWithTheApp) {
  // Both init scripts reload their page 20 ms after every load, so loads and page events keep
  // arriving while the app is torn down.
  open("main", {page_bridge_script(), "setTimeout(() => location.reload(), 20);"});
  open("other", {"setTimeout(() => location.reload(), 20);"});
  // Counts visible GTK toplevels. Hidden ones are not counted, so a window that is only hidden
  // also counts as gone.
  auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    int n = 0;
    for (GList* l = list; l; l = l->next) n += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
    g_list_free(list);
    return n;
  };
  EXPECT_GE(toplevels(), 2);
  // Resetting the app must take its windows down with it. With no app left to run the loop, the
  // default GLib context is pumped by hand for 1.5 seconds, so that queued page events get a
  // chance to reach the freed shell.
  app.reset();
  auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(toplevels(), 0);
}

TEST(WebProcessEnd, WebKitsReasonsInTheShellsWords) {
  const std::vector<std::pair<WebKitWebProcessTerminationReason, WebProcessEnd>> cases = {
      {WEBKIT_WEB_PROCESS_CRASHED, WebProcessEnd::Crashed},
      {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, WebProcessEnd::MemoryLimit},
      {WEBKIT_WEB_PROCESS_TERMINATED_BY_API, WebProcessEnd::Ended},
  };
  // Each WebKit termination reason has its own shell value; an API termination is Ended, not
  // Crashed.
  for (auto [reason, expected] : cases) EXPECT_EQ(orbel::web_process_end_of(reason), expected) << int(reason);
}

// The panel's page runs in a web process of its own: when the main window's
// ends, the main window alone hears why and comes back with its bridge, and
// the panel's page stays as it was; when the panel's ends, the panel's does.
TEST_F(Shell, EachWindowsWebProcessEndsAloneAndItsPageComesBack) {
  open("main");
  const std::string panel = "tovalmere-voice-indicator";
  WindowSpec spec;
  spec.label = panel;
  spec.url = "orbel://localhost/index.html";
  spec.init_scripts = {page_bridge_script()};
  spec.on_page_load = [this, panel](ShellWebview&, const std::string&, PageLoadEvent e) {
    if (e == PageLoadEvent::Finished) ++loads[panel];
  };
  // The panel is built through build_panel_window rather than build_window, which is what gives
  // its page a web process of its own.
  ASSERT_TRUE(orbel::build_panel_window(*app, spec));
  ASSERT_TRUE(app->run_until([&] { return loads[panel] > 0; }, 20s));
  int main_loads = loads["main"], panel_loads = loads[panel];
  using Ends = std::vector<std::pair<std::string, WebProcessEnd>>;
  // Checks that the panel's bridge still answers a listen with an unlisten function.
  auto panel_listens = [&] {
    return call(panel, "window.zero.listen('tovalmere.voice.event', () => {}).then((f) => typeof f)");
  };

  // Terminating through the API reports WebProcessEnd::Ended. The fixture's handler then reloads
  // main, so the wait is for both the record and a new finished load of main.
  webkit_web_view_terminate_web_process(app->impl().find("main")->view());
  ASSERT_TRUE(app->run_until([&] { return !ended.empty() && loads["main"] > main_loads; }, 20s)) << ended.size();
  // The reloaded main page answers a plugin command, which shows that its bridge script was
  // injected again.
  EXPECT_EQ(call("main", "window.__orbel__.invoke('plugin:app|name')"), ok("Tovalmere"));
  EXPECT_EQ(ended, (Ends{{"main", WebProcessEnd::Ended}}));
  // The panel's load count is unchanged, so its page was not reloaded when main's process ended.
  EXPECT_EQ(loads[panel], panel_loads);
  EXPECT_EQ(panel_listens(), ok("function"));

  // The baseline is taken again so that any reload of main during the panel's end would show.
  main_loads = loads["main"];
  webkit_web_view_terminate_web_process(app->impl().find(panel)->view());
  // ended.size() == 2 waits for the panel's own record, added after main's.
  ASSERT_TRUE(app->run_until([&] { return ended.size() == 2 && loads[panel] > panel_loads; }, 20s)) << ended.size();
  EXPECT_EQ(panel_listens(), ok("function"));
  EXPECT_EQ(ended, (Ends{{"main", WebProcessEnd::Ended}, {panel, WebProcessEnd::Ended}}));
  EXPECT_EQ(loads["main"], main_loads);
}

// A load is under way from its start until it commits; the page then held is
// what url() says, and nothing is under way once the load has finished.
TEST_F(Shell, ALoadIsUnderWayUntilItCommits) {
  std::vector<std::string> seen;
  // Each load event is written down with the URL being loaded and the URL held at that moment; "-"
  // stands for none.
  auto note = [&seen](ShellWebview& w, const std::string& url, PageLoadEvent e) {
    seen.push_back(std::string(e == PageLoadEvent::Started ? "started " : "finished ") + url + " loading " +
                   w.loading_url().value_or("-") + " held " + w.url().value_or("-"));
  };
  WindowSpec spec;
  spec.label = "main";
  spec.url = "orbel://localhost/index.html";
  spec.on_page_load = note;
  auto w = app->build_window(spec);
  ASSERT_TRUE(w) << w.error();
  // The first page gives two entries: its start and its finish.
  ASSERT_TRUE(app->run_until([&] { return seen.size() == 2; }, 20s));
  // The same page with a query string. While this load is under way, the held URL is still the
  // first page; once it finishes, nothing is loading and the new URL is held.
  ASSERT_TRUE((*w)->navigate("orbel://localhost/index.html?did-not-open"));
  ASSERT_TRUE(app->run_until([&] { return seen.size() == 4; }, 20s));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "started orbel://localhost/index.html loading orbel://localhost/index.html held -",
                      "finished orbel://localhost/index.html loading - held orbel://localhost/index.html",
                      "started orbel://localhost/index.html?did-not-open loading "
                      "orbel://localhost/index.html?did-not-open held orbel://localhost/index.html",
                      "finished orbel://localhost/index.html?did-not-open loading - held "
                      "orbel://localhost/index.html?did-not-open",
                  }));
}

// A window that closes before the app hears of its process's end is left alone.
TEST_F(Shell, AWindowClosedMeanwhileHearsNothing) {
  open("main");
  open("other");
  auto* main = app->impl().find("main");
  // The window is destroyed right after its process is terminated, before the loop runs, so the
  // end is handled only once the window is gone.
  webkit_web_view_terminate_web_process(main->view());
  gtk_widget_destroy(GTK_WIDGET(main->gtk_window()));
  // The other window keeps the app running; the end is looked at in its turn.
  app->run_until([] { return false; }, 300ms);
  // Any recorded end must belong to another window, and none may name main.
  for (const auto& [label, why] : ended) EXPECT_NE(label, "main");
}

TEST_F(Shell, AnExistingZeroIsLeftAlone) {
  // The page's own script sets window.zero before the bridge script runs. The bridge leaves an
  // existing value in place instead of overwriting it.
  open("main", {"window.zero = 'the page\\'s own';", page_bridge_script()});
  EXPECT_EQ(page("main", "return window.zero;"), "the page's own");
}

TEST_F(Shell, EventsReachListenersUntilTheNextDocument) {
  open("main");
  EXPECT_EQ(page("main",
                 "window.__heard = []; const stop = await window.zero.listen('tovalmere.voice.event', "
                 "(e) => window.__heard.push(e.payload)); window.__stop = stop; return typeof stop;"),
            "function");
  // Only tovalmere-voice-event is mapped to the tovalmere.voice.event listener; another-event is
  // emitted to check that nothing else reaches it.
  app->emit("tovalmere-voice-event", Json{{"type", "state"}});
  app->emit("another-event", Json{{"type", "other"}});
  // Polls the page for up to 10 seconds, because emit does not wait for delivery.
  ASSERT_TRUE(app->run_until([&] { return page("main", "return window.__heard.length;") == 1; }, 10s));
  EXPECT_EQ(page("main", "return window.__heard;"), (Json{Json{{"type", "state"}}}));

  // A new document starts with no listeners, here or in the shell.
  page("main", "location.reload(); return null;");
  ASSERT_TRUE(app->run_until([&] { return loads["main"] >= 2; }, 20s));
  // The new document numbers its callbacks afresh from 1. An event still aimed at the old
  // listener's handler number could therefore land on this unrelated callback if the shell kept
  // the old listener.
  EXPECT_EQ(page("main", "window.__stale = null; return window.__orbel__.transformCallback((e) => { window.__stale = e; });"),
            1);
  app->emit("tovalmere-voice-event", Json{{"type", "after reload"}});
  // After 300 ms the stale callback has not been called: the shell dropped the listener with the
  // old document.
  app->run_until([] { return false; }, 300ms);
  EXPECT_TRUE(page("main", "return window.__stale;").is_null());
}

TEST_F(Shell, ADeliveryAdmittedForOneDocumentIsDroppedInTheNext) {
  open("main");
  EXPECT_EQ(page("main", "window.__heard = []; await window.zero.listen('tovalmere.voice.event', "
                         "(e) => window.__heard.push(e.payload)); return window.__heard.length;"),
            0);
  // The cast relies on the shell's webviews being orbel::WebviewWindow, which exposes the listener
  // list.
  auto* w = static_cast<orbel::WebviewWindow*>(app->webview("main"));
  ASSERT_EQ(w->listeners().size(), 1u);
  // The listener record is copied, so that after the reload the test can write a delivery exactly
  // as the shell wrote it for the first document.
  orbel::WebviewWindow::Listener old = w->listeners()[0];

  // The next document holds a callback under the same number but listens to nothing.
  page("main", "location.reload(); return null;");
  ASSERT_TRUE(app->run_until([&] { return loads["main"] >= 2; }, 20s));
  // The new document's callback carries the same handler number as the old listener.
  EXPECT_EQ(page("main", "window.__stale = []; return window.__orbel__.transformCallback((e) => window.__stale.push(e));"),
            Json(old.handler));
  // The delivery the shell wrote for the first document, arriving late.
  Json late{{"event", old.event}, {"id", old.id}, {"handler", old.handler}, {"document", old.document},
            {"payload", Json{{"text", "dictated words"}}}};
  // untagged carries no document field at all.
  Json untagged{{"event", old.event}, {"id", old.id}, {"handler", old.handler}, {"payload", Json{{"text", "more"}}}};
  // Both deliveries and the flag run as one script, so once __delivered is true both deliveries
  // have been tried.
  w->evaluate(orbel::deliver_event_script(late.dump()) + orbel::deliver_event_script(untagged.dump()) +
              "window.__delivered = true;");
  ASSERT_TRUE(app->run_until([&] { return page("main", "return window.__delivered === true;") == true; }, 10s));
  // Neither delivery reached the new callback: not the one tagged with the old document, and not
  // the one without any document tag.
  EXPECT_EQ(page("main", "return window.__stale;"), Json::array());
}

TEST_F(Shell, OwnSchemeServesTheEmbeddedFiles) {
  open("main");
  // Files are served with a content type and their embedded text.
  EXPECT_EQ(page("main", "const r = await fetch('/startup-colours.css'); return [r.status, r.headers.get('content-type'), (await r.text()).includes('--startup-bg: #ffffff')];"),
            (Json{200, "text/css; charset=utf-8", true}));
  // An unknown path gets a 404.
  EXPECT_EQ(page("main", "const r = await fetch('/no-such-file.js'); return r.status;"), 404);
  EXPECT_EQ(page("main", "return [location.origin, document.title, !!document.getElementById('waiting')];"),
            (Json{"orbel://localhost", "Tovalmere", true}));
  // window.webkit is undefined in the page.
  EXPECT_EQ(page("main", "return window.webkit === undefined;"), true);
}

// WebKitGTK's media player opens none of the app's own schemes by itself.
TEST_F(Shell, MediaElementsPlayTheAppsOwnScheme) {
  open("main");
  // Each way a page hands an address to an audio element; the element loads it
  // and the page reads back the address it gave.
  const std::string helpers = R"JS(
    const half = 'tovalmere-voice://localhost/half.wav';
    const loaded = (a) => new Promise((resolve) => {
      a.addEventListener('loadedmetadata', () => resolve({ duration: a.duration }), { once: true });
      a.addEventListener('error', () => resolve({ error: a.error.code }), { once: true });
    });
  )JS";
  // Five ways a page gives an audio element an address. The attribute case writes SRC in capitals,
  // which HTML treats as src.
  struct Case {
    const char* way;
    // holder is the element whose src is read back: the audio element itself, or its source child.
    const char* make;  // gives [the media element, the element that holds the address]
  } cases[] = {
      {"property", "const a = document.createElement('audio'); a.src = half; return [a, a];"},
      {"attribute", "const a = document.createElement('audio'); a.setAttribute('SRC', half); return [a, a];"},
      {"constructor", "const a = new Audio(half); return [a, a];"},
      {"markup", "const d = document.createElement('div'); d.innerHTML = '<audio src=\"' + half + '\"></audio>'; "
                 "document.body.append(d); return [d.firstChild, d.firstChild];"},
      {"source", "const a = document.createElement('audio'); const s = document.createElement('source'); s.src = half; "
                 "a.append(s); document.body.append(a); return [a, s];"},
  };
  for (const auto& c : cases) {
    // Each make runs inside an arrow function, so its return yields the element and its holder.
    // The expected results show that the element plays from a blob: URL while src and the
    // attribute still read as the page wrote them.
    Json r = page("main", helpers + "const [a, holder] = (() => { " + c.make + " })(); const got = await loaded(a); " +
                              "return [got, holder.src, holder.getAttribute('src'), a.currentSrc.startsWith('blob:'), a instanceof Audio];");
    // The 0.5 second duration matches the fixture's half.wav of 8000 samples.
    EXPECT_EQ(r, (Json{Json{{"duration", 0.5}}, "tovalmere-voice://localhost/half.wav",
                       "tovalmere-voice://localhost/half.wav", true, true}))
        << c.way;
  }

  // An address the scheme refuses fails as any unplayable address does.
  EXPECT_EQ(page("main", helpers + "const a = new Audio('tovalmere-voice://localhost/gone.wav'); "
                                   "return [await loaded(a), a.src, a.networkState];"),
            (Json{Json{{"error", 4}}, "tovalmere-voice://localhost/gone.wav", 3}));

  // play() asked at once is answered once the sound plays; it plays to its
  // end, seeks into its middle and plays to its end again.
  EXPECT_EQ(page("main", helpers + R"JS(
    const a = document.createElement('audio');
    a.muted = true;
    const ended = () => new Promise((resolve) => a.addEventListener('ended', resolve, { once: true }));
    a.src = half;
    let end = ended();
    await a.play();
    await end;
    const first = a.currentTime;
    const seeked = new Promise((resolve) => a.addEventListener('seeked', resolve, { once: true }));
    a.currentTime = 0.25;
    await seeked;
    const middle = Math.round(a.currentTime * 100) / 100;
    end = ended();
    await a.play();
    await end;
    return [first, middle, a.currentTime, a.paused];
  )JS"),
            (Json{0.5, 0.25, 0.5, true}));

  // A pause before the sound is there answers the waiting play() as a pause
  // answers it; a second address replaces the first.
  EXPECT_EQ(page("main", helpers + R"JS(
    const a = document.createElement('audio');
    a.muted = true;
    a.src = half;
    const asked = a.play().then(() => 'played', (e) => e.name);
    a.pause();
    const answer = await asked;
    a.src = 'tovalmere-voice://localhost/quarter.wav';
    const got = await loaded(a);
    return [answer, a.paused, got, a.src];
  )JS"),
            (Json{"AbortError", true, Json{{"duration", 0.25}}, "tovalmere-voice://localhost/quarter.wav"}));

  // What the page asks of the element while its sound is coming stays asked.
  EXPECT_EQ(page("main", helpers + R"JS(
    const a = document.createElement('audio');
    a.src = half;
    a.playbackRate = 2;
    a.currentTime = 0.25;
    const got = await loaded(a);
    return [got, a.playbackRate, Math.round(a.currentTime * 100) / 100];
  )JS"),
            (Json{Json{{"duration", 0.5}}, 2, 0.25}));

  // Any other address goes to the element untouched.
  EXPECT_EQ(page("main", "const a = new Audio('/no-such.wav'); return [a.src, a.getAttribute('src')];"),
            (Json{"orbel://localhost/no-such.wav", "/no-such.wav"}));
}

TEST_F(Shell, FirstScreenStates) {
  // The ?did-not-open query opens the first screen in its failed state. No init scripts are given,
  // so the page runs without the bridge.
  open("main", {}, "orbel://localhost/index.html?did-not-open");
  EXPECT_EQ(page("main", "return [document.getElementById('waiting').hidden, document.getElementById('did-not-open').hidden, document.getElementById('did-not-open').innerText];"),
            (Json{true, false,
                  "Tovalmere did not finish opening.\nClose this window and open it again.\nOr press Reload (Ctrl+R) to try "
                  "again here."}));
  open("other", {}, "orbel://localhost/index.html");
  // Without the query, the waiting block with its spinner shows and the did-not-open message is
  // hidden.
  EXPECT_EQ(page("other", "return [document.getElementById('waiting').hidden, document.getElementById('did-not-open').hidden, getComputedStyle(document.querySelector('.spinner')).animationDuration];"),
            (Json{false, true, "0.9s"}));
  // Calling tovalmereDidNotOpen moves an open page to the failed state: the waiting block is no
  // longer displayed and the message shows.
  EXPECT_EQ(page("other", "window.tovalmereDidNotOpen(); return [getComputedStyle(document.getElementById('waiting')).display, document.getElementById('did-not-open').hidden];"),
            (Json{"none", false}));
}

TEST_F(Shell, ReducedMotionStillsTheSpinner) {
  // The desktop's "no animations" setting is what pages see as reduced motion.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  // With animations off in GTK, the page is expected to see prefers-reduced-motion as matching.
  open("main", {});
  Json still = page("main", "const s = getComputedStyle(document.querySelector('.spinner')); return [matchMedia('(prefers-reduced-motion: reduce)').matches, s.animationName, s.borderTopColor, s.borderRightColor, s.width, s.height];");
  // The GTK setting is process-wide, so it is restored right after the read, before the skip or
  // any failure can leave it off for later tests.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  // The skip comes after the restore, so skipping leaves the setting as it was.
  if (!still[0].get<bool>()) GTEST_SKIP() << "this WebKit does not follow the desktop's animation setting";
  EXPECT_EQ(still, (Json{true, "none", "rgb(230, 229, 227)", "rgb(230, 229, 227)", "12px", "12px"}));
  // A window opened after the restore gets the turning spinner, in a darker colour and the same
  // size.
  open("moving", {});
  EXPECT_EQ(page("moving", "const s = getComputedStyle(document.querySelector('.spinner')); return [s.animationName, s.borderTopColor, s.width];"),
            (Json{"startup-turn", "rgb(95, 94, 89)", "12px"}));
}

TEST_F(Shell, StillOpeningNoticeDrawsOnceOverAnyDocument) {
  open("main", {});
  auto assets = embedded_page_assets();
  std::string notice(assets.files.at("/still-opening.js"));
  // The notice script is evaluated twice, and the check below expects exactly one element, so a
  // second run must not add a second notice.
  app->webview("main")->evaluate(notice);
  app->webview("main")->evaluate(notice);
  // The test waits because evaluate does not block until the script has run.
  ASSERT_TRUE(app->run_until([&] { return page("main", "return !!document.getElementById('tovalmere-still-opening');") == true; }, 10s));
  EXPECT_EQ(page("main", "const b = document.querySelectorAll('#tovalmere-still-opening'); const n = b[0]; return [b.length, n.getAttribute('role'), n.getAttribute('aria-live'), n.innerText.includes('This page has not finished opening.'), n.querySelector('button').type, n.querySelector('button').textContent, getComputedStyle(n).position, getComputedStyle(n).zIndex];"),
            (Json{1, "status", "polite", true, "button", "Reload", "fixed", "2147483647"}));
}

// Path commands run without any window. The identifier names the folder that AppConfig resolves
// into.
TEST(PathCommands, Table) {
  Context context;
  context.config.identifier = "dev.tovalmere.desktop.qmr";
  struct Case {
    const char* name;
    Json args;
    // The refusal text is compared as a prefix of the error, with the "!" removed.
    Json value;  // a string starting with "!" is an expected refusal prefix
  };
  // Trailing slashes are ignored by basename, and extname keeps only the last extension without
  // its dot. A non-string in paths, or a missing key, is refused with the key named.
  std::vector<Case> cases = {
      {"basename", Json{{"path", "/a/b/report.pdf"}}, "report.pdf"},
      {"basename", Json{{"path", "/a/b/report.pdf"}, {"ext", ".pdf"}}, "report"},
      {"basename", Json{{"path", "/a/b/"}}, "b"},
      {"basename", Json{{"path", "/"}}, "!the path / has no file name"},
      {"dirname", Json{{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", Json{{"path", "c.txt"}}, "!the path c.txt has no parent folder"},
      {"extname", Json{{"path", "archive.tar.gz"}}, "gz"},
      {"extname", Json{{"path", "README"}}, "!the path README has no extension"},
      {"is_absolute", Json{{"path", "/x"}}, true},
      {"is_absolute", Json{{"path", "x"}}, false},
      {"normalize", Json{{"path", "/a/./b/../c/"}}, "/a/c"},
      {"join", Json{{"paths", {"a", "b", "c.md"}}}, "a/b/c.md"},
      {"join", Json{{"paths", {"a", 3}}}, "!invalid args `paths`"},
      {"basename", Json::object(), "!command plugin:path|basename missing required key path"},
      {"resolve_directory", Json{{"directory", "Nowhere"}}, "!Nowhere is not a folder this shell knows"},
  };
  for (const auto& c : cases) {
    auto r = orbel::run_path_command(c.name, c.args, context);
    // Each listed command yields a reply, ok or refused; only an unknown name, like no_such below,
    // yields none.
    ASSERT_TRUE(r) << c.name;
    if (c.value.is_string() && c.value.get<std::string>().rfind("!", 0) == 0) {
      EXPECT_FALSE(r->ok) << c.name << c.args;
      EXPECT_EQ(r->error.rfind(c.value.get<std::string>().substr(1), 0), 0u) << r->error;
    } else {
      EXPECT_TRUE(r->ok) << c.name << " " << r->error;
      EXPECT_EQ(r->value, c.value) << c.name << c.args;
    }
  }
  // AppConfig with a path gives a location ending in the identifier's folder and then x.json.
  auto home = orbel::run_path_command("resolve_directory", Json{{"directory", "AppConfig"}, {"path", "x.json"}}, context);
  ASSERT_TRUE(home && home->ok);
  EXPECT_NE(home->value.get<std::string>().find("/dev.tovalmere.desktop.qmr/x.json"), std::string::npos);
  // An unknown command yields no reply at all, which the caller can tell apart from a refusal.
  EXPECT_FALSE(orbel::run_path_command("no_such", Json::object(), context));
}

TEST(PathCommands, ResolveWithoutAWorkingFolderIsARefusal) {
  Context context;
  auto before = std::filesystem::current_path();
  {
    test::TempDir dir;
    auto gone = dir / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    // The working folder is entered and then removed, so any lookup of the current path inside
    // resolve fails.
    std::filesystem::remove(gone);
    std::optional<CommandReply> r;
    // resolve must turn that failure into a refused reply rather than let an exception escape.
    EXPECT_NO_THROW(r = orbel::run_path_command("resolve", Json{{"paths", {"a"}}}, context));
    // The old working folder is restored before the asserts, since an ASSERT leaves the test
    // early.
    std::filesystem::current_path(before);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
  }
}

// The loop's own life: the ready event runs the setup hook once, before the
// run-event callback sees it; a failing hook ends the process with 101; a
// terminate signal ends the loop through the exit event.
class ShellRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style re-runs the test binary for each death test instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!std::getenv("DISPLAY")) {
      static test::VirtualDisplay* display = new test::VirtualDisplay();
      REQUIRE_DISPLAY(display->ok(), "no display could be opened");
      setenv("DISPLAY", display->name().c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  // Aborts rather than asserting, because it runs inside the EXPECT_EXIT child, where an abort
  // also fails the expected exit.
  static std::unique_ptr<orbel::App> build(std::function<std::expected<void, std::string>(AppShell&)> setup) {
    orbel::Builder b;
    b.setup = std::move(setup);
    auto app = orbel::build(std::move(b), generated_context(embedded_page_assets()).value());
    if (!app) std::abort();
    return std::move(*app);
  }
};

TEST_F(ShellRun, AFailingSetupHookEndsTheProcessWith101) {
  // run does not return here: the setup error is printed and the process exits with 101.
  EXPECT_EXIT(
      {
        auto app = build([](AppShell&) -> std::expected<void, std::string> {
          return std::unexpected(std::string("Voice history could not be opened."));
        });
        orbel::run(std::move(app), [](AppShell&, RunEvent) { std::fputs("an event\n", stderr); });
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: Voice history could not be opened.\n");
}

TEST_F(ShellRun, SetupRunsOnceBeforeReadyAndATerminateSignalEndsThroughExit) {
  EXPECT_EXIT(
      {
        auto app = build([](AppShell&) -> std::expected<void, std::string> {
          std::fputs("setup\n", stderr);
          return {};
        });
        orbel::run(std::move(app), [](AppShell& shell, RunEvent e) {
          if (e == RunEvent::Ready) {
            std::fputs("ready\n", stderr);
            // After the hand-over the loop takes no more tasks.
            kill(getpid(), SIGTERM);
          }
          if (e == RunEvent::Exit) {
            // The expected output says plain "exit", so post must refuse new tasks once Exit is
            // being delivered.
            bool taken = shell.main_thread().post([] {});
            std::fputs(taken ? "exit, tasks still taken\n" : "exit\n", stderr);
          }
        });
      },
      ::testing::ExitedWithCode(0), "setup\nready\nexit\n");
}

}  // namespace
}  // namespace tov
