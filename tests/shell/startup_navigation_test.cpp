// Start-up navigation and the still-opening watchdog, on short timings.
#include "shell/startup_navigation.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/shell_fakes.h"
#include "support/test_env.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

// The ceiling is the limit after which start-up gives up, or after which a started load gets its
// notice. The other intervals are far shorter, so polling and re-navigation happen many times
// within one 600 ms ceiling.
StartupTimings quick() {
  StartupTimings t;
  t.ceiling = 600ms;
  t.ready_poll = 10ms;
  t.renavigate = 100ms;
  t.watch_slice = 20ms;
  t.idle_slice = 200ms;
  return t;
}

// This is the script evaluated for the still-opening notice; the tests only compare it, so any
// distinct text serves.
const std::string kNotice = "/* still opening */";

// Runs the navigation thread and stops it at the end of the test.
struct NavigationThread {
  // `window` and `state` are shared pointers because both the thread's lambda and the test body
  // reach them.
  std::shared_ptr<test::RecordingStartupWindow> window = std::make_shared<test::RecordingStartupWindow>();
  std::shared_ptr<StartupNavigationState> state = std::make_shared<StartupNavigationState>();
  // `stop` is handed to `run_startup_navigation` so the destructor can end its loop; `ended` turns
  // true only after that call returns, which the ceiling tests wait on.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread thread;

  NavigationThread(const std::filesystem::path& ready, StartupTimings t) {
    thread = std::thread([this, ready, t] {
      run_startup_navigation(window, ready, t, state, kNotice, &stop);
      ended = true;
    });
  }
  ~NavigationThread() {
    // Setting `stop` and then notifying `cv` lets a thread blocked on the condition see the stop
    // at once instead of after its timeout. `join` then keeps the thread from touching this object
    // once it is destroyed.
    stop = true;
    state->cv.notify_all();
    thread.join();
  }
  // The watch's own word that the ceiling of load `generation` is counting.
  bool wait_watching(uint64_t generation) {
    std::unique_lock l(state->mu);
    // This waits on the same mutex and condition the navigation thread uses, so `watching` is read
    // under its lock. It returns false after five seconds instead of hanging the test.
    return state->cv.wait_for(l, 5s, [&] { return state->watching == generation; });
  }
  void page_load(const std::string& url, PageLoadEvent e) {
    // A fresh fake serves each event; only the shared state that the thread watches carries over
    // between events.
    test::FakeWebview webview;
    handle_main_page_load(*state, webview, url, e);
  }
};

TEST(StartupNavigation, NavigatesOnceTheReadyFileAppearsAndAgainUntilALoadStarts) {
  test::TempDir dir;
  auto ready = dir / "server-port-orbel";
  NavigationThread nav(ready, quick());
  std::this_thread::sleep_for(100ms);  // a window to show that nothing navigates before the file
  EXPECT_TRUE(nav.window->navigated().empty());
  // The file holds the port followed by a newline, and the expected URLs below show the newline is
  // not taken as part of the port.
  test::write_text(ready, "4715\n");
  // Two or more navigations to the same URL show that navigation repeats while no load has
  // started.
  ASSERT_TRUE(test::wait_until([&] { return nav.window->navigated().size() >= 2; }, 5s));
  for (auto& u : nav.window->navigated()) EXPECT_EQ(u, "http://127.0.0.1:4715/");

  size_t before_start = nav.window->navigated().size();
  nav.page_load("http://127.0.0.1:4715/", PageLoadEvent::Started);
  // Once the watch has the load, the navigating loop is over: at most the one
  // navigation already on its way when the load started may follow.
  ASSERT_TRUE(nav.wait_watching(1));
  EXPECT_LE(nav.window->navigated().size(), before_start + 1) << "navigated again after the load started";
  // After the load starts the thread keeps running, watching that load, until the destructor stops
  // it.
  EXPECT_FALSE(nav.ended);
}

