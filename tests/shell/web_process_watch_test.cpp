// A window that outlives its web process: the rule that gives up after three
// ends within a minute, the diagnostics line, and what the window is asked.
#include "shell/web_process_watch.h"

#include <gtest/gtest.h>

#include "shell/main_window.h"
#include "shell/startup_navigation.h"
#include "shell_fakes.h"
#include "support/test_env.h"

namespace tov {
namespace {

using After = AfterWebProcessEnd;

TEST(WebProcessWatch, TheThirdEndWithinAMinuteGivesUp) {
  struct Case {
    const char* name;
    std::vector<uint64_t> at_ms;
    bool did_not_open;
    std::vector<After> expected;
  };
  const std::vector<Case> cases = {
      {"one end reloads", {1000}, true, {After::Reload}},
      {"three quick ends give up", {1000, 1500, 2000}, true, {After::Reload, After::Reload, After::DidNotOpen}},
      {"a window without the state stays", {0, 10, 20}, false, {After::Reload, After::Reload, After::Stay}},
      {"the third within 59.999 s", {5000, 30000, 64999}, true, {After::Reload, After::Reload, After::DidNotOpen}},
      {"the first is a minute old by the third", {5000, 30000, 65000}, true,
       {After::Reload, After::Reload, After::Reload}},
      {"ends a minute apart never give up", {0, 60000, 120000, 180000, 240000}, true,
       {After::Reload, After::Reload, After::Reload, After::Reload, After::Reload}},
      {"the old ones fall out, the new ones count", {0, 50000, 100000, 105000}, true,
       {After::Reload, After::Reload, After::Reload, After::DidNotOpen}},
      {"once given up, later ends leave it", {0, 1, 2, 3, 600000}, true,
       {After::Reload, After::Reload, After::DidNotOpen, After::Stay, After::Stay}},
  };
  for (const auto& c : cases) {
    WebProcessEnds ends;
    std::vector<After> got;
    for (uint64_t at : c.at_ms) got.push_back(count_web_process_end(ends, at, c.did_not_open));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(WebProcessWatch, TheLineNamesTheWindowTheReasonAndWhatFollows) {
  struct Case {
    WebProcessEnd why;
    After next;
    const char* line;
  };
  const std::vector<Case> cases = {
      {WebProcessEnd::Crashed, After::Reload, "Window \"main\": its web process ended (crashed); the page loads again."},
      {WebProcessEnd::MemoryLimit, After::Reload,
       "Window \"main\": its web process ended (memory limit); the page loads again."},
      {WebProcessEnd::Ended, After::Reload, "Window \"main\": its web process ended (ended); the page loads again."},
      {WebProcessEnd::Crashed, After::DidNotOpen,
       "Window \"main\": its web process ended (crashed), 3 times within a minute; the window shows that the app did "
       "not open."},
      {WebProcessEnd::MemoryLimit, After::Stay,
       "Window \"main\": its web process ended (memory limit); the page is not loaded again, after 3 ends within a "
       "minute."},
  };
  for (const auto& c : cases) EXPECT_EQ(web_process_end_line("main", c.why, c.next), c.line);
}

// Through the app's handler, as the window shell calls it: the main window and
// the indicator's panel, each counted on its own, on a clock the test moves.
TEST(WebProcessWatch, EachWindowReloadsWritesItsLineAndGivesUpOnItsOwn) {
  test::TempDir dir;
  test::FakeApp app;
  uint64_t now = 1000;
  app.state().manage(std::make_shared<WebProcessWatch>(dir / "diagnostics", [&now] { return now; }));
  auto& main = *app.build_window(WindowSpec{.label = "main", .url = "http://127.0.0.1:4700/notes"}).value();
  auto& panel = *app.build_window(WindowSpec{.label = "tovalmere-voice-indicator", .url = "http://x/voice-indicator"})
                     .value();
  auto* fake_main = app.windows["main"].get();
  auto* fake_panel = app.windows["tovalmere-voice-indicator"].get();

  handle_web_process_end(app, main, WebProcessEnd::Crashed);
  handle_web_process_end(app, panel, WebProcessEnd::Crashed);
  now += 20000;
  handle_web_process_end(app, main, WebProcessEnd::MemoryLimit);
  EXPECT_EQ(fake_main->ops, (std::vector<std::string>{"reload", "reload"}));
  EXPECT_EQ(fake_panel->ops, std::vector<std::string>{"reload"});

  now += 20000;
  handle_web_process_end(app, main, WebProcessEnd::Crashed);
  handle_web_process_end(app, panel, WebProcessEnd::Crashed);
  EXPECT_EQ(fake_main->navigations, std::vector<std::string>{kDidNotOpenUrl});
  EXPECT_EQ(fake_panel->ops, (std::vector<std::string>{"reload", "reload"})) << "two ends of the panel are not three";

  now += 1000;
  handle_web_process_end(app, main, WebProcessEnd::Ended);
  handle_web_process_end(app, panel, WebProcessEnd::Crashed);
  EXPECT_EQ(fake_main->ops, (std::vector<std::string>{"reload", "reload", "navigate"})) << "it gave up for good";
  EXPECT_EQ(fake_panel->ops, (std::vector<std::string>{"reload", "reload"})) << "the panel has no did-not-open state";

  EXPECT_EQ(test::read_text(dir / "diagnostics" / "launch.txt"),
            "Window \"main\": its web process ended (crashed); the page loads again.\n"
            "Window \"tovalmere-voice-indicator\": its web process ended (crashed); the page loads again.\n"
            "Window \"main\": its web process ended (memory limit); the page loads again.\n"
            "Window \"main\": its web process ended (crashed), 3 times within a minute; the window shows that the app "
            "did not open.\n"
            "Window \"tovalmere-voice-indicator\": its web process ended (crashed); the page loads again.\n"
            "Window \"main\": its web process ended (ended); the page is not loaded again, after 3 ends within a "
            "minute.\n"
            "Window \"tovalmere-voice-indicator\": its web process ended (crashed); the page is not loaded again, "
            "after 3 ends within a minute.\n");
}

// A load that had not committed ends with the process: that load is asked for
// again, not the page the window's history holds. After giving up, Reload
// (the menu's, as Ctrl+R reaches it) tries the page it gave up on and the
// ends count afresh; a window that did not give up so just reloads.
TEST(WebProcessWatch, TheLoadUnderWayComesBackAndReloadTriesAgainAfterGivingUp) {
  test::TempDir dir;
  test::FakeApp app;
  uint64_t now = 1000;
  app.state().manage(std::make_shared<WebProcessWatch>(dir / "diagnostics", [&now] { return now; }));
  auto& main = *app.build_window(WindowSpec{.label = "main", .url = "orbel://localhost/index.html"}).value();
  auto& panel = *app.build_window(WindowSpec{.label = "tovalmere-voice-indicator", .url = "http://x/voice-indicator"})
                     .value();
  auto* fake_main = app.windows["main"].get();
  auto* fake_panel = app.windows["tovalmere-voice-indicator"].get();
  const std::string late = "http://127.0.0.1:4712/e2e/late.html", notes = "http://127.0.0.1:4712/notes";

  struct Step {
    const char* name;
    std::optional<std::string> page, loading;
    std::vector<std::string> ops, navigations;
  };
  const std::vector<Step> steps = {
      {"a first load under way", "orbel://localhost/index.html", late, {"navigate"}, {late}},
      {"a committed page", late, std::nullopt, {"navigate", "reload"}, {late}},
      {"the third end gives up", late, notes, {"navigate", "reload", "navigate"}, {late, kDidNotOpenUrl}},
  };
  for (const auto& step : steps) {
    fake_main->page = step.page;
    fake_main->loading = step.loading;
    handle_web_process_end(app, main, WebProcessEnd::Crashed);
    EXPECT_EQ(fake_main->ops, step.ops) << step.name;
    EXPECT_EQ(fake_main->navigations, step.navigations) << step.name;
    now += 1000;
  }

  // The panel gives up too, with no state to leave: Reload is not its to ask.
  for (int i = 0; i < 3; ++i) handle_web_process_end(app, panel, WebProcessEnd::Crashed);
  auto watch = app.state().get<WebProcessWatch>();
  EXPECT_FALSE(watch->try_again(panel));
  EXPECT_EQ(fake_panel->ops, (std::vector<std::string>{"reload", "reload"}));

  // Moved on to another page meanwhile (start-up navigation can): a plain reload.
  fake_main->page = notes;
  fake_main->loading.reset();
  fake_main->ops.clear();
  handle_app_menu_event(app, "reload");
  EXPECT_EQ(fake_main->ops, std::vector<std::string>{"reload"});

  // The did-not-open page is showing; Reload loads the load it gave up on.
  fake_main->page = kDidNotOpenUrl;
  fake_main->ops.clear();
  handle_app_menu_event(app, "reload");
  EXPECT_EQ(fake_main->ops, std::vector<std::string>{"navigate"});
  EXPECT_EQ(fake_main->navigations.back(), notes);

  // Counted afresh: two ends reload, the third gives up again.
  fake_main->page = notes;
  fake_main->ops.clear();
  for (int i = 0; i < 3; ++i) handle_web_process_end(app, main, WebProcessEnd::Crashed);
  EXPECT_EQ(fake_main->ops, (std::vector<std::string>{"reload", "reload", "navigate"}));
  EXPECT_EQ(fake_main->navigations.back(), kDidNotOpenUrl);

  // Once tried, Reload is a plain reload until the window gives up again.
  fake_main->ops.clear();
  fake_main->page = kDidNotOpenUrl;
  EXPECT_TRUE(watch->try_again(main));
  EXPECT_FALSE(watch->try_again(main));
  handle_app_menu_event(app, "reload");
  EXPECT_EQ(fake_main->ops, (std::vector<std::string>{"navigate", "reload"}));
  EXPECT_EQ(fake_main->navigations.back(), notes);
}

// A window that never got a page to give up on keeps the plain reload.
TEST(WebProcessWatch, AWindowWithNoPageToGoBackToReloadsAsBefore) {
  test::TempDir dir;
  test::FakeApp app;
  app.state().manage(std::make_shared<WebProcessWatch>(dir / "diagnostics"));
  auto& main = *app.build_window(WindowSpec{.label = "main", .url = "orbel://localhost/index.html"}).value();
  auto* fake_main = app.windows["main"].get();
  fake_main->page.reset();
  for (int i = 0; i < 3; ++i) handle_web_process_end(app, main, WebProcessEnd::Crashed);
  EXPECT_EQ(fake_main->navigations, std::vector<std::string>{kDidNotOpenUrl});
  handle_app_menu_event(app, "reload");
  EXPECT_EQ(fake_main->ops.back(), "reload");
}

// An app without the watch (the tests' own apps) takes an end in and does nothing.
TEST(WebProcessWatch, WithoutTheWatchNothingHappens) {
  test::FakeApp app;
  auto& main = *app.build_window(WindowSpec{.label = "main", .url = "http://127.0.0.1:4700/"}).value();
  handle_web_process_end(app, main, WebProcessEnd::Crashed);
  EXPECT_TRUE(app.windows["main"]->ops.empty());
}

}  // namespace
}  // namespace tov
