// The indicator panel for real: the example payload's indicator page in a
// floating panel under Xvfb. It sits at the top of the screen, leaves the
// keyboard focus where it was, lets clicks through and draws every main state
// with its whole label. On a display of its own, what reaches the screen:
// without a compositor only the pill, and nothing once the panel hides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "context/context.h"
#include "context/page_bridge.h"
#include "orbel/internal.h"
#include "orbel/orbel.h"
#include "orbel/panel.h"
#include "shell/page_assets.h"
#include "support/desktop_harness.h"
#include "support/test_env.h"
#include "voice/runtime/indicator.h"

// After the project's headers: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace tov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Window focused_window(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}

class IndicatorPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      static test::VirtualDisplay* display = new test::VirtualDisplay(1920, 1080);
      REQUIRE_DISPLAY(display->ok(), "no display could be opened");
      setenv("DISPLAY", display->name().c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    auto ready = tmp.path() / "ready";
    server = std::make_unique<test::Spawned>(
        std::vector<std::string>{"node", std::string(TOVALMERE_SOURCE_DIR) + "/examples/payload/launch-server.mjs"},
        test::RunOptions{{{"TOVALMERE_DESKTOP_READY_FILE", ready.string()}}});
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready); }, 20s)) << "the payload server never got ready";
    port = std::stoi(test::read_text(ready));

    auto context = generated_context(embedded_page_assets());
    ASSERT_TRUE(context);
    orbel::Builder b;
    b.dispatcher = [this](CommandCall& c) {
      dispatched.push_back(c.command + " " + (c.webview ? c.webview->window_label() : std::string("-")) + " " +
                           (c.args.is_object() ? c.args.value("probe", "") : std::string()));
      return false;
    };
    auto built = orbel::build(std::move(b), std::move(*context));
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
  }

  // The window the person is typing in, across the top of the screen where
  // the panel goes, focused.
  void open_holder() {
    WindowSpec holder_spec;
    holder_spec.label = "main";
    holder_spec.title = "holder";
    holder_spec.url = "orbel://localhost/index.html";
    holder_spec.width = 1920;
    holder_spec.height = 500;
    holder_spec.on_page_load = [this](ShellWebview&, const std::string&, PageLoadEvent e) {
      if (e == PageLoadEvent::Finished) ++holder_loads;
    };
    ASSERT_TRUE(app->build_window(holder_spec));
    ASSERT_TRUE(app->run_until([&] { return holder_loads > 0; }, 20s));
    auto* holder = app->impl().find("main");
    gtk_window_move(holder->gtk_window(), 0, 0);
    ASSERT_TRUE(app->run_until([&] { return gtk_widget_get_window(GTK_WIDGET(holder->gtk_window())); }, 5s));
    holder_xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(holder->gtk_window())));
    Display* xd = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(xd, holder_xid, RevertToParent, CurrentTime);
    XSync(xd, False);
    display = gdk_display_get_name(gdk_display_get_default());
    ASSERT_EQ(focused_window(display), holder_xid);
  }

  // The panel on the example payload's indicator page, loaded and hidden.
  void open_panel() {
    emit = [this](const Json& body) {
      app->emit(voice::kVoiceEventName, body);
      return true;
    };
    spec.label = std::string(voice::kIndicatorWindowLabel);
    spec.title = "Voice";
    spec.url = "http://127.0.0.1:" + std::to_string(port) + "/voice-indicator";
    spec.width = 180;
    spec.height = 160;
    spec.init_scripts = {page_bridge_script()};
    spec.on_page_load = [this, cell = cell](ShellWebview&, const std::string&, PageLoadEvent e) {
      voice::handle_indicator_page_load(*cell, emit, e);
      if (e == PageLoadEvent::Finished) ++panel_loads;
    };
    spec.on_listen = [this, cell = cell](ShellWebview&, const std::string&) {
      voice::handle_indicator_listen(*cell, emit);
    };
    auto built = orbel::build_panel_window(*app, spec);
    ASSERT_TRUE(built) << built.error();
    panel = *built;
    ASSERT_TRUE(app->run_until([&] { return panel_loads > 0; }, 20s));
    screens = orbel::display_screens();
    part.main = &app->main_thread();
    part.screens = screens.get();
    part.window = panel;
    part.state = cell;
    part.emit = emit;
  }

  std::string page_state(const std::string& which) {
    auto r = app->call_page_function(spec.label, "return window." + which + " || '';", 20s);
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // Shows or publishes until the page has drawn the state and two animation
  // frames have passed (the page starts listening a moment after it loads).
  ::testing::AssertionResult put(const voice::IndicatorSnapshot& snap) {
    std::string text(voice::indicator_state_text(snap.state));
    bool done = app->run_until(
        [&] {
          auto r = shown ? voice::publish_indicator_state(part, snap) : voice::show_indicator(part, snap);
          shown = shown || r.has_value();
          return r && page_state("indicatorPainted") == text;
        },
        20s);
    if (!done) return ::testing::AssertionFailure() << "the page never drew " << text;
    return ::testing::AssertionSuccess();
  }

  bool panel_visible() { return gtk_widget_get_visible(GTK_WIDGET(app->impl().find(spec.label)->gtk_window())); }

  test::TempDir tmp;
  std::unique_ptr<test::Spawned> server;
  int port = 0;
  std::unique_ptr<orbel::App> app;

  std::string display;
  int holder_loads = 0;
  Window holder_xid = 0;
  std::shared_ptr<voice::SharedVoiceState> cell = std::make_shared<voice::SharedVoiceState>();
  voice::VoiceEventSink emit;
  WindowSpec spec;
  int panel_loads = 0;
  std::shared_ptr<platform::PanelWindow> panel;
  std::unique_ptr<platform::Screens> screens;
  voice::IndicatorPart part;
  bool shown = false;

  // "<command> <window label>" of every call that reached the dispatcher.
  std::vector<std::string> dispatched;
};