TEST(StartupNavigation, ReadyFileOutsideThePayloadPortsShowsDidNotOpenAtOnce) {
  // 4711 and 4728 sit just outside the 4712..4727 range the real binary is checked against in
  // startup_test, 80 is far below it, and 99999 is no port at all. Each value must end at once
  // with only the did-not-open page.
  for (const char* text : {"4728", "4711", "99999", "80"}) {
    test::TempDir dir;
    test::write_text(dir / "ready", text);
    auto t = quick();
    // A minute-long ceiling with a five-second wait proves the did-not-open page comes from the
    // bad port and not from running out of time.
    t.ceiling = 60s;  // not waited for
    NavigationThread nav(dir / "ready", t);
    ASSERT_TRUE(test::wait_until([&] { return nav.ended.load(); }, 5s)) << text;
    EXPECT_EQ(nav.window->navigated(), std::vector<std::string>{kDidNotOpenUrl}) << text;
  }
}

TEST(StartupNavigation, NoReadyFileUntilTheCeilingShowsDidNotOpen) {
  test::TempDir dir;
  // Text that is not a port is treated like no ready file, so the thread waits out the 600 ms
  // ceiling, navigates only to the did-not-open page, and evaluates no notice.
  test::write_text(dir / "ready", "not a port");
  NavigationThread nav(dir / "ready", quick());
  ASSERT_TRUE(test::wait_until([&] { return nav.ended.load(); }, 5s));
  EXPECT_EQ(nav.window->navigated(), std::vector<std::string>{kDidNotOpenUrl});
  EXPECT_TRUE(nav.window->evaluated().empty());
  // The constant's value is pinned here because the web process tests compare navigations against
  // it.
  EXPECT_EQ(std::string(kDidNotOpenUrl), "orbel://localhost/index.html?did-not-open");
}

TEST(StartupNavigation, NoLoadStartingUntilTheCeilingShowsDidNotOpen) {
  test::TempDir dir;
  test::write_text(dir / "ready", "4712");
  NavigationThread nav(dir / "ready", quick());
  ASSERT_TRUE(test::wait_until([&] { return nav.ended.load(); }, 5s));
  auto navs = nav.window->navigated();
  // With re-navigation every 100 ms inside a 600 ms ceiling, several payload navigations come
  // before the final did-not-open one; three is a safe lower bound.
  ASSERT_GE(navs.size(), 3u);
  EXPECT_EQ(navs.back(), kDidNotOpenUrl);
  EXPECT_EQ(navs.front(), "http://127.0.0.1:4712/");
}

TEST(StillOpeningWatch, ALoadPastTheCeilingGetsOneNoticeAndANewLoadIsWatchedAfresh) {
  test::TempDir dir;
  test::write_text(dir / "ready", "4712");
  NavigationThread nav(dir / "ready", quick());
  ASSERT_TRUE(test::wait_until([&] { return !nav.window->navigated().empty(); }, 5s));
  nav.page_load("http://127.0.0.1:4712/", PageLoadEvent::Started);

  // Once the 600 ms ceiling passes with the load unfinished, the watch evaluates the notice
  // exactly once.
  ASSERT_TRUE(test::wait_until([&] { return nav.window->evaluated().size() == 1; }, 5s));
  EXPECT_EQ(nav.window->evaluated()[0], kNotice);
  std::this_thread::sleep_for(1500ms);  // a window of two ceilings to show no second notice comes
  EXPECT_EQ(nav.window->evaluated().size(), 1u) << "a second notice for the same load";

  // A reload is a new generation with a fresh ceiling.
  nav.page_load("http://127.0.0.1:4712/", PageLoadEvent::Started);
  // The reload is generation 2, so its ceiling runs from the new start and a second notice
  // arrives.
  ASSERT_TRUE(test::wait_until([&] { return nav.window->evaluated().size() == 2; }, 5s));

  // A load that finishes in time gets none.
  nav.page_load("http://127.0.0.1:4712/next", PageLoadEvent::Started);
  // Waiting until generation 3 is watched makes sure Finished arrives after the watch has taken up
  // this load.
  ASSERT_TRUE(nav.wait_watching(3));
  nav.page_load("http://127.0.0.1:4712/next", PageLoadEvent::Finished);
  std::this_thread::sleep_for(1500ms);  // a window of two ceilings to show no notice comes
  EXPECT_EQ(nav.window->evaluated().size(), 2u);
  // Nothing ever navigated away from a page for a notice.
  for (auto& u : nav.window->navigated()) EXPECT_EQ(u, "http://127.0.0.1:4712/");
}

