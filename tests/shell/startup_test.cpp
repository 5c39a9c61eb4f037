// The real binary's start-up, up to the running payload server, and its exit path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tov {
namespace {

// The binary and source paths come from build definitions; the example payload is the real payload
// these tests start.
const std::string kBinary = TOVALMERE_BINARY;
const std::filesystem::path kExamplePayload = std::filesystem::path(TOVALMERE_SOURCE_DIR) / "examples" / "payload";

// Headless: a fatal report must not wait on an alert nobody can dismiss.
test::RunOptions headless(const std::filesystem::path& home, const std::filesystem::path& payload) {
  test::RunOptions o;
  o.env["TOVALMERE_HOME"] = home.string();
  o.env["TOVALMERE_DESKTOP_PAYLOAD"] = payload.string();
  // Unsetting `TOVALMERE_BUNDLE_DIR` keeps the caller's own value out of the run. With both
  // display variables unset, no window can be built.
  o.env["TOVALMERE_BUNDLE_DIR"] = std::nullopt;
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  // Twenty seconds bounds each run, so a hang fails the test instead of blocking it.
  o.timeout = std::chrono::milliseconds(20000);
  return o;
}

// The payload server named by the start-up trace must be gone (killed if not).
void expect_spawned_server_gone(const std::filesystem::path& trace) {
  std::optional<pid_t> server;
  std::string all = test::read_text(trace);
  // The trace is read as JSON lines, keeping the `childPid` of the last spawn event and skipping
  // lines that do not parse. When `nl` is npos, `substr` takes the rest of the text, and `at`
  // jumps to the end.
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    auto j = json_parse(all.substr(at, nl - at));
    if (j && (*j)["name"] == "packaged-runtime-process-spawned") server = (*j)["childPid"].get<pid_t>();
    at = nl == std::string::npos ? all.size() : nl + 1;
  }
  ASSERT_TRUE(server) << all;
  bool gone = !test::process_exists(*server);
  // A server still alive is killed before the expectation is reported, so a failing test leaves no
  // process running.
  if (!gone) ::kill(*server, SIGKILL);
  EXPECT_TRUE(gone);
}

}  // namespace

TEST(Startup, MissingRuntimeIsFatalWithTwoLines) {
  test::TempDir dir;
  // The payload folder is empty, so the `RUNTIME` file cannot be read and the server cannot be
  // spawned.
  std::filesystem::create_directories(dir / "payload");
  auto r = test::run_program({kBinary}, headless(dir / "home", dir / "payload"));
  EXPECT_EQ(r.exit_code, 1);
  std::string context = "The app's own server could not be started.";
  // Standard error gets the short line pointing at diagnostics followed by the detailed line, and
  // `launch.txt` receives the same two lines.
  std::string expected = context + " What went wrong is written down in this app's diagnostics.\n" + context + " " +
                         (dir / "payload" / "RUNTIME").string() + " could not be read: No such file or directory (os error 2)\n";
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(test::read_text(dir / "home" / "diagnostics" / "launch.txt"), expected);
  // A second failure appends; nothing is rotated.
  test::run_program({kBinary}, headless(dir / "home", dir / "payload"));
  EXPECT_EQ(test::read_text(dir / "home" / "diagnostics" / "launch.txt"), expected + expected);
}

// A home root that cannot hold the report: standard error says so instead of
// pointing at a file that is not there.
TEST(Startup, AReportThatCannotBeWrittenIsSaidToBeMissing) {
  test::TempDir dir;
  // A regular file sits at the home path, so no folder can be made under it, and the report file
  // under diagnostics cannot be written either. A third line says so instead of naming the file.
  test::write_text(dir / "home", "");
  auto r = test::run_program({kBinary}, headless(dir / "home", kExamplePayload));
  EXPECT_EQ(r.exit_code, 1);
  std::string context = "The application's own folder could not be made.";
  EXPECT_EQ(r.err, context + " What went wrong is written down in this app's diagnostics.\n" + context +
                       " Not a directory (os error 20)\nThe report could not be written to " +
                       (dir / "home" / "diagnostics" / "launch.txt").string() + ": Not a directory (os error 20)\n");
}

TEST(Startup, NoHomeFolderStopsBeforeAnything) {
  test::TempDir dir;
  auto o = headless(dir / "home", kExamplePayload);
  // With the override and both home variables unset, the binary stops with a single line.
  o.env["TOVALMERE_HOME"] = std::nullopt;
  o.env["HOME"] = std::nullopt;
  o.env["USERPROFILE"] = std::nullopt;
  auto r = test::run_program({kBinary}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "There is no home folder\n");
}