TEST_F(IndicatorPanel, FloatsAtTheTopWithoutFocusAndLetsClicksThrough) {
  ASSERT_NO_FATAL_FAILURE(open_holder());
  ASSERT_TRUE(app->call_page_function("main",
                                      "window.clicks = []; document.addEventListener('mousedown', "
                                      "(e) => window.clicks.push([e.screenX, e.screenY])); return true;",
                                      20s));
  ASSERT_NO_FATAL_FAILURE(open_panel());

  // Each state's dot colour, different from the one before it.
  const std::pair<voice::IndicatorState, uint32_t> states[] = {
      {voice::IndicatorState::Starting, 0x5aa9ff},       {voice::IndicatorState::Listening, 0xe5484d},
      {voice::IndicatorState::Transcribing, 0x5aa9ff},   {voice::IndicatorState::InsertedAndCopied, 0x4cc38a},
      {voice::IndicatorState::SavedInsertion, 0xffcf5c}, {voice::IndicatorState::Cancelled, 0x999999},
      {voice::IndicatorState::Failed, 0xe5484d},
  };
  for (auto [state, dot] : states) {
    voice::IndicatorSnapshot snap;
    snap.state = state;
    snap.level = 600;
    snap.elapsed_ms = 4200;
    std::string text(voice::indicator_state_text(state));
    ASSERT_TRUE(put(snap));
    auto frame = panel->frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->y, 0) << text;
    EXPECT_EQ(frame->x, (1920 - 180) / 2) << text;
    EXPECT_EQ(frame->width, 180) << text;
    EXPECT_EQ(frame->height, 160) << text;
    EXPECT_EQ(focused_window(display), holder_xid) << text;
    // The screenshots are for people to look at (each state has its own dot
    // colour, `dot`); this display is shared with other tests, so what
    // reaches the screen is checked on a display of its own (IndicatorScreen).
    (void)dot;
    auto shot_file = test::screenshot_folder() / ("indicator-" + text + ".png");
    fs::create_directories(shot_file.parent_path());
    EXPECT_EQ(test::run_program({"import", "-window", "root", shot_file.string()}).exit_code, 0);
  }

  // A click on the panel reaches the window beneath.
  ASSERT_TRUE(test::click_at(display, 960, 30));
  ASSERT_TRUE(app->run_until(
      [&] {
        auto r = app->call_page_function("main", "return window.clicks.length;", 20s);
        return r && r->is_number() && r->get<int>() > 0;
      },
      10s));
  EXPECT_EQ(focused_window(display), holder_xid);

  // Hidden after the delay; a reload of the page gets the latest body again.
  voice::spawn_delayed_window_message(part, 0);
  ASSERT_TRUE(app->run_until([&] { return !panel_visible(); }, 10s));
  ASSERT_TRUE(app->impl().find(spec.label)->reload());
  ASSERT_TRUE(app->run_until([&] { return panel_loads > 1 && page_state("indicatorDrawn.state") == "failed"; }, 20s));
}

