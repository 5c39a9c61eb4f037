#include "support/dictation_harness.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>


namespace tov::test {

namespace fs = std::filesystem;

TextTargetApp::TextTargetApp(const std::string& display, const std::string& field) : display_(display) {
  RunOptions r;
  r.env["DISPLAY"] = display;
  r.env["GDK_BACKEND"] = "x11";
  // It must answer on the accessibility bus, as applications do.
  r.env["NO_AT_BRIDGE"] = std::nullopt;
  app_ = std::make_unique<Spawned>(
      std::vector<std::string>{TOVALMERE_TEXT_TARGET, field, (dir_ / "focused").string(), (dir_ / "text").string()},
      r);
}

TextTargetApp::~TextTargetApp() {
  if (app_ && app_->running()) app_->stop(SIGTERM);
}

bool TextTargetApp::wait_focused(std::chrono::milliseconds timeout) {
  return wait_until([&] { return fs::exists(dir_ / "focused") || !app_->running(); }, timeout) && app_->running();
}

bool TextTargetApp::wait_accessible(std::chrono::milliseconds timeout) {
  // Asked from a child: the accessibility library keeps to the first bus a
  // process met, and every test has a bus of its own. On this display, as the
  // program looks: a display the tests share can name another test's bus.
  RunOptions child;
  child.env[kFocusedFieldPidVariable] = std::to_string(pid());
  child.env["DISPLAY"] = display_;
  child.timeout = timeout;
  auto found = run_program(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DictationE2EChild.FindsTheFocusedField"}, child);
  return found.exit_code == 0;
}

std::string TextTargetApp::text() const { return read_text(dir_ / "text"); }

namespace {

bool xdotool(const std::string& display, const std::string& verb, const std::string& keys) {
  RunOptions r;
  r.env["DISPLAY"] = display;
  r.timeout = std::chrono::seconds(10);
  return run_program({"xdotool", verb, keys}, r).exit_code == 0;
}

}  // namespace

HeldKeys::HeldKeys(const std::string& display, const std::string& keys) : display_(display), keys_(keys) {
  pressed_ = xdotool(display_, "keydown", keys_);
}

HeldKeys::~HeldKeys() { (void)release(); }

bool HeldKeys::release() {
  if (!pressed_) return false;
  pressed_ = false;
  // Released in the opposite order, the key before its modifiers.
  std::string reversed;
  size_t end = keys_.size();
  while (end > 0) {
    size_t start = keys_.rfind('+', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (!reversed.empty()) reversed += "+";
    reversed += keys_.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
  }
  return xdotool(display_, "keyup", reversed);
}

bool turn_key_repeat_off(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XAutoRepeatOff(d);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool keyboard_lock_held(const fs::path& home) {
  int fd = open((home / "keyboard-listening.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) flock(fd, LOCK_UN);
  close(fd);
  return held;
}

bool install_speech_model(const fs::path& home) {
  auto r = run_program({(fs::path(TOVALMERE_SOURCE_DIR) / "scripts" / "install-speech-model").string(), home.string()},
                       RunOptions{.timeout = std::chrono::seconds(120)});
  return r.exit_code == 0;
}

namespace {

std::vector<fs::path> files_in(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == extension && e.path().filename().string().rfind("capture-", 0) == 0)
      out.push_back(e.path());
  return out;
}

}  // namespace

std::vector<fs::path> capture_documents(const fs::path& home) {
  return files_in(home / "voice-history" / "voice-captures", ".md");
}

std::vector<fs::path> capture_wavs(const fs::path& home) { return files_in(home / "voice-history" / "assets", ".wav"); }

}  // namespace tov::test
