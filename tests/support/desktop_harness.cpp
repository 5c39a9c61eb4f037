/*
 * Drives the app end to end on a private virtual X display. VirtualDisplay starts Xvfb and learns
 * its display number. Free functions read the screen, clipboard and window tree, and send keys,
 * clicks and close requests through XTest and client messages. DesktopRun builds a run folder with
 * its own home, XDG folders and a recorder that takes the place of URL handlers, then spawns the
 * app with an environment pointing at them. Tests then talk to the running app through files: JSON
 * reports, a JSON-lines start-up trace, diagnostics output and a ready file, each read by polling.
 */
#include "support/desktop_harness.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

// Handed to posix_spawnp so Xvfb inherits the test's own environment.
extern char** environ;

namespace tov::test {
namespace {

namespace fs = std::filesystem;

// The app under test; its folder also holds the screenshots folder.
const std::string kBinary = TOVALMERE_BINARY;
// Passed to the app through TOVALMERE_DESKTOP_PAYLOAD.
const fs::path kExamplePayload = fs::path(TOVALMERE_SOURCE_DIR) / "examples" / "payload";

// Owns one connection for the span of a call; d is null when the display cannot be opened, and
// every caller checks it before use.
struct XDisplay {
  Display* d;
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
};

// Searches only the root's direct children, so a window that has been reparented under another
// window is not found. The result keeps XQueryTree's stacking order, bottom first, so ws[0] in the
// callers is the lowest matching window.
std::vector<Window> windows_of(Display* d, pid_t pid) {
  std::vector<Window> out;
  // With only_if_exists set, an atom no client has interned yet gives None, and no window can
  // carry it, so the result is empty.
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return out;
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent_return, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // Asks for one CARDINAL item; Xlib hands back format-32 data as an array of long, which is why
    // it is read as unsigned long.
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XWindowAttributes a;
        // Only viewable windows count, so a window that is unmapped or withdrawn is skipped.
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) out.push_back(children[i]);
      }
      XFree(data);
    }
  }
  if (children) XFree(children);
  return out;
}

// The X server's own word, polled for a few seconds at most: the process's
// window has the focus. Key events sent after it reach the window after its
// FocusIn, in order.
bool focus_and_confirm(Display* d, Window w) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Focus is requested again on every try, and XSync makes the request take effect before the
    // query that follows.
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    Window focused = None;
    int revert = 0;
    XGetInputFocus(d, &focused, &revert);
    // The focus may rest on a child the toolkit keeps inside the window.
    for (Window at = focused; at != None && at != PointerRoot;) {
      if (at == w) return true;
      Window root, parent;
      Window* kids = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, at, &root, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      // A top-level window (its parent is the root) that is not w ends the walk; the loop then
      // retries every 10 ms until the 5 s deadline.
      if (parent == root) break;
      at = parent;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
}

// Moves the pointer and waits until the server reports it there.
bool move_pointer_and_confirm(Display* d, int x, int y) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Screen -1 means the current screen; x and y are root coordinates.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned int mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // rx and ry start at -1, so a query that fills nothing never matches.
    if (rx == x && ry == y) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
}

// The process's children, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) out.push_back(child);
  }
  return out;
}

// The process and all its descendants, parents before their children.
std::vector<pid_t> tree_of(pid_t root) {
  // Breadth first: the vector grows while it is walked by index, which push_back cannot
  // invalidate.
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children_of(tree[i])) tree.push_back(c);
  return tree;
}

// Where each process of the app's tree stands: every thread's stack, as gdb
// reads it (nothing when gdb is not installed). A load that stops with every
// main loop idle waits on some other thread.
std::string stacks_of_tree(pid_t root) {
  std::vector<pid_t> tree = tree_of(root);
  std::string out;
  for (pid_t p : tree) {
    // comm ends in a newline, which ends the header line.
    std::string comm = read_text("/proc/" + std::to_string(p) + "/comm");
    out += "-- " + std::to_string(p) + " " + comm;
    RunOptions o;
    o.timeout = std::chrono::seconds(30);
    // Attaches to each process in turn with a 30 s limit apiece; only thread headers and frame
    // lines are kept, cut to 120 and 200 characters.
    auto r = run_program({"gdb", "-p", std::to_string(p), "-batch", "-ex", "thread apply all bt 12"}, o);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("Thread ", 0) == 0) out += "  " + line.substr(0, 120) + "\n";
      if (line.rfind("#", 0) == 0) out += "   " + line.substr(0, 200) + "\n";
    }
  }
  return out;
}

}  // namespace