TEST(Startup, BenchmarkSwitchTouchesNoFolder) {
  test::TempDir dir;
  // The benchmark switch ends with code 2 and a failure message, and must not even create the home
  // folder.
  auto r = test::run_program({kBinary, "--first", "--voice-benchmark"}, headless(dir / "home", kExamplePayload));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("Voice benchmark failed: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

TEST(Startup, ExamplePayloadStartsWithItsEnvironmentAndStopsOnSigterm) {
  test::TempDir dir;
  auto home = dir / "home";
  std::filesystem::create_directories(home / "desktop");
  test::write_text(home / "desktop" / "server-port-orbel", "1");  // stale: from an earlier run
  test::RunOptions o;
  o.env["TOVALMERE_HOME"] = home.string();
  o.env["TOVALMERE_DESKTOP_PAYLOAD"] = kExamplePayload.string();
  o.env["TOVALMERE_BUNDLE_DIR"] = std::nullopt;
  o.env["TOVALMERE_SHOW_FIRST_RUN"] = std::nullopt;
  // `TOVALMERE_SHOW_FIRST_RUN` is unset here, yet the server's environment below holds "1", so the
  // `--first-run` switch is what sets it.
  test::Spawned app({kBinary, "--first-run"}, o);

  auto ready = home / "desktop" / "server-port-orbel";
  // The wait ends only when the ready file differs from the stale "1", proving the app replaced it
  // instead of reading the old port.
  ASSERT_TRUE(test::wait_until([&] {
    auto t = test::read_text(ready);
    return !t.empty() && t != "1";
  }, std::chrono::seconds(20)));
  int port = std::stoi(test::read_text(ready));
  // The port must lie within the base and count reported below: 4712 + 16 - 1 = 4727.
  EXPECT_GE(port, 4712);
  EXPECT_LE(port, 4727);

  // The server writes its environment into its own output file in diagnostics.
  std::filesystem::path out_file;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& e : std::filesystem::directory_iterator(home / "diagnostics"))
      if (e.path().extension() == ".out") out_file = e.path();
    // Waiting for "listening" ensures the server is serving before it is queried; the `.out`
    // file's stem is the diagnostics run name checked below.
    return !out_file.empty() && test::read_text(out_file).find("listening") != std::string::npos;
  }));
  // Node's fetch calls the example payload's environment endpoint, which answers with the server's
  // environment, working directory and pid.
  auto r = test::run_program({"node", "-e",
                              "fetch('http://127.0.0.1:" + std::to_string(port) +
                                  "/api/example/environment').then(r=>r.text()).then(t=>process.stdout.write(t))"});
  auto j = json_parse(r.out).value();
  auto env = j["env"];
  EXPECT_EQ(env["TOVALMERE_HOME"], home.string());
  // With `TOVALMERE_BUNDLE_DIR` unset, the app makes a Space folder under home and passes it as
  // both the bundle folder and the made folder.
  EXPECT_EQ(env["TOVALMERE_BUNDLE_DIR"], (home / "Tovalmere Space").string());
  EXPECT_EQ(env["TOVALMERE_MADE_SPACE_FOLDER"], (home / "Tovalmere Space").string());
  EXPECT_EQ(env["TOVALMERE_DESKTOP_READY_FILE"], ready.string());
  EXPECT_EQ(env["TOVALMERE_DESKTOP_PORT_BASE"], "4712");
  EXPECT_EQ(env["TOVALMERE_DESKTOP_PORT_COUNT"], "16");
  EXPECT_EQ(env["TOVALMERE_SHOW_FIRST_RUN"], "1");
  EXPECT_EQ(env["TOVALMERE_DIAGNOSTICS_RUN"], out_file.stem().string());
  EXPECT_EQ(env["QMR_HOME"], (home / "desktop" / "qmr").string());
  EXPECT_EQ(env["NODE_ENV"], "production");
  EXPECT_EQ(j["cwd"], kExamplePayload.string());
  pid_t server_pid = j["pid"].get<pid_t>();

  // The personal Space index lists both projects.
  auto index = test::read_text(home / "desktop" / "space-orbel" / "index.md");
  // The index written at start-up names the made Space folder and the payload's guide folder as
  // project paths.
  EXPECT_NE(index.find("path: \"" + (home / "Tovalmere Space").string() + "\""), std::string::npos);
  EXPECT_NE(index.find("path: \"" + (kExamplePayload / "guide").string() + "\""), std::string::npos);

  // SIGTERM must end the app with exit code 0 within the timeout, and the server's "stopping"
  // event shows it was asked to stop.
  auto result = app.stop(SIGTERM);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The app reaps its server before it exits.
  EXPECT_FALSE(test::process_exists(server_pid));
  EXPECT_NE(test::read_text(out_file).find("\"event\":\"stopping\""), std::string::npos);
}

