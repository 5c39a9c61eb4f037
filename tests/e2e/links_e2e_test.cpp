// The real program under a virtual display: where links go, what opens
// outside, new windows, downloads, the provider-accounts window and the menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/desktop_harness.h"

namespace tov {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::DesktopRun;
using test::DesktopRunOptions;

constexpr int kWinW = 1280;

DesktopRunOptions page_options(const char* page) {
  DesktopRunOptions o;
  o.home_page = page;
  o.trace = false;
  return o;
}

std::string error_of(const Json& r, const char* key) {
  const Json& v = r[key];
  return v.value("ok", true) ? std::string("(resolved)") : v.value("error", std::string("(not text)"));
}

// Where the page starts on the screen, below the menu bar (the window sits at
// the top left: the virtual display has no window manager).
int page_top(const DesktopRun& run) {
  auto shot = test::grab_screen(run.display());
  return shot ? shot->page_top(kWinW - 20) : 0;
}

// A person's click on a page element, at the centre the page reported.
bool click(const DesktopRun& run, int top, const Json& rects, const std::string& id) {
  const Json& r = rects[id];
  return test::click_at(run.display(), static_cast<int>(r["x"].get<double>()),
                        top + static_cast<int>(r["y"].get<double>()));
}

TEST(LinksE2E, ClickedOutsideLinksOpenOutsideAndNothingElseDoes) {
  DesktopRun run(page_options("/e2e/links.html"));
  REQUIRE_RUN(run);
  auto ready = run.wait_report("links-ready", 60s);
  ASSERT_TRUE(ready) << "the links page never reported";
  const std::string links = (*ready)["href"];
  // Script and frame navigations were all refused: the page is still here.
  EXPECT_EQ(links.substr(links.rfind('/')), "/links.html");
  ASSERT_TRUE(run.wait_report("frame-nav", 10s)) << "the helper frame never loaded";
  EXPECT_TRUE(run.opened().empty()) << "a navigation without a click opened " << run.opened()[0];

  // Clicks that keep the page: outside links open outside, the rest nothing.
  const Json rects = (*ready)["rects"];
  int top = 0;
  // Under load the page may reach the screen a little after it reported.
  ASSERT_TRUE(test::wait_until([&] { return (top = page_top(run)) > 0; }, 10s)) << "no menu bar above the page";
  for (const char* id : {"http", "https", "mailto", "tel", "helper-other", "file", "custom", "script-in-click",
                         "open-outside"}) {
    ASSERT_TRUE(click(run, top, rects, id));
    auto after = run.wait_report(std::string("links-click-") + id, 10s);
    ASSERT_TRUE(after) << id << ": the page went away";
    EXPECT_EQ((*after)["href"], links) << id;
  }
  EXPECT_TRUE(test::wait_until([&] { return run.opened().size() >= 6; }, 10s));
  std::this_thread::sleep_for(500ms);  // a window to show that nothing more arrives
  auto opened = run.opened();
  ASSERT_EQ(opened.size(), 6u);
  EXPECT_EQ(opened[0], "http://outside.example/clicked-http");
  EXPECT_EQ(opened[1], "https://outside.example/clicked-https?q=1#f");
  EXPECT_EQ(opened[2], "mailto:someone@outside.example?subject=Hi");
  EXPECT_EQ(opened[3], "tel:+15550100");
  EXPECT_EQ(opened[4].rfind("http://127.0.0.2:", 0), 0u) << opened[4];
  EXPECT_NE(opened[4].find("/not-a-token-page"), std::string::npos) << opened[4];
  EXPECT_EQ(opened[5], "https://outside.example/clicked-window-open");

  // Clicks that stay in the window: each lands and comes back.
  struct Leave {
    const char* id;
    const char* via;
  };
  for (auto [id, via] : {Leave{"open-payload", "window-open"}, Leave{"blank-payload", "blank"},
                         Leave{"payload", "link"}, Leave{"token", "token"}}) {
    run.clear_report("links-ready");
    ASSERT_TRUE(click(run, top, rects, id));
    auto landed = run.wait_report(std::string("landed-") + via, 10s);
    ASSERT_TRUE(landed) << id << " did not load in the main window";
    std::string href = (*landed)["href"];
    if (std::string(via) == "token")
      EXPECT_EQ(href.rfind("http://127.0.0.2:", 0), 0u) << href;
    else
      EXPECT_EQ(href.rfind(links.substr(0, links.find("/e2e/")), 0), 0u) << href;
    ASSERT_TRUE(run.wait_report("links-ready", 15s)) << "the links page did not come back after " << id;
    EXPECT_EQ(test::windows_of_process(run.display(), run.pid()).size(), 1u) << id << " opened a window";
  }
  EXPECT_EQ(run.opened().size(), 6u) << "a page that stays was handed outside";
  // The opener's children are reaped.
  EXPECT_TRUE(test::wait_until([&] { return run.zombie_children().empty(); }, 5s));
}

TEST(LinksE2E, DownloadsLandInTheDownloadsFolderUnderFreeNames) {
  DesktopRunOptions o = page_options("/e2e/downloads.html");
  DesktopRun run(o);
  REQUIRE_RUN(run);
  fs::create_directories(run.downloads());
  test::write_text(run.downloads() / "report.pdf", "mine");
  // The page starts one download at a time, each when the one before has landed.
  struct Step {
    const char* lands_as;
    std::string content;
  };
  const std::string body = "download of report.pdf\n";
  std::vector<Step> steps = {{"report (2).pdf", body},
                             {"report (3).pdf", body},
                             {"escape.txt", "download of ../escape.txt\n"},
                             {"File", "download of ..\n"},
                             {"notes.txt", "made by the page\n"}};
  run.write_report("go-0", Json::object());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(test::wait_until([&] { return test::read_text(run.downloads() / steps[i].lands_as) == steps[i].content; },
                                 20s))
        << steps[i].lands_as;
    run.write_report("go-" + std::to_string(i + 1), Json::object());
  }
  ASSERT_TRUE(run.wait_report("downloads", 60s)) << "the downloads page never reported";
  EXPECT_EQ(test::read_text(run.downloads() / "report.pdf"), "mine") << "an existing file was written over";

  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(run.downloads())) names.insert(e.path().filename().string());
  // Names that try to leave the folder land inside it: WebKit keeps the last
  // part of a path, and ".." is no name at all. The refused download left nothing.
  EXPECT_EQ(names, (std::set<std::string>{"report.pdf", "report (2).pdf", "report (3).pdf", "notes.txt",
                                          "escape.txt", "File"}));
  EXPECT_FALSE(fs::exists(run.downloads().parent_path() / "escape.txt"));
  EXPECT_TRUE(run.opened().empty());
}

