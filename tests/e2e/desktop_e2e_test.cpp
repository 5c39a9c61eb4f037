// The real program under a virtual display of its own, on the example payload
// in a temporary home: first screen, start-up navigation, the page bridge as
// pages see it, command admission, the trace, and the exit path.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/unique_fd.h"
#include "support/desktop_harness.h"

namespace tov {
namespace {

using namespace std::chrono_literals;
using test::DesktopRun;
using test::DesktopRunOptions;

// The first screen's mark is a 56 × 56 square of #2c2c2b in the middle of the
// 1280 × 860 window, which sits at the top left of the screen.
constexpr uint32_t kMarkColour = 0x2c2c2b;
constexpr int kWinW = 1280, kWinH = 860;

size_t mark_pixels(const test::Screenshot& s) {
  return s.count_near(kMarkColour, 2, kWinW / 2 - 100, kWinH / 2 - 120, kWinW / 2 + 100, kWinH / 2 + 40);
}

std::string error_of(const Json& r, const char* key) {
  const Json& v = r[key];
  return v.value("ok", true) ? std::string("(resolved)") : v.value("error", std::string("(not text)"));
}

}  // namespace

TEST(DesktopE2E, FirstScreenThenPayloadWithTraceAndSigterm) {
  DesktopRunOptions o;
  o.ready_delay_ms = 600000;  // the test writes the ready file itself
  o.destination_text = "Your notes";
  DesktopRun run(o);
  REQUIRE_RUN(run);

  ASSERT_TRUE(run.wait_trace("first-product-frame-painted", 60s)) << "the first screen never painted";
  // The painted frame reaches the screen a little later under load.
  std::optional<test::Screenshot> first;
  EXPECT_TRUE(test::wait_until([&] {
    first = test::grab_screen(run.display());
    return first && mark_pixels(*first) > 2000u;
  }, 10s)) << "the product mark is not on the first screen";
  test::save_screenshot_png(run.display(), test::screenshot_folder() / "first-screen.png");
  EXPECT_FALSE(run.wait_trace("first-html-byte", 300ms)) << "left the first screen before the server was ready";

  // The window moves to the payload once the ready file appears.
  auto port = run.wait_server_port(60s);
  ASSERT_TRUE(port);
  run.write_ready_file(*port);

  ASSERT_TRUE(run.wait_trace("destination-content-stable", 60s)) << "the payload page never became readable";
  test::save_screenshot_png(run.display(), test::screenshot_folder() / "payload-home.png");
  // The indicator panel's page loads beside it, once, and may listen.
  auto panel = run.wait_report("indicator-page", 60s);
  ASSERT_TRUE(panel) << "the indicator panel's page never loaded";
  EXPECT_EQ((*panel)["asked"], 1) << panel->dump();
  EXPECT_EQ((*panel)["listen"], "function") << panel->dump();
  EXPECT_TRUE((*panel)["href"].get<std::string>().ends_with("/voice-indicator")) << panel->dump();
  // A person's Tab press on the stable page is an ordinary interaction.
  ASSERT_TRUE(test::press_key_in(run.display(), run.pid(), "Tab"));
  EXPECT_TRUE(run.wait_trace("ordinary-interaction-accepted", 10s));

  std::vector<std::string> names;
  for (auto& j : run.trace()) names.push_back(j.value("name", ""));
  std::vector<std::string> expected = {"packaged-runtime-process-spawned", "native-window-build-started",
                                       "native-window-created",            "first-product-frame-painted",
                                       "first-html-byte",                  "first-workspace-chrome-frame",
                                       "destination-content-stable",       "ordinary-interaction-accepted"};
  EXPECT_EQ(names, expected);
  for (auto& j : run.trace()) {
    std::string name = j.value("name", "");
    if (name.rfind("native-", 0) == 0 || name.rfind("packaged-", 0) == 0) {
      EXPECT_EQ(j["source"], "shell") << name;
      EXPECT_EQ(j["sourcePid"], run.pid()) << name;
    } else {
      EXPECT_EQ(j["source"], "webview") << name;
      std::string origin = j.value("observedOrigin", "");
      if (name == "first-product-frame-painted")
        EXPECT_EQ(origin, "orbel://localhost");
      else
        EXPECT_EQ(origin.rfind("http://127.0.0.1:47", 0), 0u) << origin;
    }
  }

  // The first-screen timing file of this run.
  bool found_start = false;
  for (auto& e : std::filesystem::directory_iterator(run.home() / "diagnostics")) {
    if (e.path().extension() != ".start") continue;
    found_start = true;
    auto j = json_parse(test::read_text(e.path()));
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j)["startedAtUnixMs"].is_number_unsigned());
    EXPECT_TRUE((*j)["firstScreenMs"].is_number_unsigned());
    EXPECT_EQ(test::read_text(e.path()).find(' '), std::string::npos);
  }
  EXPECT_TRUE(found_start);

  auto server = run.server_pid();
  ASSERT_TRUE(server);
  auto result = run.stop(SIGTERM);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(run.server_output().find("\"event\":\"stopping\""), std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(*server); }, 5s));
}

