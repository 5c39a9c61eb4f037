/*
 * Supplies what the end-to-end dictation tests run beside the program: a spawned text-field
 * application whose state is read back from files in its own temporary folder, chords held and let
 * go through xdotool, the X server's key-repeat setting, a RECORD-extension listener that counts
 * repeats of one key, a probe of the home's keyboard lock, and lookups of capture files.
 * KeyRepeats owns a Recording with two connections: control creates and later disables the
 * context, while data receives the intercepted events through on_data, which only runs when read()
 * pumps that connection.
 */
#include "support/dictation_harness.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>


namespace tov::test {

namespace fs = std::filesystem;

TextTargetApp::TextTargetApp(const std::string& display, const std::string& field) : display_(display) {
  RunOptions r;
  r.env["DISPLAY"] = display;
  r.env["GDK_BACKEND"] = "x11";
  // It must answer on the accessibility bus, as applications do.
  r.env["NO_AT_BRIDGE"] = std::nullopt;
  // The target is handed the field and two paths in its own folder; wait_focused watches for the
  // first to appear and text() reads the second.
  app_ = std::make_unique<Spawned>(
      std::vector<std::string>{TOVALMERE_TEXT_TARGET, field, (dir_ / "focused").string(), (dir_ / "text").string()},
      r);
}

TextTargetApp::~TextTargetApp() {
  // If the app already ended, nothing is sent here; either way the Spawned destructor then has a
  // status and sends no SIGKILL.
  if (app_ && app_->running()) app_->stop(SIGTERM);
}

bool TextTargetApp::wait_focused(std::chrono::milliseconds timeout) {
  // The wait also ends early when the app exits, and the trailing running() check turns such an
  // exit into false even if the marker file had appeared.
  return wait_until([&] { return fs::exists(dir_ / "focused") || !app_->running(); }, timeout) && app_->running();
}

bool TextTargetApp::wait_accessible(std::chrono::milliseconds timeout) {
  // Asked from a child: the accessibility library keeps to the first bus a
  // process met, and every test has a bus of its own. On this display, as the
  // program looks: a display the tests share can name another test's bus.
  RunOptions child;
  // The child is this same test binary, found through /proc/self/exe and filtered to one test; it
  // learns which process to look for from this variable, and only its exit code 0 counts as found.
  child.env[kFocusedFieldPidVariable] = std::to_string(pid());
  child.env["DISPLAY"] = display_;
  child.timeout = timeout;
  auto found = run_program(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DictationE2EChild.FindsTheFocusedField"}, child);
  return found.exit_code == 0;
}

std::string TextTargetApp::text() const { return read_text(dir_ / "text"); }

namespace {

// One xdotool verb with one "+"-joined chord, capped at 10 s; success means exit code 0 and
// nothing more.
bool xdotool(const std::string& display, const std::string& verb, const std::string& keys) {
  RunOptions r;
  r.env["DISPLAY"] = display;
  r.timeout = std::chrono::seconds(10);
  return run_program({"xdotool", verb, keys}, r).exit_code == 0;
}

}  // namespace

HeldKeys::HeldKeys(const std::string& display, const std::string& keys) : display_(display), keys_(keys) {
  // pressed_ records whether the keydown worked; ok() reports it and both release() overloads do
  // nothing once it is false.
  pressed_ = xdotool(display_, "keydown", keys_);
}

// Because release() returns at once when pressed_ is false, a chord already let go is not released
// a second time here.
HeldKeys::~HeldKeys() { (void)release(); }

const char* name_of(ReleaseOrder order) {
  switch (order) {
    case ReleaseOrder::KeyFirst: return "KeyFirst";
    case ReleaseOrder::ModifiersFirst: return "ModifiersFirst";
    case ReleaseOrder::AllAtOnce: return "AllAtOnce";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

namespace {

// "super+shift+k" -> {"super", "shift", "k"}
std::vector<std::string> split_keys(const std::string& keys) {
  // Every '+' ends a piece, so "" gives {""} and "a++b" gives {"a", "", "b"}; "ctrl+r" gives
  // "ctrl" (plus at 4, start 5) and then "r".
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t plus = keys.find('+', start);
    out.push_back(keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) return out;
    start = plus + 1;
  }
}

// Walks a reverse range, so over {"super", "shift", "k"} from rbegin() it gives "k+shift+super",
// and from rbegin() + 1 it gives "shift+super".
std::string joined(std::vector<std::string>::const_reverse_iterator from,
                   std::vector<std::string>::const_reverse_iterator to) {
  std::string out;
  for (auto it = from; it != to; ++it) out += (out.empty() ? "" : "+") + *it;
  return out;
}

}  // namespace

bool HeldKeys::release() {
  if (!pressed_) return false;
  // Cleared before the keyup, so whatever xdotool returns, the destructor will not try again.
  pressed_ = false;
  // Released in the opposite order, the key before its modifiers.
  const auto keys = split_keys(keys_);
  return xdotool(display_, "keyup", joined(keys.rbegin(), keys.rend()));
}

bool HeldKeys::release(ReleaseOrder order, std::chrono::milliseconds moment) {
  if (!pressed_) return false;
  const auto keys = split_keys(keys_);
  // Delegating is possible because pressed_ is still true here; release() clears it itself.
  if (order == ReleaseOrder::AllAtOnce || keys.size() < 2) return release();
  pressed_ = false;
  // For "super+shift+k": key is "k" and modifiers is "shift+super", the modifiers in reverse order
  // as well.
  const std::string key = keys.back(), modifiers = joined(keys.rbegin() + 1, keys.rend());
  const bool key_first = order == ReleaseOrder::KeyFirst;
  if (!xdotool(display_, "keyup", key_first ? key : modifiers)) return false;
  std::this_thread::sleep_for(moment);  // a person's timing, not readiness
  return xdotool(display_, "keyup", key_first ? modifiers : key);
}

bool turn_key_repeat_off(const std::string& display) {
  // A connection of its own; the auto-repeat setting belongs to the server, so it outlives this
  // connection and holds for every client on the display, and XSync makes the server apply it
  // before the close.
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XAutoRepeatOff(d);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool key_repeat_on(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XKeyboardState state;
  // Read on a fresh connection, so it reflects the server's setting at this moment.
  XGetKeyboardControl(d, &state);
  XCloseDisplay(d);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

// State shared between the callback and the owner: keycode is the one key watched, down whether it
// is held, ended whether the server sent the end of the data, repeats the count so far.
struct KeyRepeats::Recording {
  Display* control = nullptr;
  Display* data = nullptr;
  XRecordContext context = 0;
  unsigned keycode = 0;
  bool down = false, ended = false;
  int repeats = 0;

  static void on_data(XPointer self_ptr, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<Recording*>(self_ptr);
    // The end of the data arrives after the context is disabled through the control connection.
    if (d->category == XRecordEndOfData) self->ended = true;
    if (d->category == XRecordFromServer && d->data) {
      const auto* ev = reinterpret_cast<const xEvent*>(d->data);
      if (ev->u.u.detail == self->keycode) {
        // The device's own view: a repeat is a press while the key is down.
        if (ev->u.u.type == KeyPress && std::exchange(self->down, true)) ++self->repeats;
        if (ev->u.u.type == KeyRelease) self->down = false;
      }
    }
    XRecordFreeData(d);
  }

  // Reads what was recorded, waiting up to `ms` for more.
  void read(int ms) {
    // Handles anything already buffered, then waits at most `ms` for the socket and handles once
    // more.
    XRecordProcessReplies(data);
    pollfd p{ConnectionNumber(data), POLLIN, 0};
    if (!ended && poll(&p, 1, ms) > 0) XRecordProcessReplies(data);
  }

  int finish() {
    // A second call returns the saved count without touching the server.
    if (ended) return repeats;
    XRecordDisableContext(control, context);
    XSync(control, False);
    // Everything recorded comes before the end of the data.
    for (int i = 0; i < 100 && !ended; ++i) read(100);
    // Forced true even when the end never came, so later calls and wait_for stop at once.
    ended = true;
    return repeats;
  }

  ~Recording() {
    // data is set only after enabling succeeded, so a context is freed only when it was fully set
    // up.
    if (data) {
      (void)finish();
      XRecordFreeContext(control, context);
      XCloseDisplay(data);
    }
    if (control) XCloseDisplay(control);
  }
};

// Each early return destroys r, closing control; recording_ stays null, ok() is false, wait_for
// returns false and count() returns 0.
KeyRepeats::KeyRepeats(const std::string& display, const char* keysym) {
  auto r = std::make_unique<Recording>();
  r->control = XOpenDisplay(display.c_str());
  int major = 0, minor = 0;
  if (!r->control || !XRecordQueryVersion(r->control, &major, &minor)) return;
  // An unknown keysym name yields keycode 0, which no key event carries, so nothing is ever
  // counted.
  r->keycode = XKeysymToKeycode(r->control, XStringToKeysym(keysym));
  XRecordClientSpec clients = XRecordAllClients;
  XRecordRange* range = XRecordAllocRange();
  if (!range) return;
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  r->context = XRecordCreateContext(r->control, 0, &clients, 1, &range, 1);
  XFree(range);
  // Makes the context exist on the server before the second connection enables it.
  XSync(r->control, False);
  if (!r->context) return;
  Display* data = XOpenDisplay(display.c_str());
  if (!data) return;
  // The callback keeps r.get(); moving the unique_ptr into recording_ leaves that address
  // unchanged.
  if (!XRecordEnableContextAsync(data, r->context, &Recording::on_data, reinterpret_cast<XPointer>(r.get()))) {
    XCloseDisplay(data);
    return;
  }
  XFlush(data);
  r->data = data;
  recording_ = std::move(r);
}

KeyRepeats::~KeyRepeats() = default;

// Polls in 50 ms steps and gives up early once the data has ended, since no more repeats can
// arrive.
bool KeyRepeats::wait_for(int n, std::chrono::milliseconds timeout) {
  if (!recording_) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (recording_->repeats < n && !recording_->ended && std::chrono::steady_clock::now() < until)
    recording_->read(50);
  return recording_->repeats >= n;
}

int KeyRepeats::count() { return recording_ ? recording_->finish() : 0; }

bool keyboard_lock_held(const fs::path& home) {
  // A missing lock file means no holder.
  int fd = open((home / "keyboard-listening.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A non-blocking exclusive flock on a new open file fails with EWOULDBLOCK only when some other
  // open file description holds a lock; any other failure is not taken as held.
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // If this probe got the lock, it is given back at once, so the check does not keep anyone out.
  if (!held) flock(fd, LOCK_UN);
  close(fd);
  return held;
}

bool install_speech_model(const fs::path& home) {
  // The script comes from the source tree and gets up to 120 s.
  auto r = run_program({(fs::path(TOVALMERE_SOURCE_DIR) / "scripts" / "install-speech-model").string(), home.string()},
                       RunOptions{.timeout = std::chrono::seconds(120)});
  return r.exit_code == 0;
}

namespace {

std::vector<fs::path> files_in(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code overload a missing folder yields no entries rather than throwing; only
  // files named "capture-…" with exactly this extension are kept, in directory order.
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
