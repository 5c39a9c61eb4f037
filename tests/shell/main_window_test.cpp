// The setup hook and the main window's settings and scripts.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "context/page_bridge.h"
#include "platform/fakes/fake_sounds.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/runtime_slot.h"

#include "shell/app_updates.h"
#include "shell/navigation_policy.h"
#include "shell/shell_fakes.h"
#include "shell/page_assets.h"
#include "shell/startup_trace.h"
#include "support/test_env.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

TEST(TraceInitScript, OffIsOneLine) {
  // With tracing off, the result is the single flag line, whatever the destination and script are.
  EXPECT_EQ(startup_trace_init_script(std::nullopt, "Your notes", "x"), "window.__TOVALMERE_STARTUP_TRACE__ = false;");
}

TEST(TraceInitScript, DestinationBecomesAStringLiteral) {
  std::string script = "var a = __TOVALMERE_EXPECTED_DESTINATION__; var b = __TOVALMERE_EXPECTED_DESTINATION__;";
  // Every placeholder occurrence is replaced, and a missing destination becomes the empty string
  // literal.
  EXPECT_EQ(startup_trace_init_script("/tmp/trace", std::nullopt, script), "var a = \"\"; var b = \"\";");
  EXPECT_EQ(startup_trace_init_script("/tmp/trace", "Say \"hi\" \\ now", script),
            "var a = \"Say \\\"hi\\\" \\\\ now\"; var b = \"Say \\\"hi\\\" \\\\ now\";");
  // A destination that is not valid UTF-8 becomes the empty string.
  EXPECT_EQ(startup_trace_init_script("/tmp/trace", "\xff", script), "var a = \"\"; var b = \"\";");
}

TEST(TraceInitScript, TheShippedScriptHasItsPlaceholderAndHashIsOfTheStoredText) {
  auto assets = embedded_page_assets();
  std::string stored(assets.files.at("/startup-trace.js"));
  EXPECT_NE(stored.find("__TOVALMERE_EXPECTED_DESTINATION__"), std::string::npos);
  // The hash covers the stored script with its placeholder still in it, not the filled-in text.
  EXPECT_EQ(assets.startup_trace_hash, csp_script_hash(stored));
  // Both page hashes have the same 53-character length.
  EXPECT_EQ(assets.startup_trace_hash.size(), 53u);
  EXPECT_EQ(assets.still_opening_hash.size(), 53u);
  auto filled = startup_trace_init_script("/tmp/trace", "Your notes", stored);
  EXPECT_EQ(filled.find("__TOVALMERE_EXPECTED_DESTINATION__"), std::string::npos);
  EXPECT_NE(filled.find("\"Your notes\""), std::string::npos);
  for (const char* path : {"/index.html", "/still-opening.js", "/startup-trace.js", "/startup-colours.css"})
    EXPECT_TRUE(assets.files.count(path)) << path;
}

TEST(MainWindowMayShow, OwnPayloadAndTokenPagesOnly) {
  struct Case {
    const char* url;
    bool shown;
  };
  std::vector<Case> cases = {
      {"orbel://localhost/index.html", true},
      {"orbel://localhost/index.html?did-not-open", true},
      {"http://orbel.localhost:1234/x", true},
      {"orbel://other/", false},
      {"http://127.0.0.1:4712/anything", true},
      {"http://127.0.0.1:4727/", true},
      {"http://127.0.0.1:4711/", false},
      {"https://127.0.0.1:4712/", false},
      {"http://127.0.0.2:14664/", true},
      {"http://[::1]:14695/abcdefghijklmnopqrstuvwxyzABCDEF/more", true},
      {"http://127.0.0.2:14664/abcdefghijklmnopqrstuvwxyzABCDE", false},
      {"http://127.0.0.2:14664/abcdefghijklmnopqrstuvwxyzABCD.F", false},
      {"http://127.0.0.2:14696/", false},
      {"http://127.0.0.2/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"tovalmere-voice://localhost/a", false},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(main_window_may_show(*u), c.shown) << c.url;
  }
}

TEST(MainWindowSpec, TheTableOfSettings) {
  auto state = std::make_shared<StartupNavigationState>();
  // The second argument becomes the second init script, after the page bridge script.
  auto spec = main_window_spec(state, "window.__TOVALMERE_STARTUP_TRACE__ = false;");
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Tovalmere");
  EXPECT_EQ(spec.url, "orbel://localhost/index.html");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 860);
  EXPECT_EQ(spec.min_width, 720);
  EXPECT_EQ(spec.min_height, 480);
  EXPECT_TRUE(spec.command_bridge);
  ASSERT_EQ(spec.init_scripts.size(), 2u);
  EXPECT_EQ(spec.init_scripts[0], page_bridge_script());
  EXPECT_EQ(spec.init_scripts[1], "window.__TOVALMERE_STARTUP_TRACE__ = false;");
  EXPECT_TRUE(spec.menu_bar);
  ASSERT_TRUE(spec.on_page_load && spec.on_navigation && spec.on_new_window && spec.on_download);

  test::FakeWebview webview;
  // A Started page load moves the shared state's generation to 1.
  spec.on_page_load(webview, "http://127.0.0.1:4712/", PageLoadEvent::Started);
  EXPECT_EQ(state->generation, 1u);
}