TEST(DesktopE2E, ServerThatNeverGetsReadyShowsDidNotOpen) {
  DesktopRunOptions o;
  o.ready_delay_ms = 600000;
  o.ceiling_ms = 1500;
  DesktopRun run(o);
  REQUIRE_RUN(run);

  std::optional<test::Screenshot> shot;
  bool shown = test::wait_until([&] {
    shot = test::grab_screen(run.display());
    // Only the three lines: text on white, and no product mark.
    if (!shot) return false;
    size_t ink = shot->count_not_white(0, shot->page_top(kWinW - 20), kWinW, kWinH);
    return ink > 300 && ink < size_t(kWinW) * kWinH / 50 && mark_pixels(*shot) < 20;
  }, 20s);
  test::save_screenshot_png(run.display(), test::screenshot_folder() / "did-not-open.png");
  EXPECT_TRUE(shown) << "the did-not-open state did not show";
  // The text sits in the middle of the page, nowhere else; the menu bar is above it.
  int top = shot->page_top(kWinW - 20);
  EXPECT_GT(top, 10);
  EXPECT_LT(top, 60);
  EXPECT_EQ(shot->count_not_white(0, top, kWinW, kWinH / 2 - 80), 0u);
  EXPECT_EQ(shot->count_not_white(0, kWinH / 2 + 80, kWinW, kWinH), 0u);
  EXPECT_GT(shot->count_near(0x5f5e59, 24, 0, 0, kWinW, kWinH), 50u);
  // No payload page was ever asked for.
  for (auto& j : run.trace()) EXPECT_NE(j.value("name", ""), "first-html-byte");
}

