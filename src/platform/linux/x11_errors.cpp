#include "platform/linux/x11_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tov::platform {
namespace {

std::mutex mu;
std::vector<Display*> quiet;
XErrorHandler previous = nullptr;
bool installed = false;

int on_x_error(Display* dpy, XErrorEvent* error) {
  XErrorHandler next;
  {
    std::lock_guard l(mu);
    if (std::find(quiet.begin(), quiet.end(), dpy) != quiet.end()) return 0;
    next = previous;
  }
  return next ? next(dpy, error) : 0;
}

}  // namespace

void quiet_x_errors_on(Display* dpy) {
  std::lock_guard l(mu);
  quiet.push_back(dpy);
  if (!installed) {
    installed = true;
    previous = XSetErrorHandler(on_x_error);
  }
}

void stop_quieting_x_errors_on(Display* dpy) {
  std::lock_guard l(mu);
  std::erase(quiet, dpy);
}

}  // namespace tov::platform