TEST(MainPageLoad, OnlyPayloadLoadsCountAndEveryFinishedLoadIsNudged) {
  StartupNavigationState state;
  test::FakeWebview webview;
  struct Step {
    const char* url;
    PageLoadEvent event;
    uint64_t generation;
    bool started, finished;
  };
  std::vector<Step> steps = {
      {"orbel://localhost/index.html", PageLoadEvent::Started, 0, false, false},
      {"orbel://localhost/index.html", PageLoadEvent::Finished, 0, false, false},
      {"http://127.0.0.2:14664/", PageLoadEvent::Started, 0, false, false},
      {"http://127.0.0.1:4712/", PageLoadEvent::Started, 1, true, false},
      {"http://127.0.0.1:4712/", PageLoadEvent::Finished, 1, true, true},
      {"http://127.0.0.1:4713/b", PageLoadEvent::Started, 2, true, false},
      {"https://127.0.0.1:4712/", PageLoadEvent::Started, 2, true, false},
      {"http://127.0.0.2:14664/", PageLoadEvent::Finished, 2, true, false},
  };
  size_t finished_loads = 0;
  for (const auto& s : steps) {
    handle_main_page_load(state, webview, s.url, s.event);
    if (s.event == PageLoadEvent::Finished) ++finished_loads;
    EXPECT_EQ(state.generation, s.generation) << s.url;
    EXPECT_EQ(state.started, s.started) << s.url;
    EXPECT_EQ(state.finished, s.finished) << s.url;
  }
  // Every Finished event, whether or not it was counted, produces exactly one resize script.
  ASSERT_EQ(webview.scripts.size(), finished_loads);
  for (auto& s : webview.scripts) EXPECT_EQ(s, "window.dispatchEvent(new Event('resize'))");
}

TEST(FirstScreenRecord, OneObjectWithoutSpaces) {
  // The record is compact JSON, and `firstScreenMs` is the difference of the two times:
  // 1700000000816 - 1700000000000 = 816.
  EXPECT_EQ(first_screen_record(1700000000000, 1700000000816), "{\"startedAtUnixMs\":1700000000000,\"firstScreenMs\":816}");
  // A first-screen time earlier than the start clamps to 0 instead of going negative.
  EXPECT_EQ(first_screen_record(1700000000000, 1699999999000), "{\"startedAtUnixMs\":1700000000000,\"firstScreenMs\":0}");
}

TEST(StartupTimings, CeilingFromTheEnvironmentWithinBounds) {
  struct Case {
    std::optional<std::string> value;
    long long ms;
  };
  // Values from 1 to 150000 ms are taken as given. Unset, zero, negative, above 150000, or
  // carrying a unit suffix all fall back to 150000, and the other two timings stay at 100 and 2000
  // ms whatever the variable holds.
  std::vector<Case> cases = {{std::nullopt, 150000}, {"1500", 1500}, {"1", 1},          {"150000", 150000},
                             {"0", 150000},          {"-5", 150000}, {"200000", 150000}, {"12ms", 150000}};
  for (const auto& c : cases) {
    test::ScopedEnv env("TOVALMERE_DESKTOP_STARTUP_CEILING_MS", c.value);
    auto t = startup_timings_from_environment();
    EXPECT_EQ(t.ceiling.count(), c.ms) << c.value.value_or("(unset)");
    EXPECT_EQ(t.ready_poll.count(), 100);
    EXPECT_EQ(t.renavigate.count(), 2000);
  }
}

TEST(RemainingUntil, ZeroOncePassed) {
  // A passed deadline gives zero, not a negative duration. A deadline ten seconds ahead must give
  // more than five, which leaves slack for a slow machine.
  EXPECT_EQ(remaining_until(std::chrono::steady_clock::now() - 1s).count(), 0);
  EXPECT_GT(remaining_until(std::chrono::steady_clock::now() + 10s).count(), 5000);
}

}  // namespace
}  // namespace tov
