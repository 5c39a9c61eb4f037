#include "platform/linux/x11_errors.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace tov::platform {
namespace {

constexpr size_t kKeptErrors = 64;

struct Quiet {
  std::vector<XErrorEvent> seen;
  bool survives_loss = false;
  bool lost = false;
  // Tells this registration from a later one of a display at the same address.
  uint64_t generation = 0;
};

std::mutex mu;
std::map<Display*, Quiet> quiet;
uint64_t generations = 0;
// Connections the server cut, kept for the life of the process: see
// close_quiet_x_display(). Held through a pointer that is never freed, so the
// structs stay reachable and none is reported as a leak at exit.
std::vector<Display*>* const abandoned = new std::vector<Display*>;
// The handlers ours pass other connections on to. GDK installs its own again
// whenever it opens a display, so ours go back on top with each connection
// made quiet, and what they replaced becomes the next in line.
XErrorHandler previous = nullptr;
XIOErrorHandler previous_io = nullptr;
// A handler behind ours that passes on to the one it replaced (ours) would
// hand the error back: it then goes no further.
thread_local bool passing_on = false;

template <class Handler, class... Args>
int pass_on(Handler next, Args... args) {
  if (!next || passing_on) return 0;
  passing_on = true;
  int r = next(args...);
  passing_on = false;
  return r;
}

int on_x_error(Display* dpy, XErrorEvent* error) {
  XErrorHandler next;
  {
    std::lock_guard l(mu);
    if (auto it = quiet.find(dpy); it != quiet.end()) {
      auto& seen = it->second.seen;
      if (seen.size() == kKeptErrors) seen.erase(seen.begin());
      seen.push_back(*error);
      return 0;
    }
    next = previous;
  }
  return pass_on(next, dpy, error);
}

int on_x_io_error(Display* dpy) {
  XIOErrorHandler next;
  {
    std::lock_guard l(mu);
    if (auto it = quiet.find(dpy); it != quiet.end() && it->second.survives_loss) {
      it->second.lost = true;
      return 0;
    }
    next = previous_io;
  }
  return pass_on(next, dpy);
}

// The server cut the connection: Xlib learns of it only at its next read.
bool hung_up(Display* dpy) {
  pollfd p{ConnectionNumber(dpy), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

// Xlib ends the process once the handlers above returned, unless a
// connection's own exit handler returns instead.
void stay_after_loss(Display*, void*) {}

}  // namespace

void quiet_x_errors_on(Display* dpy) {
  std::lock_guard l(mu);
  Quiet fresh;
  fresh.generation = ++generations;
  quiet[dpy] = std::move(fresh);
  if (XErrorHandler was = XSetErrorHandler(on_x_error); was != on_x_error) previous = was;
}

void stop_quieting_x_errors_on(Display* dpy) {
  std::lock_guard l(mu);
  quiet.erase(dpy);
}

std::vector<XErrorEvent> take_x_errors(Display* dpy) {
  std::lock_guard l(mu);
  auto it = quiet.find(dpy);
  if (it == quiet.end()) return {};
  return std::exchange(it->second.seen, {});
}

void survive_x_connection_loss(Display* dpy) {
  {
    std::lock_guard l(mu);
    auto it = quiet.find(dpy);
    if (it == quiet.end()) return;
    it->second.survives_loss = true;
    if (XIOErrorHandler was = XSetIOErrorHandler(on_x_io_error); was != on_x_io_error) previous_io = was;
  }
  XSetIOErrorExitHandler(dpy, stay_after_loss, nullptr);
}

bool x_connection_lost(Display* dpy) {
  std::lock_guard l(mu);
  auto it = quiet.find(dpy);
  if (it == quiet.end()) return false;
  if (!it->second.lost && it->second.survives_loss && hung_up(dpy)) it->second.lost = true;
  return it->second.lost;
}

void close_quiet_x_display(Display* dpy) {
  uint64_t generation = 0;
  bool lost = false;
  {
    std::lock_guard l(mu);
    if (auto it = quiet.find(dpy); it != quiet.end()) {
      generation = it->second.generation;
      lost = it->second.lost || hung_up(dpy);
    }
  }
  if (lost) {
    // Xlib meeting the loss inside a call (XCloseDisplay's XSync) unlocks
    // the connection's lock twice, and it has no use left: nothing more of
    // Xlib runs on it. Only its socket is closed; its memory is kept.
    ::close(ConnectionNumber(dpy));
    std::lock_guard l(mu);
    abandoned->push_back(dpy);
    quiet.erase(dpy);
    return;
  }
  XCloseDisplay(dpy);
  // Another thread may have opened a display at the same address meanwhile.
  std::lock_guard l(mu);
  if (auto it = quiet.find(dpy); it != quiet.end() && it->second.generation == generation) quiet.erase(it);
}

}  // namespace tov::platform