TEST(DesktopE2E, BridgeAnswersAsPagesExpect) {
  DesktopRunOptions o;
  o.home_page = "/e2e/bridge.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto report = run.wait_report("bridge", 60s);
  ASSERT_TRUE(report) << "the bridge page never reported";
  const Json& r = *report;
  ASSERT_FALSE(r.contains("failed")) << r.dump();

  EXPECT_EQ(r["pageWorld"]["zero"], "object");
  EXPECT_EQ(r["pageWorld"]["core"], "object");
  EXPECT_EQ(r["pageWorld"]["webkit"], "undefined") << "the page's world must not see the message handler";
  EXPECT_EQ(r["traceFlag"], false);

  // Rejections reach the page as the plain texts.
  struct Case {
    const char* key;
    std::string error;
  };
  std::vector<Case> cases = {
      {"voiceStart", "Voice cannot use that destination."},
      {"zoomTooBig", "2.01 is not a size this window can be"},
      {"zoomWhole", "3 is not a size this window can be"},
      {"zoomNoSize", "the zoom was asked for without a size"},
      {"unknownRequest", "tovalmere.window.resize is not a question this window answers"},
      {"menuAppend", "plugin:menu|append is not available in this window shell"},
      {"setTitle", "Command plugin:window|set_title not allowed by ACL"},
      {"caseDiffers", "Command Tovalmere_voice not allowed by ACL"},
      {"suffix", "Command tovalmere_voice  not allowed by ACL"},
      {"update", "This build does not receive application updates."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(r, c.key), c.error) << c.key;
    EXPECT_EQ(r[c.key].value("type", ""), "string") << c.key;
  }
  // Voice is up once the payload's pages are: before any indicator body the state is null.
  for (const char* key : {"voiceState", "voiceNullPayload"}) {
    EXPECT_EQ(error_of(r, key), "(resolved)") << key;
    EXPECT_TRUE(r[key].contains("value") && r[key]["value"].is_null()) << key << ": " << r[key].dump();
  }
  // Argument errors name the key.
  EXPECT_NE(error_of(r, "zoomText").find("scale"), std::string::npos);
  EXPECT_NE(error_of(r, "voiceNoPayload").find("payload"), std::string::npos);
  EXPECT_NE(error_of(r, "startupTextTime").find("observedAtUnixMs"), std::string::npos);

  for (const char* key : {"zoomOk", "zoomByOwnCommand", "drag"}) {
    EXPECT_TRUE(r[key]["ok"].get<bool>()) << key;
    EXPECT_TRUE(r[key]["value"].is_null()) << key;
  }
  Json zeros = Json::object();
  zeros["axis"] = 0;
  zeros["band"] = 0;
  zeros["inset"] = 0;
  EXPECT_EQ(r["chrome"]["value"], zeros);

  for (const char* key : {"listenOther", "listenNotFunction", "listenNativeName"})
    EXPECT_EQ(error_of(r, key), "Error: This page cannot listen to that event.") << key;
  EXPECT_TRUE(r["listenVoice"]["ok"].get<bool>());
  EXPECT_EQ(r["listenVoice"]["type"], "function");
  // Heard while listening, not after unlistening.
  ASSERT_EQ(r["heard"].size(), 1u);
  EXPECT_EQ(r["heard"][0]["type"], "first");

  EXPECT_EQ(r["appName"]["value"], "Tovalmere");
  EXPECT_EQ(r["appVersion"]["value"], "0.2.5");
  EXPECT_EQ(r["appIdentifier"]["value"], "dev.tovalmere.desktop.qmr");
  EXPECT_EQ(r["pathJoin"]["value"], "notes/today.md");
  EXPECT_EQ(r["windowTitle"]["value"], "Tovalmere");
  EXPECT_EQ(r["windowSize"]["value"]["width"], 1280);
  EXPECT_EQ(r["windowSize"]["value"]["height"], 860);
}

TEST(DesktopE2E, FrameOfAnotherOriginReachesNoCommand) {
  DesktopRunOptions o;
  o.home_page = "/e2e/iframe.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto report = run.wait_report("iframe", 60s);
  ASSERT_TRUE(report) << "the frame page never reported";
  const Json& r = *report;
  ASSERT_TRUE(r["frame"].is_object()) << "the frame never loaded: " << r.dump();
  EXPECT_EQ(r["frame"]["origin"], r["helper"]);
  const Json& f = r["frame"]["report"];
  EXPECT_EQ(f["zero"], "undefined");
  EXPECT_EQ(f["core"], "undefined");
  EXPECT_EQ(f["webkit"], "undefined");
  for (const char* key : {"parentCore", "parentZero", "parentEvent", "topEvent"})
    EXPECT_EQ(f[key].get<std::string>().rfind("blocked", 0), 0u) << key << ": " << f[key];
  // The only answer the page saw is its own call's.
  ASSERT_EQ(r["replies"].size(), 1u) << r["replies"];
  auto reply = json_parse(r["replies"][0].get<std::string>());
  ASSERT_TRUE(reply);
  EXPECT_NE((*reply)["id"], 999);
  EXPECT_NE((*reply)["id"], 998);
  EXPECT_EQ(r["own"]["inset"], 0);
}

TEST(DesktopE2E, PageAtAnotherOriginIsRefusedByTheTable) {
  DesktopRunOptions o;
  o.home_page = "/e2e/acl-start.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto report = run.wait_report("acl", 60s);
  ASSERT_TRUE(report) << "the other-origin page never reported";
  const Json& r = *report;
  EXPECT_EQ(r["origin"].get<std::string>().rfind("http://127.0.0.2:", 0), 0u);
  EXPECT_EQ(r["zero"], "object");
  EXPECT_EQ(error_of(r, "voice"), "Command tovalmere_voice not allowed by ACL");
  EXPECT_EQ(error_of(r, "window"), "Command tovalmere_window not allowed by ACL");
  EXPECT_EQ(error_of(r, "appName"), "Command plugin:app|name not allowed by ACL");
  EXPECT_EQ(error_of(r, "listen"), "Command plugin:event|listen not allowed by ACL");
}

