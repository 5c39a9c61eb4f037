#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "support/test_env.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

// Both ways a child is started: the plain one, and the one that ends with us.
struct Mode {
  const char* name;
  int death_signal;
};
constexpr Mode kModes[] = {{"plain", 0}, {"ending with the parent", SIGTERM}};

std::set<pid_t> my_children() {
  std::set<pid_t> out;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) out.insert(child);
  }
  return out;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A signal set of /proc/<pid>/status ("SigBlk", "SigIgn") as its bits.
uint64_t signal_bits(const std::string& status, const std::string& name) {
  auto at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

// Runs `argv` to its end; what it wrote to standard output and error.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran run_plan(SpawnPlan plan, const test::TempDir& dir) {
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  plan.stdout_fd = out;
  plan.stderr_fd = err;
  auto pid = spawn_child(plan);
  ::close(out);
  ::close(err);
  Ran r;
  if (!pid) return r;
  r.status = wait_status(*pid);
  r.out = test::read_text(dir / "out");
  r.err = test::read_text(dir / "err");
  return r;
}

}  // namespace

TEST(SpawnChild, AFailedSetupStartsNothing) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    auto before = my_children();
    struct Case {
      SpawnPlan plan;
      int error;
    } cases[] = {
        // A descriptor that cannot be duplicated: the child must not start with the parent's own output.
        {{"/bin/true", {"/bin/true"}, {}, "/", 1 << 20, -1, m.death_signal}, EBADF},
        {{"/bin/true", {"/bin/true"}, {}, "/no/such/folder", -1, -1, m.death_signal}, ENOENT},
        {{"/no/such/program", {"program"}, {}, "/", -1, -1, m.death_signal}, ENOENT},
    };
    for (const auto& c : cases) {
      auto r = spawn_child(c.plan);
      if (r) ::waitpid(*r, nullptr, 0);
      ASSERT_FALSE(r) << c.plan.program << " in " << c.plan.cwd;
      EXPECT_EQ(r.error().os_code, c.error) << c.plan.program << " in " << c.plan.cwd;
    }
    // Nothing half-started is left unreaped.
    EXPECT_EQ(my_children(), before);
  }
}

TEST(SpawnChild, TheChildGetsItsPlanAndPlainSignals) {
  // What this process holds must not reach the child: a blocked and an ignored signal.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);

  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    test::TempDir dir;
    const std::string cwd = std::filesystem::canonical(dir.path()).string();

    auto status = run_plan({"/bin/cat", {"cat", "/proc/self/status", "/no/such/file"}, {}, cwd, -1, -1, m.death_signal}, dir);
    EXPECT_TRUE(WIFEXITED(status.status));
    EXPECT_EQ(signal_bits(status.out, "SigBlk"), 0u) << status.out;
    // The C library's own real-time signals are its business.
    EXPECT_EQ(signal_bits(status.out, "SigIgn") & 0x7fffffffu, 0u) << status.out;
    EXPECT_NE(status.err.find("/no/such/file"), std::string::npos) << status.err;

    auto where = run_plan({"/bin/readlink", {"readlink", "/proc/self/fd/0", "/proc/self/cwd"}, {}, cwd, -1, -1,
                           m.death_signal},
                          dir);
    EXPECT_EQ(where.out, "/dev/null\n" + cwd + "\n");

    auto env = run_plan({"/usr/bin/env", {"env"}, {"TOV_SPAWN_TEST=1"}, cwd, -1, -1, m.death_signal}, dir);
    EXPECT_EQ(env.out, "TOV_SPAWN_TEST=1\n");
  }

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// A process that starts a child ending with it, then is killed with SIGKILL:
// the child hears SIGTERM.
TEST(SpawnChild, AChildThatEndsWithItsParentHearsWhenTheParentIsKilled) {
  test::TempDir dir;
  const auto marker = dir / "heard";
  int ready[2], told[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);

  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The child says "ready" once its trap is set, on the pipe the test reads.
    auto child = spawn_child(SpawnPlan{"/bin/sh",
                                       {"sh", "-c",
                                        "trap 'echo TERM > \"$0\"; exit 0' TERM; echo ready; "
                                        "while :; do sleep 0.05; done",
                                        marker.string()},
                                       {"PATH=/usr/bin:/bin"},
                                       "/",
                                       ready[1],
                                       -1,
                                       SIGTERM});
    pid_t pid = child ? *child : -1;
    (void)!::write(told[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ::close(told[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(told[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the child never said it was ready";
  char buf[8] = {};
  ASSERT_EQ(::read(ready[0], buf, 6), 6);
  EXPECT_STREQ(buf, "ready\n");

  ::kill(parent, SIGKILL);
  wait_status(parent);
  EXPECT_TRUE(test::wait_until([&] { return test::process_ended(child); }, 20s)) << "the child outlived its parent";
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(marker) == "TERM\n"; }, 20s));
  if (!test::process_ended(child)) ::kill(child, SIGKILL);
  ::close(ready[0]);
  ::close(told[0]);
}

TEST(SpawnChild, OnlyTheMainThreadStartsAChildThatEndsWithIt) {
  // The kernel tells the child when the starting thread ends, not the process.
  auto before = my_children();
  std::optional<IoResult<pid_t>> r;
  std::thread([&] { r = spawn_child(SpawnPlan{"/bin/true", {"/bin/true"}, {}, "/", -1, -1, SIGTERM}); }).join();
  ASSERT_TRUE(r);
  if (*r) ::waitpid(**r, nullptr, 0);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(my_children(), before);
}

}  // namespace tov