// What a person sees, on a display of the test's own so that no other window
// comes between: by default with no compositor, where nothing is see-through.
// Pixels that differ between two shots outside `keep` (defined below).
size_t differing_outside(const test::Screenshot& a, const test::Screenshot& b, std::optional<platform::Rect> keep);

class IndicatorScreen : public IndicatorPanel {
 protected:
  void SetUp() override {
    // GTK opens the display once per process; the first to come gets one of
    // its own, later ones keep what is open.
    static std::string own_name;
    if (!gdk_display_get_default()) {
      static test::VirtualDisplay own(1920, 1080);
      REQUIRE_DISPLAY(own.ok(), "no private X server could be started");
      setenv("DISPLAY", own.name().c_str(), 1);
      own_name = own.name();
    }
    ASSERT_NO_FATAL_FAILURE(IndicatorPanel::SetUp());
    GdkScreen* screen = gdk_screen_get_default();
    if (with_compositor) {
      // Never on a display that other tests share.
      if (own_name != gdk_display_get_name(gdk_display_get_default())) GTEST_SKIP() << "the display is shared";
      compositor = std::make_unique<test::Spawned>(
          std::vector<std::string>{"xcompmgr", "-d", own_name});
      ASSERT_TRUE(app->run_until([&] { return gdk_screen_is_composited(screen) || !compositor->running(); }, 20s));
      ASSERT_TRUE(compositor->running()) << "xcompmgr did not start";
    } else if (gdk_screen_is_composited(screen)) {
      GTEST_SKIP() << "a compositor blends this display";
    }
  }
  void TearDown() override {
    if (!compositor) return;
    compositor.reset();
    // The next test here finds the display as it was.
    EXPECT_TRUE(app->run_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 20s));
  }

  bool with_compositor = false;
  std::unique_ptr<test::Spawned> compositor;

  // The screen, once two grabs in a row agree (a window's contents can reach
  // the screen a moment after the page drew them).
  std::optional<test::Screenshot> settled(const std::function<bool(const test::Screenshot&)>& good) {
    std::optional<test::Screenshot> last, now;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // The loop runs between grabs: the windows draw on its frames.
      app->run_until([] { return false; }, 100ms);
      now = test::grab_screen(display);
      if (now && last && now->rgb == last->rgb && good(*now)) break;
      last = now;
    }
    return now;
  }

  // The holder's page turned into stripes no panel background could pass
  // for, and nothing that moves; the screen once it shows them. Each stripe
  // is a block of one colour: WebKit draws a gradient's tile again later,
  // smoothed differently, so gradient stripes do not stay the same pixels.
  std::optional<test::Screenshot> show_backdrop() {
    auto set = app->call_page_function("main",
                                       "document.body.replaceChildren(); document.body.style.margin = '0'; "
                                       "for (let x = 0; x < 1920; x += 24) { const s = document.createElement('div'); "
                                       "s.style.cssText = `position:fixed;top:0;bottom:0;left:${x}px;width:24px;` + "
                                       "`background:${x % 48 ? '#e9c46a' : '#2a6f97'}`; document.body.append(s); } "
                                       "return true;",
                                       20s);
    if (!set) return std::nullopt;
    // Both stripes in every part of the holder: WebKit's tiles reach the
    // screen one by one.
    auto backdrop = [](const test::Screenshot& s) {
      for (int y = 0; y < 500; y += 100)
        for (int x = 0; x < 1920; x += 120)
          if (s.count_near(0x2a6f97, 4, x, y, x + 120, y + 100) < 3000 ||
              s.count_near(0xe9c46a, 4, x, y, x + 120, y + 100) < 3000)
            return false;
      return true;
    };
    auto shot = settled(backdrop);
    if (!shot) return std::nullopt;
    save(*shot, "before");
    if (!backdrop(*shot)) {
      ADD_FAILURE() << "the backdrop never reached the screen";
      return std::nullopt;
    }
    return shot;
  }

  // Kept for people to look at.
  void save(const test::Screenshot& shot, const std::string& name) {
    std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto file = test::screenshot_folder() / ("indicator-" + test_name + "-" + name + ".ppm");
    fs::create_directories(file.parent_path());
    std::string data = "P6\n" + std::to_string(shot.width) + " " + std::to_string(shot.height) + "\n255\n";
    data.append(reinterpret_cast<const char*>(shot.rgb.data()), shot.rgb.size());
    test::write_text(file, data);
    auto png = file;
    png.replace_extension(".png");
    if (test::run_program({"convert", file.string(), png.string()}).exit_code == 0) fs::remove(file);
  }

  // Hides the panel; the screen is then as it was in `before`.
  void hide_and_expect(const test::Screenshot& before) {
    voice::spawn_delayed_window_message(part, 0);
    ASSERT_TRUE(app->run_until([&] { return !panel_visible(); }, 10s));
    auto after = settled([&](const test::Screenshot& s) { return differing_outside(before, s, std::nullopt) == 0; });
    ASSERT_TRUE(after);
    save(*after, "after");
    EXPECT_EQ(differing_outside(before, *after, std::nullopt), 0u) << "the hidden panel left something behind";
  }

  // The pill's box on the screen, from the page's own layout.
  std::optional<platform::Rect> pill_box() {
    auto frame = panel->frame();
    auto r = app->call_page_function(
        spec.label, "const b = document.getElementById('pill').getBoundingClientRect(); return [b.x, b.y, b.width, b.height];",
        20s);
    if (!frame || !r || !r->is_array() || r->size() != 4) return std::nullopt;
    return platform::Rect{frame->x + (*r)[0].get<double>(), frame->y + (*r)[1].get<double>(), (*r)[2].get<double>(),
                          (*r)[3].get<double>()};
  }
};