TEST(MainWindowSpec, LinksOpenOutsideOnlyWhenClickedAndNewWindowsStayInMain) {
  std::vector<std::string> opened;
  set_system_opener([&](const std::string& u) { opened.push_back(u); });
  auto spec = main_window_spec(std::make_shared<StartupNavigationState>(), "");
  test::FakeWebview webview;
  // on_navigation returns true when the main window may load the URL itself.
  auto nav = [&](const char* url, bool gesture) { return spec.on_navigation(webview, NavigationRequest{url, gesture, false}); };
  // Allowed pages load in place with or without a gesture; every other URL is refused in the
  // window.
  EXPECT_TRUE(nav("http://127.0.0.1:4712/x", false));
  EXPECT_TRUE(nav("http://127.0.0.2:14664/", false));
  // Only refused URLs that come with a user gesture and are neither file URLs nor unparsable text
  // go to the system opener, so the scripted https navigation opens nothing.
  EXPECT_FALSE(nav("https://example.com/clicked", true));
  EXPECT_FALSE(nav("https://example.com/scripted", false));
  EXPECT_FALSE(nav("mailto:someone@example.com", true));
  EXPECT_FALSE(nav("file:///etc/passwd", true));
  EXPECT_FALSE(nav("not a url", true));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/clicked", "mailto:someone@example.com"}));

  opened.clear();
  // New-window requests for allowed pages navigate the main window itself; outside pages go to the
  // opener only when clicked, and a data URL goes nowhere.
  spec.on_new_window(webview, NavigationRequest{"http://127.0.0.1:4713/page", false, false});
  spec.on_new_window(webview, NavigationRequest{"https://example.com/popup", false, false});
  spec.on_new_window(webview, NavigationRequest{"https://example.com/clicked-popup", true, false});
  spec.on_new_window(webview, NavigationRequest{"data:text/html,x", true, false});
  EXPECT_EQ(webview.navigations, std::vector<std::string>{"http://127.0.0.1:4713/page"});
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/clicked-popup"});
  // Clears the global opener so later tests do not push into this test's vector.
  set_system_opener(nullptr);
}

TEST(MainWindowSpec, DownloadsLandInTheDownloadsFolderUnderAFreeName) {
  test::TempDir dir;
  // XDG_DOWNLOAD_DIR picks the folder; the proposed directory is dropped and only its file name is
  // kept.
  test::ScopedEnv xdg("XDG_DOWNLOAD_DIR", (dir / "dl").string());
  auto spec = main_window_spec(std::make_shared<StartupNavigationState>(), "");
  test::FakeWebview webview;
  DownloadRequest admitted{"http://127.0.0.1:4712/export", "/home/x/Downloads/report.pdf"};
  ASSERT_TRUE(spec.on_download(webview, admitted));
  EXPECT_EQ(admitted.proposed_destination, (dir / "dl" / "report.pdf").string());
  test::write_text(dir / "dl" / "report.pdf", "taken");
  DownloadRequest again{"http://127.0.0.1:4712/export", "/home/x/Downloads/report.pdf"};
  ASSERT_TRUE(spec.on_download(webview, again));
  // A taken name gets " (2)" before the extension: report.pdf becomes report (2).pdf.
  EXPECT_EQ(again.proposed_destination, (dir / "dl" / "report (2).pdf").string());
  DownloadRequest unnamed{"http://127.0.0.1:4712/export", "/home/x/Downloads/"};
  ASSERT_TRUE(spec.on_download(webview, unnamed));
  // A proposal ending in a slash has no file name, so File is used.
  EXPECT_EQ(unnamed.proposed_destination, (dir / "dl" / "File").string());

  DownloadRequest outside{"https://example.com/report.pdf", "/home/x/Downloads/other.pdf"};
  // A download from a page outside the allowed set is refused, and its proposed destination is
  // left as it was.
  EXPECT_FALSE(spec.on_download(webview, outside));
  EXPECT_EQ(outside.proposed_destination, "/home/x/Downloads/other.pdf");
  EXPECT_FALSE(std::filesystem::exists(dir / "dl" / "other.pdf"));
}

