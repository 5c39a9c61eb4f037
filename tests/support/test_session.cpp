/*
 * Gives each test process a private D-Bus session bus plus its own runtime and cache folders, all
 * set through environment variables before any test runs. PrivateSessionBus writes a bus config
 * into its own temporary folder, forks dbus-daemon on it, and waits for the socket to appear.
 * TestSession, registered as a gtest global environment, does this once per process in SetUp. A
 * child test binary sees the marker variable and keeps its parent's session. TearDown stops the
 * bus before its folder is removed.
 */
#include "support/test_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tov::test {
namespace {

namespace fs = std::filesystem;

// Set in this process and its children once a session is made, so a test
// binary started by a test shares its parent's.
constexpr const char* kSessionMarker = "TOVALMERE_TEST_SESSION";

}  // namespace

// The config lists no service folders, so only names that a client owns exist on this bus; the
// socket lives in the bus's own temporary folder.
PrivateSessionBus::PrivateSessionBus() {
  auto socket = dir_ / "bus";
  write_text(dir_ / "bus.conf",
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + socket.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  std::string conf = "--config-file=" + (dir_ / "bus.conf").string();
  const char* argv[] = {"dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", nullptr};
  // The parent's pid is taken before fork so the child can detect a parent that died before prctl
  // took effect; in that case the death signal would never arrive.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The bus ends with the test, even one that is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The daemon's stdio goes to /dev/null so its output never mixes with the test's; O_CLOEXEC
    // closes only the original descriptor at exec, not the dup2 copies 0 to 2.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  // If fork fails, pid_ stays -1, ok() is false and address_ is empty.
  if (pid < 0) return;
  pid_ = pid;
  // The wait ends early either when the socket exists or when the daemon has already exited; in
  // the second case it is reaped here and pid_ is set to -1.
  bool up = wait_until([&] {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return fs::exists(socket);
  }, std::chrono::seconds(10));
  // On timeout or an early exit, any daemon still running is killed and reaped, and address_ stays
  // empty.
  if (!up || pid_ < 0) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return;
  }
  address_ = "unix:path=" + socket.string();
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

fs::path make_private_folder(const fs::path& path) {
  fs::create_directories(path);
  chmod(path.c_str(), 0700);
  return path;
}

// The loop splits PATH on ':' and skips empty entries, so "/a::/b" checks only /a and /b; using at
// <= size also visits the text after a trailing colon.
bool xvfb_installed() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

namespace {

class TestSession : public ::testing::Environment {
 public:
  void SetUp() override {
    // A set marker means a parent process already built this session, so nothing is started and
    // bus_ stays null.
    if (std::getenv(kSessionMarker)) return;
    dir_ = std::make_unique<TempDir>();
    bus_ = std::make_unique<PrivateSessionBus>();
    ASSERT_TRUE(bus_->ok()) << "the test's own session bus did not start (is dbus-daemon installed?)";
    auto runtime = make_private_folder(dir_->path() / "runtime");
    fs::create_directories(dir_->path() / "cache");
    set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    set("XDG_RUNTIME_DIR", runtime.string());
    set("XDG_CACHE_HOME", (dir_->path() / "cache").string());
    // No accessibility unless a test asks for its own bus.
    set("NO_AT_BRIDGE", "1");
    unsetenv("AT_SPI_BUS_ADDRESS");
    // A shared cache is used only when the variable is non-empty; a failure to create the mesa
    // folder is ignored.
    if (const char* shared = std::getenv("TOVALMERE_TEST_CACHE"); shared && *shared) {
      fs::path run_cache(shared);
      std::error_code ec;
      fs::create_directories(run_cache / "mesa", ec);
      set("GST_REGISTRY_1_0", (run_cache / "gstreamer-registry.bin").string());
      set("MESA_SHADER_CACHE_DIR", (run_cache / "mesa").string());
    }
    set(kSessionMarker, dir_->path().string());
  }

  // A null bus_ means SetUp returned early, so there is nothing to stop.
  void TearDown() override {
    if (!bus_) return;
    bus_.reset();
    dir_.reset();
  }

 private:
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<PrivateSessionBus> bus_;
};

// Registered before main runs, as gtest_main gives no other hook.
[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new TestSession);

}  // namespace
}  // namespace tov::test
