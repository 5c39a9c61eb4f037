#include "platform/linux/x11_errors.h"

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
XErrorHandler previous = nullptr;
XIOErrorHandler previous_io = nullptr;
bool installed = false;
bool io_installed = false;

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
  return next ? next(dpy, error) : 0;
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
  return next ? next(dpy) : 0;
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
  if (!installed) {
    installed = true;
    previous = XSetErrorHandler(on_x_error);
  }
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
    if (!io_installed) {
      io_installed = true;
      previous_io = XSetIOErrorHandler(on_x_io_error);
    }
  }
  XSetIOErrorExitHandler(dpy, stay_after_loss, nullptr);
}

bool x_connection_lost(Display* dpy) {
  std::lock_guard l(mu);
  auto it = quiet.find(dpy);
  return it != quiet.end() && it->second.lost;
}

void close_quiet_x_display(Display* dpy) {
  uint64_t generation = 0;
  {
    std::lock_guard l(mu);
    if (auto it = quiet.find(dpy); it != quiet.end()) generation = it->second.generation;
  }
  XCloseDisplay(dpy);
  // Another thread may have opened a display at the same address meanwhile.
  std::lock_guard l(mu);
  if (auto it = quiet.find(dpy); it != quiet.end() && it->second.generation == generation) quiet.erase(it);
}

}  // namespace tov::platform