// Pixels that differ between two shots outside `keep` (grown by a pixel for
// the pill's soft edge).
size_t differing_outside(const test::Screenshot& a, const test::Screenshot& b, std::optional<platform::Rect> keep) {
  size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (keep && x >= keep->x - 1 && x < keep->x + keep->width + 1 && y >= keep->y - 1 &&
          y < keep->y + keep->height + 1)
        continue;
      size_t i = (size_t(y) * a.width + x) * 3;
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > 2) {
          ++n;
          break;
        }
    }
  return n;
}

// Another program's window over the page and gone again: the page is drawn
// again where it was covered.
TEST_F(IndicatorScreen, APageUncoveredByAnotherWindowIsDrawnAgain) {
  ASSERT_NO_FATAL_FAILURE(open_holder());
  auto before = show_backdrop();
  ASSERT_TRUE(before);
  Display* other = XOpenDisplay(display.c_str());
  ASSERT_TRUE(other);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xff0000;
  Window cover = XCreateWindow(other, DefaultRootWindow(other), 100, 50, 300, 200, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(other, cover);
  XSync(other, False);
  auto covered = settled([](const test::Screenshot& s) { return s.count_near(0xff0000, 0, 100, 50, 400, 250) == 60000; });
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->count_near(0xff0000, 0, 100, 50, 400, 250), 60000u);
  XUnmapWindow(other, cover);
  XDestroyWindow(other, cover);
  XCloseDisplay(other);
  auto after = settled([&](const test::Screenshot& s) { return differing_outside(*before, s, std::nullopt) == 0; });
  ASSERT_TRUE(after);
  save(*after, "uncovered");
  EXPECT_EQ(differing_outside(*before, *after, std::nullopt), 0u);
}

TEST_F(IndicatorScreen, ShowsOnlyThePillAndLeavesNothingWhenHidden) {
  ASSERT_NO_FATAL_FAILURE(open_holder());
  auto before = show_backdrop();
  ASSERT_TRUE(before);

  // Built and loaded, still hidden: nothing of it on the screen.
  ASSERT_NO_FATAL_FAILURE(open_panel());
  auto hidden = settled([](const test::Screenshot&) { return true; });
  ASSERT_TRUE(hidden);
  EXPECT_EQ(differing_outside(*before, *hidden, std::nullopt), 0u) << "the hidden panel shows";

  struct Case {
    voice::IndicatorState state;
    std::optional<std::string> notice;
    uint32_t dot;
  };
  // Growing and shrinking: a notice makes the pill taller, the next state is
  // short again; "Saved: not transcribed" is the longest label.
  const Case cases[] = {
      {voice::IndicatorState::Listening, std::nullopt, 0xe5484d},
      {voice::IndicatorState::InsertedAndCopied, "Text could not be copied.", 0x4cc38a},
      {voice::IndicatorState::Failed, std::nullopt, 0xe5484d},
      {voice::IndicatorState::SavedTranscription, std::nullopt, 0xffcf5c},
  };
  for (const auto& c : cases) {
    voice::IndicatorSnapshot snap;
    snap.state = c.state;
    snap.level = 600;
    snap.elapsed_ms = 754000;
    snap.notice = c.notice;
    std::string text(voice::indicator_state_text(c.state));
    ASSERT_TRUE(put(snap));
    auto box = pill_box();
    ASSERT_TRUE(box) << text;
    int x0 = int(box->x), y0 = int(box->y), x1 = int(box->x + box->width), y1 = int(box->y + box->height);
    auto shot = settled([&](const test::Screenshot& s) {
      return s.count_near(c.dot, 8, x0, y0, x1, y1) > 40 && differing_outside(*before, s, box) == 0;
    });
    ASSERT_TRUE(shot) << text;
    save(*shot, text);
    EXPECT_GT(shot->count_near(c.dot, 8, x0, y0, x1, y1), 40u) << text << ": the pill is not on the screen";
    EXPECT_GT(shot->count_near(0x18181c, 8, x0, y0, x1, y1), size_t(box->width * box->height / 2))
        << text << ": the pill is not on the screen";
    EXPECT_EQ(differing_outside(*before, *shot, box), 0u) << text << ": the panel shows outside its pill";
  }

  // Hidden: the screen is as it was before the panel came.
  ASSERT_NO_FATAL_FAILURE(hide_and_expect(*before));
}