TEST(MainMenuActions, ReloadCloseTabAndDictationSettingsActOnTheMainWindow) {
  test::FakeApp app;
  // Called before any window exists, so there is no main window to act on.
  handle_app_menu_event(app, "reload");  // no main window: nothing, no crash
  auto* main = static_cast<test::FakeWebview*>(*app.build_window(WindowSpec{.label = "main"}));
  auto* other = static_cast<test::FakeWebview*>(*app.build_window(WindowSpec{.label = "model-hub"}));
  // Clears what building the window recorded, so only the menu's effects are compared.
  main->ops.clear();

  handle_app_menu_event(app, "reload");
  EXPECT_EQ(main->ops, std::vector<std::string>{"reload"});
  handle_app_menu_event(app, "close-tab");
  EXPECT_EQ(main->scripts, std::vector<std::string>{"window.dispatchEvent(new Event('tovalmere:close-tab'))"});

  // The first screen is no payload page: nothing happens.
  main->ops.clear();
  // On the orbel first page there is no payload page to build a settings address from, so
  // dictation-settings does nothing.
  main->page = "orbel://localhost/index.html";
  handle_app_menu_event(app, "dictation-settings");
  EXPECT_TRUE(main->ops.empty());

  // Each step runs even when the one before failed.
  main->page = "http://127.0.0.1:4713/notes?x=1#top";
  // navigate is made to fail, yet show and focus are still recorded after it.
  main->failing["navigate"] = "gone";
  handle_app_menu_event(app, "dictation-settings");
  EXPECT_EQ(main->navigations, std::vector<std::string>{"http://127.0.0.1:4713/settings?section=voice"});
  EXPECT_EQ(main->ops, (std::vector<std::string>{"navigate", "show", "focus"}));

  handle_app_menu_event(app, "something-else");
  // Only the window labelled main is acted on; model-hub sees no operations and no scripts.
  EXPECT_TRUE(other->ops.empty() && other->scripts.empty());
}