TEST(DesktopE2E, EventsOfAPayloadPageNeverReachTheTokenPageAfterIt) {
  DesktopRunOptions o;
  o.home_page = "/e2e/leak.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  // Six rounds: a payload page listens, asks for a burst of events and leaves
  // for a token page that is refused every command.
  int received = 0;
  for (int round = 0; round < 6; ++round) {
    auto report = run.wait_report("leak-" + std::to_string(round), 60s);
    ASSERT_TRUE(report) << "round " << round << " never reported";
    EXPECT_EQ((*report)["origin"].get<std::string>().rfind("http://127.0.0.2:", 0), 0u);
    EXPECT_EQ((*report)["handler"], 1) << "the token page holds no callback where the listener's was";
    received += (*report)["received"].get<int>();
  }
  EXPECT_EQ(received, 0);
}

TEST(DesktopE2E, ClosingTheWindowStopsTheServer) {
  DesktopRunOptions o;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  ASSERT_TRUE(run.wait_trace("first-html-byte", 60s));
  auto server = run.server_pid();
  ASSERT_TRUE(server);
  ASSERT_TRUE(test::close_windows_of(run.display(), run.pid()));
  ASSERT_TRUE(run.wait_exit(15s)) << "the app did not end when its window closed";
  auto result = run.stop(SIGTERM);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(run.server_output().find("\"event\":\"stopping\""), std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(*server); }, 5s));
}

TEST(DesktopE2E, InterruptTakesTheSameExitPath) {
  DesktopRunOptions o;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  ASSERT_TRUE(run.wait_trace("first-html-byte", 60s));
  auto server = run.server_pid();
  ASSERT_TRUE(server);
  auto result = run.stop(SIGINT);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(run.server_output().find("\"event\":\"stopping\""), std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(*server); }, 5s));
}

namespace {

// Listens on 127.0.0.1:port as the payload server does (closed connections
// may still linger on it); nothing when the port is taken.
UniqueFd take_port(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
    return UniqueFd();
  return fd;
}

enum class Round { Passed, Failed, PortTakenByAnotherRun, NoDisplay };

// Starts the app, kills it with SIGKILL, checks its server ends, and starts it
// again on that server's port. Other runs on this machine share the range and
// take the lowest free port: the round holds the port from the moment it is
// free until the next server is about to listen, and tells when one took it
// all the same in the moments it must stand free.
Round kill_and_start_again() {
  std::optional<int> port;
  UniqueFd ours;
  {
    DesktopRun run(DesktopRunOptions{});
    if (!run.ok()) return Round::NoDisplay;
    port = run.wait_server_port(60s);
    auto server = run.server_pid();
    if (!port || !server) {
      ADD_FAILURE() << "the server never listened";
      return Round::Failed;
    }
    // Readable once the server has ended.
    UniqueFd server_end(static_cast<int>(::syscall(SYS_pidfd_open, *server, 0)));
    if (!server_end) {
      ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
      return Round::Failed;
    }

    EXPECT_EQ(::kill(run.pid(), SIGKILL), 0);
    // The server lets its port go a little before it ends: try for the port
    // every millisecond meanwhile. The bound only covers a loaded machine: the
    // server goes at once.
    bool gone = false;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (!ours) ours = take_port(*port);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd p{server_end.get(), POLLIN, 0};
      int polled = ::poll(&p, 1, ours ? static_cast<int>(std::max<int64_t>(left.count(), 0)) : 1);
      if (polled == 1) {
        gone = true;
        if (!ours) ours = take_port(*port);
        break;
      }
      if (std::chrono::steady_clock::now() >= give_up) break;
    }

    auto killed = run.stop(SIGKILL);
    EXPECT_EQ(killed.signal, SIGKILL);
    if (!gone) {
      ::kill(*server, SIGKILL);
      ADD_FAILURE() << "the server outlived the app";
      return Round::Failed;
    }
    // An ended server holds no port: another run took it.
    if (!ours) return Round::PortTakenByAnotherRun;
  }