// With a compositor the panel is see-through and takes no shape: what lies
// beneath shows around the pill, and nothing stays once it hides.
class IndicatorScreenComposited : public IndicatorScreen {
 protected:
  IndicatorScreenComposited() { with_compositor = true; }
};

TEST_F(IndicatorScreenComposited, ShowsThePillOverWhatLiesBeneath) {
  ASSERT_NO_FATAL_FAILURE(open_holder());
  auto before = show_backdrop();
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(open_panel());
  GtkWidget* window = GTK_WIDGET(app->impl().find(spec.label)->gtk_window());
  EXPECT_EQ(gtk_widget_get_visual(window), gdk_screen_get_rgba_visual(gdk_screen_get_default()));

  voice::IndicatorSnapshot snap;
  snap.state = voice::IndicatorState::Failed;
  snap.elapsed_ms = 754000;
  ASSERT_TRUE(put(snap));
  auto box = pill_box();
  ASSERT_TRUE(box);
  int x0 = int(box->x), y0 = int(box->y), x1 = int(box->x + box->width), y1 = int(box->y + box->height);
  // The pill's shadow falls around it.
  platform::Rect shade{box->x - 24, box->y - 24, box->width + 48, box->height + 48};
  auto shot = settled([&](const test::Screenshot& s) {
    return s.count_near(0xe5484d, 8, x0, y0, x1, y1) > 40 && differing_outside(*before, s, shade) == 0;
  });
  ASSERT_TRUE(shot);
  save(*shot, "failed");
  EXPECT_GT(shot->count_near(0xe5484d, 8, x0, y0, x1, y1), 40u) << "the pill is not on the screen";
  EXPECT_EQ(differing_outside(*before, *shot, shade), 0u) << "the panel is not see-through";
  // The backdrop shows in the panel's corners, beside the pill.
  auto frame = panel->frame();
  ASSERT_TRUE(frame);
  EXPECT_GT(shot->count_near(0x2a6f97, 8, int(frame->x), int(frame->y + frame->height) - 30, int(frame->x) + 30,
                             int(frame->y + frame->height)),
            100u);
  Display* xd = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Bool bounding = False, clip = False;
  int bx, by, cx, cy;
  unsigned bw, bh, cw, ch;
  XShapeQueryExtents(xd, gdk_x11_window_get_xid(gtk_widget_get_window(window)), &bounding, &bx, &by, &bw, &bh, &clip,
                     &cx, &cy, &cw, &ch);
  EXPECT_FALSE(bounding) << "the panel took a shape";

  ASSERT_NO_FATAL_FAILURE(hide_and_expect(*before));
}