TEST(SetupDesktopApp, RegistersStateBuildsTheWindowAndTraces) {
  test::TempDir dir;
  // Tracing is on and writes JSON lines to trace.jsonl in the temporary folder.
  test::ScopedEnv trace("TOVALMERE_DESKTOP_STARTUP_TRACE", (dir / "trace.jsonl").string());
  // The destination holds quotes, which must come out escaped in the second init script.
  test::ScopedEnv dest("TOVALMERE_DESKTOP_STARTUP_DESTINATION_TEXT", std::string("Your \"notes\""));
  // The navigation thread gives up at once: no ready file, a 1 ms ceiling.
  test::ScopedEnv ceiling("TOVALMERE_DESKTOP_STARTUP_CEILING_MS", std::string("1"));
  // The thread outlives the test; so must the app it posts to.
  static auto* app = new test::FakeApp();

  SetupInputs in;
  in.home_root = dir.path();
  in.ready_file_for_voice = dir / "ready";
  in.ready_file_for_navigation = dir / "ready";
  // The pid given here is what ends up in the PayloadChildSlot state.
  in.payload_child.pid = 4242;
  in.navigation = std::make_shared<StartupNavigationState>();
  auto r = setup_desktop_app(*app, in);
  ASSERT_TRUE(r) << r.error();

  auto slot = app->state().get<PayloadChildSlot>();
  ASSERT_TRUE(slot);
  ASSERT_TRUE(slot->child);
  EXPECT_EQ(slot->child->pid, 4242);
  EXPECT_TRUE(app->state().get<UpdateState>());
  EXPECT_TRUE(voice::voice_runtime_installed());
  // Setup creates voice-history/voice-captures under the home root.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "voice-history" / "voice-captures"));

  ASSERT_EQ(app->specs.size(), 1u);
  const auto& spec = app->specs[0];
  EXPECT_EQ(spec.label, "main");
  // The destination appears as an escaped string literal: "Your \"notes\"".
  EXPECT_NE(spec.init_scripts[1].find("\"Your \\\"notes\\\"\""), std::string::npos);

  std::vector<std::string> names;
  // Splits the trace file on newlines, and each line is parsed as JSON to collect its name field.
  for (auto& line : [&] {
         std::vector<std::string> lines;
         std::string all = test::read_text(dir / "trace.jsonl");
         size_t at = 0;
         while (at < all.size()) {
           size_t nl = all.find('\n', at);
           lines.push_back(all.substr(at, nl - at));
           at = nl + 1;
         }
         return lines;
       }())
    names.push_back(json_parse(line).value()["name"]);
  // Exactly these two events are traced, in this order, around building the native window.
  EXPECT_EQ(names, (std::vector<std::string>{"native-window-build-started", "native-window-created"}));

  // The navigation thread asks for the did-not-open state through the main thread.
  ASSERT_TRUE(test::wait_until_queued(app->main));
  // With no ready file and a 1 ms ceiling, the navigation thread has queued work on app->main;
  // running it sends main to the did-not-open page.
  app->main.run_pending();
  auto* w = static_cast<test::FakeWebview*>(app->webview("main"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->navigations, std::vector<std::string>{"orbel://localhost/index.html?did-not-open"});

  // A second run keeps the first child slot.
  SetupInputs again = in;
  // The second run differs only in the child pid, and the windows are cleared so main can be built
  // again.
  again.payload_child.pid = 99;
  app->windows.clear();
  (void)setup_desktop_app(*app, again);
  // The slot still holds pid 4242, so a later setup does not replace the child already stored.
  EXPECT_EQ(app->state().get<PayloadChildSlot>()->child->pid, 4242);
  // Stops the voice runtime so that later tests start without one installed.
  voice::stop_voice_for_exit();
  EXPECT_FALSE(voice::voice_runtime_installed());
}

// The program hands Voice the desktop's services through the setup inputs;
// the runtime then answers with them (a sound preview plays on the given sounds).
TEST(SetupDesktopApp, VoiceGetsTheDesktopServicesOfTheInputs) {
  test::TempDir dir;
  test::ScopedEnv ceiling("TOVALMERE_DESKTOP_STARTUP_CEILING_MS", std::string("1"));
  static auto* app = new test::FakeApp();
  auto sounds = std::make_shared<platform::FakeSounds>();
  AppShell* given = nullptr;
  SetupInputs in;
  in.home_root = dir.path();
  in.ready_file_for_voice = dir / "ready";
  in.ready_file_for_navigation = dir / "ready";
  in.navigation = std::make_shared<StartupNavigationState>();
  // The callback receives the app as an AppShell and returns the services Voice will use; only
  // sounds is filled in.
  in.voice_services = [&](AppShell& shell) {
    given = &shell;
    voice::VoiceServices services;
    services.sounds = sounds;
    return services;
  };
  ASSERT_TRUE(setup_desktop_app(*app, in));
  // The shell passed to the callback is the app itself.
  EXPECT_EQ(given, app);
  auto reply = voice::answer_voice_request("tovalmere.voice.sound.preview", Json{{"sound", "pop"}});
  EXPECT_TRUE(reply.is_value) << reply.message;
  // Previewing "pop" plays the sound named Pop once, at volume 0.65, on the fake sounds given in
  // the inputs.
  EXPECT_EQ(sounds->plays(), (std::vector<platform::FakeSounds::Event>{{platform::FakeSounds::Event::Play, "Pop", 0.65f}}));
  voice::stop_voice_for_exit();
}

}  // namespace
}  // namespace tov
