#include "platform/linux/x11_errors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace tov::platform {
namespace {

constexpr size_t kKeptErrors = 64;

std::mutex mu;
std::map<Display*, std::vector<XErrorEvent>> quiet;
XErrorHandler previous = nullptr;
bool installed = false;

int on_x_error(Display* dpy, XErrorEvent* error) {
  XErrorHandler next;
  {
    std::lock_guard l(mu);
    if (auto it = quiet.find(dpy); it != quiet.end()) {
      auto& seen = it->second;
      if (seen.size() == kKeptErrors) seen.erase(seen.begin());
      seen.push_back(*error);
      return 0;
    }
    next = previous;
  }
  return next ? next(dpy, error) : 0;
}

}  // namespace

void quiet_x_errors_on(Display* dpy) {
  std::lock_guard l(mu);
  quiet[dpy].clear();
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
  return std::exchange(it->second, {});
}

}  // namespace tov::platform