  // The next start is offered that one port alone: it takes ours or none. Its
  // server stops inside listen on a FIFO of the test's; once it has the FIFO
  // open, the test lets the port go and wakes it.
  test::TempDir fixture;
  auto release = fixture / "release";
  if (::mkfifo(release.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    return Round::Failed;
  }
  test::write_text(fixture / "hold-listen.cjs",
                   "process.env.TOVALMERE_DESKTOP_PORT_BASE = '" + std::to_string(*port) + "';\n"
                   "process.env.TOVALMERE_DESKTOP_PORT_COUNT = '1';\n"
                   "const fs = require('fs');\n"
                   "const net = require('net');\n"
                   "const listen = net.Server.prototype.listen;\n"
                   "let held = false;\n"
                   "net.Server.prototype.listen = function (...args) {\n"
                   "  if (!held) {\n"
                   "    held = true;\n"
                   "    fs.readFileSync(" + json_quoted(release.string()) + ");\n"
                   "  }\n"
                   "  return listen.apply(this, args);\n"
                   "};\n");
  DesktopRunOptions again_options;
  again_options.env["NODE_OPTIONS"] = "--require=" + (fixture / "hold-listen.cjs").string();
  DesktopRun again(again_options);
  if (!again.ok()) return Round::NoDisplay;
  // Opening the FIFO to write succeeds only once the server has it open to read.
  UniqueFd go;
  bool listening = test::wait_until([&] {
    go.reset(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return go.valid();
  }, 20s);
  ours.reset();
  if (!listening) {
    ADD_FAILURE() << "the next server never came to listen\n" << again.server_output();
    return Round::Failed;
  }
  (void)!::write(go.get(), "go", 2);
  go.reset();

  const std::string none = "no free port between " + std::to_string(*port);
  std::string out;
  test::wait_until([&] {
    out = again.server_output();
    return out.find("\"event\":\"listening\"") != std::string::npos || out.find(none) != std::string::npos;
  }, 20s);
  if (out.find(none) != std::string::npos) return Round::PortTakenByAnotherRun;
  EXPECT_EQ(again.wait_server_port(0ms), port) << out;
  return Round::Passed;
}

}  // namespace

// kill -9 leaves the app no exit path: its server must go all the same, or
// each crash keeps one of the sixteen ports.
TEST(DesktopE2E, AKilledAppTakesItsServerAndLeavesItsPortFree) {
  // Another run may take the port in the moments it stands free: that round
  // proves nothing either way and is done again.
  for (int round = 0; round < 4; ++round) {
    switch (kill_and_start_again()) {
      case Round::Passed:
      case Round::Failed:
        return;
      case Round::NoDisplay:
        REQUIRE_DISPLAY(false, "no virtual display could be started");
        return;
      case Round::PortTakenByAnotherRun:
        std::printf("another run took the port in the moment it stood free; once more\n");
        break;
    }
  }
  ADD_FAILURE() << "other runs took the port every time it stood free";
}

TEST(DesktopE2E, APayloadPageThatNeverFinishesGetsTheStillOpeningNotice) {
  DesktopRunOptions o;
  o.home_page = "/e2e/slow.html";
  // Long enough for the payload's load to start on a loaded machine (the same
  // ceiling bounds that, and a start-up that took 12 s met the did-not-open
  // state at 6 s), short for a test.
  o.ceiling_ms = 20000;
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto report = run.wait_report("slow", 90s);
  ASSERT_TRUE(report) << "no notice was drawn";
  // It sits at the bottom centre of the window, over the page.
  EXPECT_TRUE(test::wait_until([&] {
    auto shot = test::grab_screen(run.display());
    return shot && shot->count_not_white(kWinW / 2 - 250, kWinH - 100, kWinW / 2 + 250, kWinH - 10) > 200;
  }, 10s));
  test::save_screenshot_png(run.display(), test::screenshot_folder() / "still-opening.png");
  const Json& r = *report;
  EXPECT_EQ(r["count"], 1);
  EXPECT_NE(r["text"].get<std::string>().find("This page has not finished opening."), std::string::npos);
  EXPECT_EQ(r["button"], "Reload");
  EXPECT_EQ(r["stillHere"], "/e2e/slow.html") << "the notice must not navigate away";
  EXPECT_GE(r["afterMs"].get<double>(), 1000.0);
}

// ---- a window whose web process ends -----------------------------------------

namespace {

const std::string kMainLoadsAgain = "Window \"main\": its web process ended (crashed); the page loads again.";

std::vector<std::string> main_window_lines(const DesktopRun& run) {
  std::vector<std::string> out;
  for (auto& line : run.launch_lines())
    if (line.starts_with("Window \"main\":")) out.push_back(line);
  return out;
}

// The late page's report: it is there, and its bridge answered.
::testing::AssertionResult came_back_with_its_bridge(DesktopRun& run) {
  auto r = run.wait_report("late", 20s);
  if (!r) return ::testing::AssertionFailure() << "the page did not come back";
  if (!r->value("ok", false) || !r->contains("voiceState"))
    return ::testing::AssertionFailure() << "its bridge did not answer: " << r->dump();
  if (!r->value("href", std::string()).ends_with("/e2e/late.html"))
    return ::testing::AssertionFailure() << "another page came: " << r->dump();
  return ::testing::AssertionSuccess();
}

}  // namespace

// The web process ends while the payload's first page is still being asked
// for: that load, which never committed, is asked for again, and the page
// comes with its bridge.
TEST(DesktopE2E, AWebProcessKilledWhileThePageLoadsComesBackWithItsBridge) {
  DesktopRunOptions o;
  o.home_page = "/e2e/late.html";  // its first request is never answered
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto asked = run.wait_report("late-asked", 60s);
  ASSERT_TRUE(asked) << "the page was never asked for";
  ASSERT_EQ((*asked)["count"], 1);
  ASSERT_FALSE(run.wait_report("late", 0ms));

  ASSERT_TRUE(run.kill_web_processes());
  EXPECT_TRUE(came_back_with_its_bridge(run));
  EXPECT_EQ((*run.wait_report("late-asked", 0ms))["count"], 2);
  EXPECT_TRUE(test::wait_until([&] { return main_window_lines(run).size() == 1; }, 10s));
  EXPECT_EQ(main_window_lines(run), std::vector<std::string>{kMainLoadsAgain});
  EXPECT_TRUE(test::wait_until([&] { return run.zombie_children().empty(); }, 10s));
}

// Three ends within a minute leave the did-not-open state; Ctrl+R there tries
// the page again, and the ends count afresh.
TEST(DesktopE2E, ReloadAfterThreeWebProcessEndsBringsThePageBack) {
  DesktopRunOptions o;
  o.home_page = "/e2e/late-page.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  ASSERT_TRUE(run.wait_report("late", 60s)) << "the page never came";
  for (size_t n = 1; n <= 3; ++n) {
    run.clear_report("late");
    ASSERT_TRUE(run.kill_web_processes()) << "kill " << n;
    ASSERT_TRUE(test::wait_until([&] { return main_window_lines(run).size() == n; }, 15s)) << "no line for kill " << n;
    if (n < 3) {
      ASSERT_TRUE(run.wait_report("late", 20s)) << "the page did not come back after kill " << n;
    }
  }
  std::optional<test::Screenshot> shot;
  ASSERT_TRUE(test::wait_until(
      [&] {
        shot = test::grab_screen(run.display());
        return shot && shot->count_near(0x5f5e59, 24, 0, kWinH / 2 - 80, kWinW, kWinH / 2 + 80) > 50;
      },
      20s))
      << "the did-not-open state did not show";
  test::save_screenshot_png(run.display(), test::screenshot_folder() / "did-not-open-after-ends.png");

  ASSERT_TRUE(test::press_keys_in(run.display(), run.pid(), {"Control_L"}, "r"));
  auto r = run.wait_report("late", 20s);
  ASSERT_TRUE(r) << "Reload did not bring the page back";
  EXPECT_TRUE(r->value("ok", false)) << r->dump();
  EXPECT_TRUE(r->contains("voiceState")) << r->dump();
  EXPECT_TRUE(test::wait_until(
      [&] {
        shot = test::grab_screen(run.display());
        return shot && shot->count_near(0x5f5e59, 24, 0, kWinH / 2 - 80, kWinW, kWinH / 2 + 80) == 0;
      },
      10s))
      << "the did-not-open state stayed on screen";

  // Counted afresh: one more end loads the page again.
  run.clear_report("late");
  ASSERT_TRUE(run.kill_web_processes());
  EXPECT_TRUE(run.wait_report("late", 20s)) << "the page did not come back after the next kill";
  auto lines = main_window_lines(run);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], kMainLoadsAgain);
}

}  // namespace tov
