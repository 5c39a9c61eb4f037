/*
 * Checks how the packaged server is started and stopped: the diagnostics run id, errors that name
 * the RUNTIME file, and the working folder, argument, environment and output file the child gets.
 * It then checks how stop_payload_child ends a child with SIGTERM, with SIGKILL after five
 * seconds, or by reaping alone. FakePayload builds throwaway folders, and TOVALMERE_HOME keeps
 * diagnostics inside them.
 */
#include "shell/payload_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "support/test_env.h"

namespace tov {

TEST(PayloadServer, DiagnosticsRunId) {
  // The first field is the seconds value, zero-padded to ten digits and longer when needed
  // (12345678901). The second reads as base-36 digits, lowest first, padded to six: 35 gives
  // z00000 and 36 gives 010000.
  EXPECT_EQ(diagnostics_run_id_for({12, 35}), "0000000012-z00000");
  EXPECT_EQ(diagnostics_run_id_for({0, 0}), "0000000000-000000");
  EXPECT_EQ(diagnostics_run_id_for({12345678901, 36}), "12345678901-010000");
  // 999999999 fits in six base-36 digits because 36 to the sixth is about 2.18 billion, so the id
  // is 10 + 1 + 6 = 17 characters.
  EXPECT_EQ(diagnostics_run_id_for({1, 999'999'999}).size(), 17u);
}

namespace {

// A payload folder whose RUNTIME names `program`.
struct FakePayload {
  test::TempDir dir;
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path payload() const { return dir / "payload"; }
  std::filesystem::path desktop() const { return home() / "desktop"; }
  explicit FakePayload(const std::string& runtime_text, const std::string& script = "") {
    std::filesystem::create_directories(payload());
    std::filesystem::create_directories(desktop());
    test::write_text(payload() / "RUNTIME", runtime_text);
    if (!script.empty()) {
      test::write_text(payload() / "run.sh", script);
      chmod((payload() / "run.sh").c_str(), 0755);
    }
  }
};

int wait_exit(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // Returns the exit code for a normal exit and the negated signal number for a child ended by a
  // signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

}  // namespace

TEST(PayloadServer, StartErrorsNameTheRuntimeFile) {
  FakePayload p("  \n\t");
  test::ScopedEnv home("TOVALMERE_HOME", p.home().string());
  auto r = start_payload_server(p.payload(), p.desktop(), "/space", std::nullopt, {"app"});
  EXPECT_EQ(r.error(), (p.payload() / "RUNTIME").string() + " does not say what this payload runs on");

  std::filesystem::remove(p.payload() / "RUNTIME");
  r = start_payload_server(p.payload(), p.desktop(), "/space", std::nullopt, {"app"});
  EXPECT_EQ(r.error().rfind((p.payload() / "RUNTIME").string() + " could not be read: No such file", 0), 0u)
      << r.error();

  // A program name that does not exist passes the reading step and fails at start, with a
  // different message prefix.
  test::write_text(p.payload() / "RUNTIME", "missing-program");
  r = start_payload_server(p.payload(), p.desktop(), "/space", std::nullopt, {"app"});
  EXPECT_EQ(r.error().rfind("the packaged server could not be started: ", 0), 0u) << r.error();
}

TEST(PayloadServer, ChildGetsEnvironmentFoldersAndOutputFile) {
  // Only the first word of RUNTIME names the program; the script sees argc=1, so the extra words
  // never reach it as arguments.
  FakePayload p("run.sh extra words\n",
                "#!/bin/sh\n"
                "pwd; echo \"arg=$1\"; echo \"argc=$#\"\n"
                "env | grep -E '^(TOVALMERE_|QMR_HOME|NODE_ENV)' | sort\n"
                "echo to-stderr >&2\n"
                "read line && echo \"stdin=$line\" || echo stdin-empty\n");
  test::ScopedEnv home("TOVALMERE_HOME", p.home().string());
  test::ScopedEnv inherited("TOVALMERE_SHOW_FIRST_RUN", std::nullopt);
  // start_payload_server must remove this file, as the check right after the call confirms.
  test::write_text(p.desktop() / "server-port-orbel", "4712");  // stale, from an earlier run

  auto r = start_payload_server(p.payload(), p.desktop(), "/my space", "/my space", {"app", "--first-run"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(std::filesystem::exists(p.desktop() / "server-port-orbel"));
  EXPECT_EQ(r->ready_file, p.desktop() / "server-port-orbel");
  EXPECT_EQ(wait_exit(r->child.pid), 0);

  // This run's own output file is the only one in this home.
  std::filesystem::path out_file;
  for (auto& e : std::filesystem::directory_iterator(p.home() / "diagnostics")) out_file = e.path();
  ASSERT_EQ(out_file.extension(), ".out");
  // The file's stem is the run id, which the child must also receive as TOVALMERE_DIAGNOSTICS_RUN.
  std::string id = out_file.stem().string();
  EXPECT_TRUE(diagnostics_run_id().has_value());
  auto out = test::read_text(out_file);
  // The child must run in the payload folder with launch-server.mjs there as its single argument,
  // share the .out file with its stderr, and see --first-run and the made space folder as
  // variables.
  for (std::string want : {p.payload().string() + "\n", "arg=" + (p.payload() / "launch-server.mjs").string() + "\n",
                           std::string("argc=1\n"), "TOVALMERE_HOME=" + p.home().string() + "\n",
                           std::string("TOVALMERE_BUNDLE_DIR=/my space\n"), std::string("TOVALMERE_DESKTOP_SHELL=orbel\n"),
                           "TOVALMERE_DESKTOP_READY_FILE=" + (p.desktop() / "server-port-orbel").string() + "\n",
                           std::string("TOVALMERE_DESKTOP_PORT_BASE=4712\n"), std::string("TOVALMERE_DESKTOP_PORT_COUNT=16\n"),
                           "QMR_HOME=" + (p.desktop() / "qmr").string() + "\n", std::string("NODE_ENV=production\n"),
                           std::string("TOVALMERE_SHOW_FIRST_RUN=1\n"), std::string("TOVALMERE_MADE_SPACE_FOLDER=/my space\n"),
                           "TOVALMERE_DIAGNOSTICS_RUN=" + id + "\n", std::string("to-stderr\n"), std::string("stdin-empty\n")})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << out;
}

TEST(PayloadServer, NoFirstRunSwitchNoVariableAndUnwritableDiagnosticsStillStarts) {
  // grep -c prints 0 and exits non-zero when nothing matches, so the script ends with true to keep
  // exit status 0 for wait_exit.
  FakePayload p("run.sh", "#!/bin/sh\nenv | grep -c '^TOVALMERE_SHOW_FIRST_RUN=' > \"$TOVALMERE_HOME/count\"\n"
                          "env | grep -c '^TOVALMERE_DIAGNOSTICS_RUN=' >> \"$TOVALMERE_HOME/count\"; true\n");
  test::ScopedEnv home("TOVALMERE_HOME", p.home().string());
  test::ScopedEnv inherited("TOVALMERE_SHOW_FIRST_RUN", std::nullopt);
  // A file where the diagnostics folder should be makes the output file impossible; the start
  // still succeeds, and the child gets no TOVALMERE_DIAGNOSTICS_RUN.
  test::write_text(p.home() / "diagnostics", "a file where the folder should be");
  auto r = start_payload_server(p.payload(), p.desktop(), "/s", std::nullopt, {"app"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wait_exit(r->child.pid), 0);
  EXPECT_EQ(test::read_text(p.home() / "count"), "0\n0\n");
}

TEST(PayloadServer, ExitPathStopsChildrenGentlyThenFirmly) {
  test::TempDir dir;
  // Ends on SIGTERM: never killed.
  {
    ChildProcess c{};
    // The child says when its trap is set: a file it makes after the trap.
    auto armed = dir / "armed-exits";
    // Under sh -c the extra argument becomes $0, so the script creates the file named there. A
    // SIGTERM sent before the trap is set would end the shell by its default action instead of
    // exiting with 7.
    test::Spawned s({"sh", "-c", "trap 'exit 7' TERM; : > \"$0\"; while true; do sleep 0.01; done", armed.string()});
    c.pid = s.pid();
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(armed); }));
    stop_payload_child(c);
    ASSERT_TRUE(c.exit_status.has_value());
    EXPECT_TRUE(WIFEXITED(*c.exit_status));
    EXPECT_EQ(WEXITSTATUS(*c.exit_status), 7);
  }
  // Ignores SIGTERM: killed once the 5 s (of an injected clock) have passed, and reaped.
  {
    ChildProcess c{};
    // The child says when its trap is set: a file it makes after the trap.
    auto armed = dir / "armed-ignores";
    test::Spawned s({"sh", "-c", "trap '' TERM; : > \"$0\"; while true; do sleep 0.01; done", armed.string()});
    c.pid = s.pid();
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(armed); }));
    uint64_t fake_now = 0, slept = 0;
    Clocks clocks = Clocks::real();
    clocks.monotonic_ms = [&] { return fake_now; };
    clocks.sleep_ms = [&](uint64_t ms) {
      // Each wait is at most 25 ms of fake time, and the waits must add up to exactly 5000 ms
      // before SIGKILL is sent.
      EXPECT_LE(ms, 25u);
      fake_now += ms;
      slept += ms;
    };
    stop_payload_child(c, clocks);
    ASSERT_TRUE(c.exit_status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*c.exit_status));
    EXPECT_EQ(WTERMSIG(*c.exit_status), SIGKILL);
    EXPECT_EQ(slept, 5000u);
    EXPECT_FALSE(test::process_exists(c.pid));
  }
  // Already gone: only reaped, never signalled.
  {
    ChildProcess c{};
    test::Spawned s({"sh", "-c", "exit 3"});
    c.pid = s.pid();
    ASSERT_TRUE(test::wait_until([&] {
      siginfo_t info{};
      // WNOWAIT sees the exit without reaping it, so the child stays a zombie for
      // stop_payload_child to reap and read status 3 from.
      return waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid;
    }));
    stop_payload_child(c);
    ASSERT_TRUE(c.exit_status.has_value());
    EXPECT_EQ(WEXITSTATUS(*c.exit_status), 3);
  }
}

}  // namespace tov

