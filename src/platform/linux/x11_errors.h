#pragma once
// X protocol errors on our own connections (a requestor window that vanished,
// a device unplugged mid-query, a key another client already grabbed) are
// expected and must not end the process, as Xlib's default handler would.
// Errors on any other connection (GDK's) go on to the handler that was
// installed before.
#include <X11/Xlib.h>

#include <vector>

namespace tov::platform {

void quiet_x_errors_on(Display* dpy);
void stop_quieting_x_errors_on(Display* dpy);

// The errors a quiet connection met since the last call, oldest first; only
// the latest few are kept for a connection that never asks.
std::vector<XErrorEvent> take_x_errors(Display* dpy);

}  // namespace tov::platform