// With -displayfd 3, Xvfb picks a free display number and writes it to fd 3, which is the pipe's
// write end duplicated in the child. On any failure name_ is left unset.
VirtualDisplay::VirtualDisplay(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Xvfb's own input and output go to /dev/null, away from the test's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end at once, so a read sees end of file if Xvfb exits without
  // writing.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  std::string number;
  struct pollfd p{fds[0], POLLIN, 0};
  // Waits up to 10 s in 100 ms polls for a full line; for example "1\n" gives the name ":1". End
  // of file or a read error stops the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, n);
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // Only a server that was started is terminated and reaped.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st;
  waitpid(pid_, &st, 0);
}

// colour is 0xRRGGBB, and a pixel counts when each channel lies within tolerance. The rectangle is
// half open and clamped to the image. For example, 0xff0000 with tolerance 8 matches (250,3,0) but
// not (240,0,0).
size_t Screenshot::count_near(uint32_t colour, int tolerance, int x0, int y0, int x1, int y1) const {
  int r = (colour >> 16) & 255, g = (colour >> 8) & 255, b = colour & 255;
  size_t n = 0;
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
      const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance) ++n;
    }
  return n;
}

size_t Screenshot::count_not_white(int x0, int y0, int x1, int y1) const {
  // The clamped rectangle's area, zero when it is empty or inverted. For example, (-10,0,20,10) on
  // an image 100 wide covers 20×10 = 200 pixels, and the result is that many minus the near-white
  // ones (each channel 247 or more).
  size_t all = size_t(std::max(0, std::min(width, x1) - std::max(0, x0))) *
               size_t(std::max(0, std::min(height, y1) - std::max(0, y0)));
  return all - count_near(0xffffff, 8, x0, y0, x1, y1);
}

// Scans column x down through at most the first 120 rows. A white first pixel gives 0; otherwise a
// run of non-white rows is skipped and the first white row after it is returned. For example, grey
// rows 0–39 and a white row 40 give 40; no white within 120 rows gives 0. x must lie within the
// image.
int Screenshot::page_top(int x) const {
  bool bar = false;
  for (int y = 0; y < std::min(height, 120); ++y) {
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    bool white = p[0] >= 250 && p[1] >= 250 && p[2] >= 250;
    if (!white) bar = true;
    else if (bar) return y;
    else return 0;
  }
  return 0;
}