namespace tov {

TEST(PayloadServer, RelativePayloadFolderStillFindsItsProgramAndScript) {
  FakePayload p("run.sh\n", "#!/bin/sh\npwd; echo \"arg=$1\"\n");
  test::ScopedEnv home("TOVALMERE_HOME", p.home().string());
  // The child runs inside the payload folder, so a relative folder must not be
  // resolved a second time from there.
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(p.dir.path());
  auto r = start_payload_server("payload", p.desktop(), "/s", std::nullopt, {"app"});
  // The working folder is restored before the assertion, because ASSERT_TRUE returns from the test
  // and would otherwise leave the process inside the temporary folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wait_exit(r->child.pid), 0);
  std::filesystem::path out_file;
  for (auto& e : std::filesystem::directory_iterator(p.home() / "diagnostics")) out_file = e.path();
  auto out = test::read_text(out_file);
  EXPECT_NE(out.find(p.payload().string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("arg=" + (p.payload() / "launch-server.mjs").string() + "\n"), std::string::npos) << out;
}

TEST(PayloadServer, RuntimeWithANulByteOrOversizedIsRefused) {
  // The first RUNTIME is 12 bytes with a NUL after run.sh; the second is run.sh followed by 1 MiB
  // of spaces. Both must fail while reading, before any child runs.
  for (std::string runtime : {std::string("run.sh\0 junk", 12), "run.sh" + std::string(1 << 20, ' ')}) {
    FakePayload p(runtime, "#!/bin/sh\ntouch \"$TOVALMERE_HOME/started\"\n");
    test::ScopedEnv home("TOVALMERE_HOME", p.home().string());
    auto r = start_payload_server(p.payload(), p.desktop(), "/space", std::nullopt, {"app"});
    // If a child was started anyway, it is waited for before the assertion ends the test.
    if (r) wait_exit(r->child.pid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind((p.payload() / "RUNTIME").string() + " could not be read: ", 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(p.home() / "started"));
  }
}

}  // namespace tov