// Every label the indicator shows fits whole, with the longest clock it
// shows.
TEST_F(IndicatorPanel, EveryLabelFitsWhole) {
  ASSERT_NO_FATAL_FAILURE(open_panel());
  for (int i = 0; i <= int(voice::IndicatorState::Failed); ++i) {
    voice::IndicatorSnapshot snap;
    snap.state = voice::IndicatorState(i);
    snap.level = 600;
    snap.elapsed_ms = 5999000;
    std::string text(voice::indicator_state_text(snap.state));
    ASSERT_TRUE(put(snap)) << text;
    auto fits = app->call_page_function(
        spec.label,
        "const l = document.getElementById('label'), b = document.getElementById('pill').getBoundingClientRect();"
        "if (l.scrollWidth <= l.clientWidth && l.scrollHeight <= l.clientHeight && b.x >= 0 && "
        "    b.x + b.width <= innerWidth && b.y + b.height <= innerHeight) return true;"
        "return `label ${l.scrollWidth}x${l.scrollHeight} in ${l.clientWidth}x${l.clientHeight}, "
        "pill ${b.x},${b.y} ${b.width}x${b.height} in ${innerWidth}x${innerHeight}`;",
        20s);
    ASSERT_TRUE(fits) << text;
    EXPECT_EQ(*fits, Json(true)) << text;
  }
}

// The panel's page loads beside the main window's in a web process of its
// own, with its own label and bridge.
TEST_F(IndicatorPanel, LoadsInAWebProcessOfItsOwnWithItsOwnLabelAndBridge) {
  // Every web process the shell's context starts is counted as it starts.
  int started = 0;
  g_signal_connect(app->impl().web_context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer n) { ++*static_cast<int*>(n); }), &started);
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  WindowSpec main_spec;
  main_spec.label = "main";
  main_spec.title = "main";
  main_spec.url = base;
  main_spec.init_scripts = {page_bridge_script()};
  int main_loads = 0;
  main_spec.on_page_load = [&](ShellWebview&, const std::string&, PageLoadEvent e) {
    if (e == PageLoadEvent::Finished) ++main_loads;
  };
  ASSERT_TRUE(app->build_window(main_spec));
  ASSERT_TRUE(app->run_until([&] { return main_loads > 0; }, 20s));
  ASSERT_GE(started, 1);
  int before_panel = started;

  WindowSpec spec;
  spec.label = std::string(voice::kIndicatorWindowLabel);
  spec.title = "Voice";
  spec.url = base + "voice-indicator";
  spec.width = 180;
  spec.height = 160;
  spec.init_scripts = {page_bridge_script()};
  int panel_loads = 0, panel_listens = 0;
  spec.on_page_load = [&](ShellWebview&, const std::string&, PageLoadEvent e) {
    if (e == PageLoadEvent::Finished) ++panel_loads;
  };
  spec.on_listen = [&](ShellWebview&, const std::string&) { ++panel_listens; };
  auto panel = orbel::build_panel_window(*app, spec);
  ASSERT_TRUE(panel) << panel.error();
  // The page's own listener is admitted: it may listen.
  ASSERT_TRUE(app->run_until([&] { return panel_loads > 0 && panel_listens > 0; }, 20s));
  EXPECT_GT(started, before_panel) << "the panel's page shares the main window's web process";

  auto call = [&](const std::string& label, const std::string& expression) {
    auto r = app->call_page_function(label, "try { return { ok: true, value: await (" + expression +
                                                ") }; } catch (e) { return { ok: false, error: String(e) }; }",
                                     20s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  };
  // The panel's page may not call Voice; the main window's may, and its call
  // reaches the dispatcher as the main window's.
  Json refused = call(spec.label, "window.__orbel__.invoke('tovalmere_voice', {probe: 'panel'})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("Command tovalmere_voice not allowed by ACL"), std::string::npos) << refused;
  (void)call("main", "window.__orbel__.invoke('tovalmere_voice', {probe: 'main'})");
  EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "tovalmere_voice main main"), 1);
  for (const auto& d : dispatched) EXPECT_EQ(d.find(spec.label), std::string::npos) << d;
  EXPECT_EQ(call(spec.label, "typeof window.zero.listen")["value"], "function");

  // An event reaches the panel's listener.
  auto cell = std::make_shared<voice::SharedVoiceState>();
  voice::IndicatorPart part;
  auto screens = orbel::display_screens();
  part.main = &app->main_thread();
  part.screens = screens.get();
  part.window = *panel;
  part.state = cell;
  part.emit = [this](const Json& body) {
    app->emit(voice::kVoiceEventName, body);
    return true;
  };
  voice::IndicatorSnapshot snap;
  snap.state = voice::IndicatorState::Listening;
  std::string text(voice::indicator_state_text(snap.state));
  ASSERT_TRUE(app->run_until(
      [&] {
        (void)voice::show_indicator(part, snap);
        auto r = app->call_page_function(spec.label, "return window.indicatorPainted || '';", 20s);
        return r && *r == text;
      },
      20s));
}

}  // namespace
}  // namespace tov