std::optional<Screenshot> grab_screen(const std::string& display) {
  XDisplay x(display);
  if (!x.d) return std::nullopt;
  Window root = DefaultRootWindow(x.d);
  XWindowAttributes a;
  XGetWindowAttributes(x.d, root, &a);
  // The whole root window as one ZPixmap; a failed capture gives nullopt.
  XImage* img = XGetImage(x.d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Screenshot s;
  s.width = a.width;
  s.height = a.height;
  s.rgb.resize(size_t(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y)
    for (int xx = 0; xx < a.width; ++xx) {
      unsigned long px = XGetPixel(img, xx, y);
      uint8_t* p = &s.rgb[(size_t(y) * a.width + xx) * 3];
      // Each channel is masked and shifted down by its mask's trailing zero bits; for example, a
      // red mask of 0xff0000 shifts by 16.
      p[0] = (px & img->red_mask) >> __builtin_ctzl(img->red_mask);
      p[1] = (px & img->green_mask) >> __builtin_ctzl(img->green_mask);
      p[2] = (px & img->blue_mask) >> __builtin_ctzl(img->blue_mask);
    }
  XDestroyImage(img);
  return s;
}

// Saves the root window as PNG with ImageMagick's import, creating the folder first; success is
// import's exit code 0.
bool save_screenshot_png(const std::string& display, const fs::path& file) {
  fs::create_directories(file.parent_path());
  RunOptions o;
  o.env["DISPLAY"] = display;
  o.env["XAUTHORITY"] = std::nullopt;
  auto r = run_program({"import", "-window", "root", file.string()}, o);
  return r.exit_code == 0;
}

// Gives an empty string both when xclip fails and when the clipboard is empty; the 10 s limit
// bounds xclip's wait on the selection owner.
std::string clipboard_of(const std::string& display) {
  RunOptions x;
  x.env["DISPLAY"] = display;
  x.timeout = std::chrono::seconds(10);
  auto r = run_program({"xclip", "-selection", "clipboard", "-o"}, x);
  return r.exit_code == 0 ? r.out : std::string();
}

fs::path screenshot_folder() { return fs::path(kBinary).parent_path() / "screenshots" / "e2e"; }

// Sends each of the process's windows the WM_DELETE_WINDOW protocol message, leaving the app to
// decide how to close. Returns true once at least one message is sent, without waiting for any
// window to go.
bool close_windows_of(const std::string& display, pid_t pid) {
  XDisplay x(display);
  if (!x.d) return false;
  auto ws = windows_of(x.d, pid);
  Atom protocols = XInternAtom(x.d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(x.d, "WM_DELETE_WINDOW", False);
  for (Window w : ws) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.d, w, False, NoEventMask, &e);
  }
  // Flushes before the connection closes so the messages reach the server.
  XFlush(x.d);
  return !ws.empty();
}

bool focus_window_of(const std::string& display, pid_t pid) {
  XDisplay x(display);
  if (!x.d) return false;
  auto ws = windows_of(x.d, pid);
  return !ws.empty() && focus_and_confirm(x.d, ws[0]);
}

// The window's x and y are relative to its parent, which is the root here, so the centre is in
// root coordinates. The pointer is moved there first, then focus is confirmed, then the key is
// pressed and released. keysym is a name such as "Return"; an unknown name or one with no keycode
// sends nothing and returns false.
bool press_key_in(const std::string& display, pid_t pid, const char* keysym) {
  XDisplay x(display);
  if (!x.d) return false;
  auto ws = windows_of(x.d, pid);
  if (ws.empty()) return false;
  XWindowAttributes a;
  XGetWindowAttributes(x.d, ws[0], &a);
  if (!move_pointer_and_confirm(x.d, a.x + a.width / 2, a.y + a.height / 2)) return false;
  if (!focus_and_confirm(x.d, ws[0])) return false;
  KeyCode code = XKeysymToKeycode(x.d, XStringToKeysym(keysym));
  if (!code) return false;
  XTestFakeKeyEvent(x.d, code, True, CurrentTime);
  XTestFakeKeyEvent(x.d, code, False, CurrentTime);
  XSync(x.d, False);
  return true;
}

// Every name is resolved before any event is sent, so one bad name sends nothing. Modifiers go
// down in order and come up in reverse: {"Control_L","Shift_L"} with "t" gives Control down, Shift
// down, t down, t up, Shift up, Control up. Unlike press_key_in, the pointer is not moved.
bool press_keys_in(const std::string& display, pid_t pid, const std::vector<const char*>& modifiers,
                   const char* keysym) {
  XDisplay x(display);
  if (!x.d) return false;
  auto ws = windows_of(x.d, pid);
  if (ws.empty()) return false;
  if (!focus_and_confirm(x.d, ws[0])) return false;
  std::vector<KeyCode> held;
  for (const char* m : modifiers) {
    KeyCode c = XKeysymToKeycode(x.d, XStringToKeysym(m));
    if (!c) return false;
    held.push_back(c);
  }
  KeyCode code = XKeysymToKeycode(x.d, XStringToKeysym(keysym));
  if (!code) return false;
  for (KeyCode c : held) XTestFakeKeyEvent(x.d, c, True, CurrentTime);
  XTestFakeKeyEvent(x.d, code, True, CurrentTime);
  XTestFakeKeyEvent(x.d, code, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(x.d, *it, False, CurrentTime);
  XSync(x.d, False);
  return true;
}

// Left button press and release at root coordinates, sent after the pointer is confirmed there.
bool click_at(const std::string& display, int px, int py) {
  XDisplay x(display);
  if (!x.d) return false;
  if (!move_pointer_and_confirm(x.d, px, py)) return false;
  XTestFakeButtonEvent(x.d, 1, True, CurrentTime);
  XTestFakeButtonEvent(x.d, 1, False, CurrentTime);
  XSync(x.d, False);
  return true;
}

// Viewable override-redirect children of the root, from any process; override-redirect windows are
// the ones that bypass the window manager, such as menus.
std::vector<PopupInfo> popups_on(const std::string& display) {
  std::vector<PopupInfo> out;
  XDisplay x(display);
  if (!x.d) return out;
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x.d, DefaultRootWindow(x.d), &root_return, &parent_return, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(x.d, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
      out.push_back({children[i], a.x, a.y, a.width, a.height});
  }
  if (children) XFree(children);
  return out;
}

// The title is read from _NET_WM_NAME as UTF8_STRING, up to 1024 longs (4096 bytes); for format-8
// data items is the byte count. A window without the property gets an empty title, and a failed
// attribute query leaves WindowInfo's own sizes.
std::vector<WindowInfo> windows_of_process(const std::string& display, pid_t pid) {
  std::vector<WindowInfo> out;
  XDisplay x(display);
  if (!x.d) return out;
  Atom net_name = XInternAtom(x.d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(x.d, "UTF8_STRING", False);
  for (Window w : windows_of(x.d, pid)) {
    WindowInfo info;
    XWindowAttributes a;
    if (XGetWindowAttributes(x.d, w, &a)) {
      info.width = a.width;
      info.height = a.height;
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      info.title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    out.push_back(std::move(info));
  }
  return out;
}

DesktopRun::DesktopRun(const DesktopRunOptions& o) {
  home_ = dir_ / "home";
  reports_ = dir_ / "reports";
  trace_file_ = dir_ / "trace.jsonl";
  opened_file_ = dir_ / "opened.txt";
  downloads_ = dir_ / "downloads";
  fs::create_directories(home_);
  fs::create_directories(reports_);
  // No run ever starts a real browser or mail program: a recorder stands in.
  fs::create_directories(dir_ / "xdg-data" / "applications");
  fs::create_directories(dir_ / "xdg-config");
  auto recorder = dir_ / "record-opened.sh";
  // The recorder appends its first argument to opened.txt, one per line, which opened() reads
  // back.
  write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file_.string() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  // The entry claims the http, https, mailto and tel schemes, and mimeapps.list makes it their
  // default under the run's XDG data and config folders set below.
  write_text(dir_ / "xdg-data" / "applications" / "tovalmere-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                 "x-scheme-handler/tel;\nNoDisplay=true\n");
  write_text(dir_ / "xdg-config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=tovalmere-test-opener.desktop\n"
             "x-scheme-handler/https=tovalmere-test-opener.desktop\n"
             "x-scheme-handler/mailto=tovalmere-test-opener.desktop\n"
             "x-scheme-handler/tel=tovalmere-test-opener.desktop\n");
  // Without a display no app is spawned and app_ stays null, so pid() gives -1, wait_exit gives
  // false and the destructor returns at once.
  if (!display_.ok()) return;
  // Runs before the spawn, so the app finds whatever it writes from its first moment.
  if (o.prepare_home) o.prepare_home(home_);
  RunOptions r;
  // Points the app at the virtual display and holds GDK to its X11 backend.
  r.env["DISPLAY"] = display_.name();
  r.env["WAYLAND_DISPLAY"] = std::nullopt;
  r.env["XAUTHORITY"] = std::nullopt;
  r.env["GDK_BACKEND"] = "x11";
  r.env["NO_AT_BRIDGE"] = "1";
  r.env["HOME"] = home_.string();
  r.env["XDG_DATA_HOME"] = (dir_ / "xdg-data").string();
  r.env["XDG_CONFIG_HOME"] = (dir_ / "xdg-config").string();
  // Each run's web caches are its own, as a fresh home's would be.
  r.env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  r.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
  r.env["XDG_DOWNLOAD_DIR"] = downloads_.string();
  r.env["TOVALMERE_HOME"] = home_.string();
  r.env["TOVALMERE_DESKTOP_PAYLOAD"] = kExamplePayload.string();
  r.env["TOVALMERE_BUNDLE_DIR"] = std::nullopt;
  r.env["TOVALMERE_EXAMPLE_REPORTS"] = reports_.string();
  r.env["TOVALMERE_EXAMPLE_HOME"] = o.home_page;
  r.env["TOVALMERE_EXAMPLE_READY_DELAY_MS"] = std::to_string(o.ready_delay_ms);
  // The ceiling and the trace file are passed only when the options set them.
  r.env["TOVALMERE_DESKTOP_STARTUP_CEILING_MS"] =
      o.ceiling_ms ? std::optional<std::string>(std::to_string(*o.ceiling_ms)) : std::nullopt;
  r.env["TOVALMERE_DESKTOP_STARTUP_TRACE"] = o.trace ? std::optional<std::string>(trace_file_.string()) : std::nullopt;
  r.env["TOVALMERE_DESKTOP_STARTUP_DESTINATION_TEXT"] = o.destination_text;
  // Sounds and the microphone never reach the machine's own sound server: a
  // test that wants one starts a private server, which names itself.
  if (!std::getenv("PULSE_SERVER")) r.env["PULSE_SERVER"] = "unix:" + (dir_ / "no-sound-server").string();
  // Applied last, so the caller's values win over every one above.
  for (const auto& [k, v] : o.env) r.env[k] = v;
  app_ = std::make_unique<Spawned>(std::vector<std::string>{kBinary}, r);
}

DesktopRun::~DesktopRun() {
  if (!app_) return;
  // A failed test says what the app had got to: whether it still ran, what
  // the screen showed, what it and its server wrote (a web process's end
  // among it).
  if (::testing::Test::HasFailure()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // "Suite.Name", with the slashes of parameterised names replaced so the file stays in the
    // screenshots folder.
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "desktop-run";
    for (char& c : name)
      if (c == '/') c = '_';
    auto shot = screenshot_folder() / ("failed-" + name + ".png");
    bool running = app_->running();
    bool saved = save_screenshot_png(display(), shot);
    // Stacks are read before the stop, while the processes are still there to attach to.
    if (running) std::fprintf(stderr, "where its processes stood:\n%s", stacks_of_tree(app_->pid()).c_str());
    RunResult end = app_->stop(SIGTERM);
    std::string diagnostics;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home_ / "diagnostics", ec))
      if (e.path().extension() != ".out")
        diagnostics += "-- " + e.path().filename().string() + ":\n" + read_text(e.path());
    std::string milestones;
    for (const auto& j : trace()) milestones += j.value("name", "?") + " ";
    std::fprintf(stderr,
                 "the app %s; its screen: %s\nit wrote:\n%s\nits diagnostics:\n%s\nits server wrote:\n%s\n"
                 "its start-up trace: %s\n",
                 running ? "still ran" : "had ended", saved ? shot.c_str() : "(not saved)", end.err.c_str(),
                 diagnostics.c_str(), server_output().c_str(), milestones.c_str());
    return;
  }
  // Through the exit path, so the payload server is stopped too.
  if (app_->running()) app_->stop(SIGTERM);
}

pid_t DesktopRun::pid() const { return app_ ? app_->pid() : -1; }

// Polls until the file exists and parses; a file that does not parse yet is read again on the next
// poll. nullopt on timeout.
std::optional<Json> DesktopRun::wait_report(const std::string& name, std::chrono::milliseconds timeout) {
  auto file = reports_ / (name + ".json");
  std::optional<Json> out;
  wait_until([&] {
    if (!fs::exists(file)) return false;
    out = json_parse(read_text(file));
    return out.has_value();
  }, timeout);
  return out;
}

void DesktopRun::clear_report(const std::string& name) {
  std::error_code ec;
  // A missing report is no error.
  fs::remove(reports_ / (name + ".json"), ec);
}

void DesktopRun::write_report(const std::string& name, const Json& value) {
  // Written under a hidden temporary name and then renamed, so a reader sees either no file or the
  // whole report; a value json_dump cannot write becomes "null".
  auto tmp = reports_ / ("." + name + ".tmp");
  write_text(tmp, json_dump(value).value_or("null"));
  fs::rename(tmp, reports_ / (name + ".json"));
}

// Rereads the whole file on each call; lines that do not parse, such as a half-written last line,
// are skipped, and a missing file gives an empty list.
std::vector<Json> DesktopRun::trace() const {
  std::vector<Json> lines;
  std::ifstream in(trace_file_);
  std::string line;
  while (std::getline(in, line))
    if (auto j = json_parse(line)) lines.push_back(*j);
  return lines;
}

// The first entry with that name; nullopt on timeout.
std::optional<Json> DesktopRun::wait_trace(const std::string& name, std::chrono::milliseconds timeout) {
  std::optional<Json> found;
  wait_until([&] {
    for (auto& j : trace())
      if (j.value("name", "") == name) {
        found = j;
        return true;
      }
    return false;
  }, timeout);
  return found;
}

std::optional<pid_t> DesktopRun::server_pid() const {
  // The childPid of the first spawn event that carries one.
  for (auto& j : trace())
    if (j.value("name", "") == "packaged-runtime-process-spawned" && j.contains("childPid"))
      return j["childPid"].get<pid_t>();
  return std::nullopt;
}

// Takes the first "\"port\":" in the servers' output and parses what follows its 7 characters; for
// example, {"port":41234} gives 41234.
std::optional<int> DesktopRun::wait_server_port(std::chrono::milliseconds timeout) {
  std::optional<int> port;
  wait_until([&] {
    std::string out = server_output();
    auto at = out.find("\"port\":");
    if (at == std::string::npos) return false;
    port = std::atoi(out.c_str() + at + 7);
    return true;
  }, timeout);
  return port;
}

void DesktopRun::write_ready_file(int port) {
  // home_/desktop must already exist, since fs::rename throws otherwise; the rename makes the port
  // and its newline appear at once.
  auto ready = home_ / "desktop" / "server-port-orbel";
  write_text(dir_ / "ready.tmp", std::to_string(port) + "\n");
  fs::rename(dir_ / "ready.tmp", ready);
}

std::string DesktopRun::server_output() const {
  // All .out files joined in directory order, which is unspecified; empty until the diagnostics
  // folder exists.
  std::string all;
  auto folder = home_ / "diagnostics";
  if (!fs::exists(folder)) return all;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".out") all += read_text(e.path());
  return all;
}

bool DesktopRun::wait_exit(std::chrono::milliseconds timeout) {
  // False when no app was spawned; true as soon as the app is no longer running.
  return app_ && wait_until([&] { return !app_->running(); }, timeout);
}

// Needs a spawned app; app_ is not checked.
RunResult DesktopRun::stop(int sig) { return app_->stop(sig); }

std::vector<std::string> DesktopRun::opened() const {
  std::vector<std::string> lines;
  std::ifstream in(opened_file_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<pid_t> DesktopRun::web_processes() const {
  // Only the app's tree, and only processes that process_ended does not report as ended.
  std::vector<pid_t> found;
  if (pid() <= 0) return found;
  for (pid_t p : tree_of(pid())) {
    // Linux keeps 15 bytes of a program's name.
    if (read_text("/proc/" + std::to_string(p) + "/comm") == "WebKitWebProces\n" && !process_ended(p))
      found.push_back(p);
  }
  return found;
}

namespace {

// WebKit hands a new web process a socket to send its process id back
// through, named by the last number on its command line, and the process
// closes it once it has. One killed before that ends the whole app (WebKit's
// "Unexpected short read from PID socket"), so only a process past that point
// is fully up. The number is soon reused, most often by an eventfd but now
// and then by another socket; the worker threads a web process starts once
// it is connected tell that case apart (one still starting has one or two).
bool handed_back_its_pid(pid_t p) {
  // Eight or more threads count as connected, whatever the fd shows.
  std::error_code ec;
  auto threads = std::distance(fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec),
                               fs::directory_iterator());
  if (!ec && threads >= 8) return true;
  std::string cmdline = read_text("/proc/" + std::to_string(p) + "/cmdline");
  std::vector<std::string> args;
  std::string arg;
  std::istringstream in(cmdline);
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  // The program, its process identifier and its connection's socket come first.
  if (args.size() < 4 || args.back().empty() ||
      args.back().find_first_not_of("0123456789") != std::string::npos)
    return true;
  char target[256];
  // A missing fd means the socket has been closed, so the process counts as up.
  ssize_t n = ::readlink(("/proc/" + std::to_string(p) + "/fd/" + args.back()).c_str(), target, sizeof target - 1);
  if (n < 0) return true;
  // A target such as "socket:[12345]" means still starting; "anon_inode:[eventfd]" means the
  // number was reused.
  return std::string_view(target, n).rfind("socket:", 0) != 0;
}

}  // namespace

::testing::AssertionResult DesktopRun::kill_web_processes() const {
  std::vector<pid_t> pids;
  bool up = wait_until(
      [&] {
        pids = web_processes();
        return !pids.empty() && std::all_of(pids.begin(), pids.end(), handed_back_its_pid);
      },
      std::chrono::seconds(20));
  if (pids.empty()) return ::testing::AssertionFailure() << "the app has no web process";
  if (!up) {
    auto failure = ::testing::AssertionFailure() << "web processes still starting after 20 s:";
    for (pid_t p : pids)
      if (!handed_back_its_pid(p)) failure << " " << p;
    return failure;
  }
  for (pid_t p : pids)
    if (::kill(p, SIGKILL) != 0) return ::testing::AssertionFailure() << "web process " << p << " could not be killed";
  return ::testing::AssertionSuccess();
}

std::vector<std::string> DesktopRun::launch_lines() const {
  std::vector<std::string> lines;
  // The lines of the launch file in diagnostics; empty when it does not exist.
  std::ifstream in(home_ / "diagnostics" / "launch.txt");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Only the app's direct children that have ended but have not been reaped.
std::vector<pid_t> DesktopRun::zombie_children() const {
  std::vector<pid_t> out;
  pid_t me = pid();
  if (me <= 0) return out;
  for (pid_t child : children_of(me))
    if (process_is_zombie(child)) out.push_back(child);
  return out;
}

}  // namespace tov::test