// The server tells the test it exists through a pipe before it runs anything;
// SIGTERM goes to the app that very moment, long before its window is up.
TEST(Startup, SigtermAsSoonAsTheServerExistsStopsTheServerAndEndsAsUsual) {
  // The test is skipped without a display, because its point is a signal arriving while the window
  // is still being set up.
  REQUIRE_DISPLAY(std::getenv("DISPLAY"), "no display to start on");
  test::TempDir dir;
  auto payload = dir / "payload";
  std::filesystem::create_directories(payload);
  // The launcher and guide are linked into a fresh folder, so that `RUNTIME` can name a wrapper
  // instead of node.
  for (const char* name : {"launch-server.mjs", "guide"})
    std::filesystem::create_symlink(kExamplePayload / name, payload / name);
  test::write_text(payload / "RUNTIME", "announce-then-node\n");
  // The wrapper writes its own pid into the FIFO and then execs node, so the announced pid remains
  // the server's pid.
  test::write_text(payload / "announce-then-node",
                   "#!/bin/sh\nprintf '%s\\n' \"$$\" > \"$TOVALMERE_TEST_SERVER_FIFO\"\nexec node \"$@\"\n");
  std::filesystem::permissions(payload / "announce-then-node", std::filesystem::perms::owner_all);
  auto fifo = dir / "server-exists";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end nonblocking returns at once with no writer yet present; `O_CLOEXEC` keeps
  // the descriptor out of the spawned app.
  int announced = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(announced, 0);

  test::RunOptions o;
  o.env["TOVALMERE_HOME"] = (dir / "home").string();
  o.env["TOVALMERE_DESKTOP_PAYLOAD"] = payload.string();
  o.env["TOVALMERE_BUNDLE_DIR"] = std::nullopt;
  o.env["TOVALMERE_TEST_SERVER_FIFO"] = fifo.string();
  test::Spawned app({kBinary}, o);

  std::string line;
  pollfd p{announced, POLLIN, 0};
  // The pid line may arrive in pieces. Reading stops at a newline, when a read returns 0, or after
  // twenty seconds with nothing to read.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
    char buf[32];
    ssize_t n = ::read(announced, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
    else if (n == 0) break;
  }
  ::close(announced);
  ASSERT_NE(line.find('\n'), std::string::npos) << "the server never started";
  // `stoi` stops at the newline, leaving only the pid.
  pid_t server_pid = std::stoi(line);

  auto result = app.stop(SIGTERM);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
  // The app stopped and reaped its server before it exited.
  EXPECT_FALSE(test::process_exists(server_pid));
  // A surviving server is killed, so a failure leaves no stray process behind.
  if (test::process_exists(server_pid)) ::kill(server_pid, SIGKILL);
}

TEST(Startup, AFatalErrorAfterTheServerStartedStopsTheServer) {
  test::TempDir dir;
  auto o = headless(dir / "home", kExamplePayload);
  auto trace = dir / "trace.jsonl";
  // The trace records the spawned server's pid, which is how `expect_spawned_server_gone` finds
  // it.
  o.env["TOVALMERE_DESKTOP_STARTUP_TRACE"] = trace.string();
  // No display: the window cannot be built after the server has started.
  auto r = test::run_program({kBinary}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("The app's window could not be built. What went wrong is written down in this app's "
                        "diagnostics.\n", 0), 0u) << r.err;
  expect_spawned_server_gone(trace);
}

// The setup hook fails (Voice cannot open its history) once the server runs:
// the window shell ends the process, and the server is stopped first.
TEST(Startup, AFailedSetupStopsTheServer) {
  test::TempDir dir;
  auto home = dir / "home";
  std::filesystem::create_directories(home);
  // A file stands where the voice-history folder belongs, so the setup hook fails after the server
  // is already up.
  test::write_text(home / "voice-history", "a file where the folder belongs");
  auto o = headless(home, kExamplePayload);
  // `DISPLAY` is copied from the test's own environment, so the run can get past building the
  // window and reach setup.
  o.env["DISPLAY"] = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
  auto trace = dir / "trace.jsonl";
  o.env["TOVALMERE_DESKTOP_STARTUP_TRACE"] = trace.string();
  auto r = test::run_program({kBinary}, o);
  // The expected exit code is 101, not the 1 that the app's own fatal reports end with, since the
  // window shell ends the process here.
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("Voice history could not be opened."), std::string::npos) << r.err;
  expect_spawned_server_gone(trace);
}

}  // namespace tov
