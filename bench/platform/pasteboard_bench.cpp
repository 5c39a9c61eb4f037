// The clipboard part of one delivery (count, copy the earlier contents, offer
// the text, clear, offer the copies again) against one bare X selection round
// trip: a client asking the owner for its text and reading it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/x11_pasteboard.h"
#include "support/bench_display.h"
#include "support/ratio.h"

namespace {

// A plain X client with a window of its own.
struct Client {
  // Each client opens its own connection, so each has its own event queue. The initializers run in
  // member declaration order: dpy_, then win_, then the atoms. That order matters because each
  // later one uses dpy_. The 1×1 window is the requestor or owner window for the selection.
  explicit Client(const std::string& display)
      : dpy_(XOpenDisplay(display.c_str())),
        win_(XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0)),
        clipboard_(XInternAtom(dpy_, "CLIPBOARD", False)),
        targets_(XInternAtom(dpy_, "TARGETS", False)),
        utf8_(XInternAtom(dpy_, "UTF8_STRING", False)) {}
  // The derived classes' destructors close this connection; Client does not.
  Display* dpy_;
  Window win_;
  Atom clipboard_, targets_, utf8_;
};

// Another application holding the clipboard with its own text, on its own thread.
class OtherOwner : Client {
 public:
  // The serving thread starts in the constructor body, after the connection and atoms exist.
  explicit OtherOwner(const std::string& display) : Client(display) { thread_ = std::thread([this] { serve(); }); }
  // The thread may be blocked in XNextEvent, so it is woken after stop_ is set. It is joined
  // before dpy_ is closed, because serve uses dpy_.
  ~OtherOwner() {
    stop_ = true;
    poke();
    thread_.join();
    XCloseDisplay(dpy_);
  }
  // Only the serving thread calls Xlib on dpy_. take therefore just raises the flag and wakes that
  // thread, which then claims the clipboard itself.
  void take() { retake_ = true; poke(); }

 private:
  // The wake-up goes through a connection of its own, because dpy_ may be blocked in XNextEvent on
  // the serving thread. A ClientMessage with no event mask is delivered to the client that created
  // win_.
  void poke() {
    Display* d = XOpenDisplay(DisplayString(dpy_));
    XEvent wake{};
    wake.type = ClientMessage;
    wake.xclient.window = win_;
    wake.xclient.format = 8;
    XSendEvent(d, win_, False, NoEventMask, &wake);
    XCloseDisplay(d);
  }
  void serve() {
    while (!stop_) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      // exchange clears the flag, so one take leads to exactly one ownership claim. The claim is
      // checked after every event, the wake-up included. XSync makes sure the server has the new
      // owner before serve waits again.
      if (retake_.exchange(false)) {
        XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
        XSync(dpy_, False);
      }
      if (ev.type != SelectionRequest) continue;
      const auto& r = ev.xselectionrequest;
      XSelectionEvent a{};
      a.type = SelectionNotify;
      a.requestor = r.requestor;
      a.selection = r.selection;
      a.target = r.target;
      a.time = r.time;
      a.property = r.property;
      // TARGETS is answered with two atoms in format 32.
      if (r.target == targets_) {
        Atom list[] = {targets_, utf8_};
        XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
      } else if (r.target == utf8_) {
        // sizeof minus 1 leaves out the terminating NUL.
        static const char text[] = "the earlier contents of the clipboard";
        XChangeProperty(dpy_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), sizeof text - 1);
      } else {
        // A None property tells the requestor that the conversion was refused.
        a.property = None;
      }
      XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&a));
      XFlush(dpy_);
    }
  }
  std::thread thread_;
  std::atomic<bool> stop_{false}, retake_{false};
};

// One bare conversion of the owner's text by a plain client.
class BareReader : Client {
 public:
  explicit BareReader(const std::string& display) : Client(display), prop_(XInternAtom(dpy_, "BENCH", False)) {}
  ~BareReader() { XCloseDisplay(dpy_); }
  // Makes one blocking conversion and skips events until the SelectionNotify arrives. It returns
  // the item count, which is the byte count for the owner's format-8 text, or 0 if nothing was
  // stored.
  size_t read() {
    XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, CurrentTime);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != SelectionNotify);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    // The property is deleted on read (True), so the next conversion starts with it gone. LONG_MAX
    // / 4 as the length in 32-bit units asks for all of it.
    XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return n;
  }

 private:
  Atom prop_;
};

}  // namespace

int main() {
  pid_t xvfb = -1;
  std::string display = bench::start_display(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "no virtual display could be started (is Xvfb installed?)\n");
    return 1;
  }
  int status = 0;
  {
    auto board = tov::platform::make_x11_pasteboard({.display = display});
    if (!board) {
      std::fprintf(stderr, "%s\n", board.error().message.c_str());
      status = 1;
    } else {
      auto& pb = **board;
      OtherOwner other(display);
      BareReader reader(display);
      const int per_run = 50;
      size_t restored = 0, read_bytes = 0;
      using clock = std::chrono::steady_clock;
      // Only the delivery's own calls are timed; handing the clipboard back
      // to the other owner between them is not.
      auto project = [&] {
        clock::duration spent{};
        for (int i = 0; i < per_run; ++i) {
          uint64_t before = pb.change_count();
          // The other owner claims the clipboard. The spin has no time bound and ends only when
          // the pasteboard's change count moves.
          other.take();
          while (pb.change_count() == before) {
          }
          auto t0 = clock::now();
          uint64_t base = pb.change_count();
          auto saved = pb.copy_items();
          pb.set_string("dictated text");
          // Offering the text must raise the count by exactly one; anything else marks the run
          // failed.
          if (pb.change_count() != base + 1) status = 1;
          pb.clear_contents();
          // Every write_items is expected to succeed: 7 runs × 50 = 350 restores.
          restored += pb.write_items(saved) ? 1 : 0;
          // The closing count read is timed as part of the delivery.
          pb.change_count();
          spent += clock::now() - t0;
        }
        return std::chrono::duration<double>(spent).count();
      };
      auto reference = [&] {
        // One hand-back per run is enough here, since reads do not take ownership. It is not
        // timed.
        uint64_t before = pb.change_count();
        other.take();
        while (pb.change_count() == before) {
        }
        auto t0 = clock::now();
        for (int i = 0; i < per_run; ++i) read_bytes += reader.read();
        return std::chrono::duration<double>(clock::now() - t0).count();
      };
      std::vector<double> ps, rs;
      for (int round = 0; round < 7; ++round) {
        // Even rounds run the project first and odd rounds the reference, so neither side always
        // goes first.
        if (round % 2 == 0) {
          ps.push_back(project());
          rs.push_back(reference());
        } else {
          rs.push_back(reference());
          ps.push_back(project());
        }
      }
      double p = bench::median(ps), r = bench::median(rs);
      std::printf("clipboard offer and restore (%d a run, median of 7 alternated runs) against one bare X selection "
                  "round trip\n",
                  per_run);
      std::printf("  project %8.1f us each, bare round trip %8.1f us each%s\n", 1e6 * p / per_run, 1e6 * r / per_run,
                  restored == 7u * per_run && read_bytes > 0 && status == 0 ? "" : "  SOMETHING FAILED");
      // The goal allows the delivery up to ten bare round trips' time.
      bench::print_ratio(p, r, "one bare X selection round trip", 10.0);
    }
  }
  bench::stop_display(xvfb);
  // Returns 1 if the pasteboard could not be made or a count check failed, otherwise 0.
  return status;
}