TEST(LinksE2E, ProviderAccountsWindowOpensFromPayloadPagesAndKeepsToItsGuard) {
  DesktopRun run(page_options("/e2e/hub.html"));
  REQUIRE_RUN(run);
  auto main = run.wait_report("hub-main", 40s);
  ASSERT_TRUE(main) << "the page never reported";
  const Json& r = *main;
  for (const char* key : {"lead", "space", "slash", "empty"})
    EXPECT_EQ(error_of(r, key), "That provider could not be opened.") << key;
  EXPECT_TRUE(r["first"]["ok"].get<bool>()) << r["first"];
  EXPECT_TRUE(r["first"]["value"].is_null());
  ASSERT_TRUE(r["walked"].is_object()) << "the window never reached the second dashboard";
  EXPECT_TRUE(r["second"]["ok"].get<bool>()) << r["second"];

  // The first page, at the caller's origin, with no bridge of any kind.
  auto first = run.wait_report("hub-page-0", 5s);
  ASSERT_TRUE(first);
  std::string href = (*first)["href"];
  std::string origin = href.substr(0, href.find("/api/"));
  EXPECT_EQ(origin.rfind("http://127.0.0.1:47", 0), 0u) << href;
  EXPECT_EQ(href, origin + "/api/hub/provider/example-2.x_y");
  EXPECT_EQ((*first)["zero"], "undefined");
  EXPECT_EQ((*first)["core"], "undefined");
  EXPECT_EQ((*first)["webkit"], "undefined") << "the window must have no message handler";

  // Its guard: another payload page is refused; one dashboard after a provider
  // page; a second dashboard origin only after a provider page again.
  EXPECT_EQ(run.wait_report("hub-stayed-other", 5s).value_or(Json())["href"], href);
  auto dash_a = run.wait_report("dash-a-1", 5s);
  ASSERT_TRUE(dash_a);
  std::string a = (*dash_a)["href"];
  EXPECT_EQ(a.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(run.wait_report("dash-a-stayed", 5s).value_or(Json())["href"], a);
  EXPECT_EQ(run.wait_report("hub-page-1", 5s).value_or(Json())["href"], origin + "/api/hub/providers");
  std::string b = r["walked"]["href"];
  EXPECT_EQ(b.substr(b.find("/dashboard")), "/dashboard/x");
  EXPECT_NE(b.substr(0, b.find("/dashboard")), a.substr(0, a.find("/dashboard")));

  // A second request moves the same window.
  EXPECT_EQ(run.wait_report("hub-page-2", 10s).value_or(Json())["href"], origin + "/api/hub/provider/other-one");
  auto windows = test::windows_of_process(run.display(), run.pid());
  ASSERT_EQ(windows.size(), 2u);
  std::set<std::string> titles;
  for (auto& w : windows) {
    titles.insert(w.title);
    if (w.title == "Provider accounts") {
      EXPECT_EQ(w.width, 1080);
      EXPECT_EQ(w.height, 780);
    }
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Tovalmere", "Provider accounts"}));
  test::save_screenshot_png(run.display(), test::screenshot_folder() / "provider-accounts.png");
  EXPECT_TRUE(run.opened().empty()) << "the window handed a link outside";
}

TEST(LinksE2E, MenuReloadCloseTabAndDictationSettings) {
  DesktopRun run(page_options("/e2e/menu.html"));
  REQUIRE_RUN(run);
  auto first = run.wait_report("menu-load-1", 60s);
  ASSERT_TRUE(first) << "the menu page never reported";
  const std::string page = (*first)["href"];

  // Reload: the primary modifier and R.
  ASSERT_TRUE(test::press_keys_in(run.display(), run.pid(), {"Control_L"}, "r"));
  auto second = run.wait_report("menu-load-2", 10s);
  ASSERT_TRUE(second) << "Reload did not reload the page";
  EXPECT_EQ((*second)["href"], page);

  // Close Tab: the page hears its event; the window stays.
  ASSERT_TRUE(test::press_keys_in(run.display(), run.pid(), {"Control_L"}, "w"));
  auto closed = run.wait_report("menu-close-tab", 10s);
  ASSERT_TRUE(closed) << "Close Tab sent nothing";
  EXPECT_EQ((*closed)["count"], 1);
  EXPECT_EQ((*closed)["type"], "tovalmere:close-tab");
  std::this_thread::sleep_for(300ms);  // a window to show that the window does not close
  EXPECT_EQ(test::windows_of_process(run.display(), run.pid()).size(), 1u);

  // Editing keys go to the page, which sees them first.
  ASSERT_TRUE(test::press_keys_in(run.display(), run.pid(), {"Control_L"}, "a"));
  ASSERT_TRUE(test::press_keys_in(run.display(), run.pid(), {"Control_L"}, "x"));
  auto cut = run.wait_report("menu-text-empty", 10s);
  ASSERT_TRUE(cut) << "Ctrl+A, Ctrl+X did not cut the text";
  EXPECT_EQ((*cut)["keys"], Json::array({"a", "x"}));

  // Menus are walked with the keyboard: F10 opens the first, arrows move on.
  // Each key waits for what it shows: F10 and Right a different open menu,
  // Down a different highlight inside it.
  auto menu_pixels = [&] {
    std::vector<uint8_t> out;
    auto popups = test::popups_on(run.display());
    auto screen = test::grab_screen(run.display());
    if (popups.empty() || !screen) return out;
    const auto& p = popups.back();
    for (int y = std::max(p.y, 0); y < std::min(p.y + p.height, screen->height); ++y) {
      int x0 = std::max(p.x, 0), x1 = std::min(p.x + p.width, screen->width);
      if (x1 <= x0) continue;
      auto row = screen->rgb.begin() + (size_t(y) * screen->width + x0) * 3;
      out.insert(out.end(), row, row + size_t(x1 - x0) * 3);
    }
    return out;
  };
  auto choose = [&](int rights, int downs, const char* shot) {
    auto before = test::popups_on(run.display());
    ASSERT_TRUE(test::press_key_in(run.display(), run.pid(), "F10"));
    ASSERT_TRUE(test::wait_until([&] {
      auto now = test::popups_on(run.display());
      return !now.empty() && now != before;
    }, 10s)) << "F10 opened no menu";
    for (int i = 0; i < rights; ++i) {
      before = test::popups_on(run.display());
      ASSERT_TRUE(test::press_key_in(run.display(), run.pid(), "Right"));
      ASSERT_TRUE(test::wait_until([&] {
        auto now = test::popups_on(run.display());
        return !now.empty() && now != before;
      }, 10s)) << "Right opened no next menu";
    }
    for (int i = 0; i < downs; ++i) {
      auto shown = menu_pixels();
      ASSERT_TRUE(test::press_key_in(run.display(), run.pid(), "Down"));
      ASSERT_TRUE(test::wait_until([&] {
        auto now = menu_pixels();
        return !now.empty() && now != shown;
      }, 10s)) << "Down moved no highlight";
    }
    if (shot) test::save_screenshot_png(run.display(), test::screenshot_folder() / shot);
    ASSERT_TRUE(test::press_key_in(run.display(), run.pid(), "Return"));
  };
  // Edit > Paste: Undo, Redo, Cut, Copy, Paste.
  choose(1, 5, nullptr);
  auto pasted = run.wait_report("menu-text-full", 10s);
  ASSERT_TRUE(pasted) << "Edit > Paste did nothing";
  EXPECT_EQ((*pasted)["value"], "hello world");

  // View > Dictation settings…: Toggle Full Screen, Reload, Dictation settings….
  choose(2, 3, "view-menu.png");
  auto settings = run.wait_report("settings", 10s);
  ASSERT_TRUE(settings) << "Dictation settings did not open the settings page";
  EXPECT_EQ((*settings)["href"], page.substr(0, page.find("/e2e/")) + "/settings?section=voice");
  EXPECT_EQ((*settings)["section"], "voice");
}

}  // namespace
}  // namespace tov
