#pragma once
// X protocol errors on our own connections (a requestor window that vanished,
// a device unplugged mid-query) are expected and must not end the process, as
// Xlib's default handler would. Errors on any other connection (GDK's) go on
// to the handler that was installed before.
#include <X11/Xlib.h>

namespace tov::platform {

void quiet_x_errors_on(Display* dpy);
void stop_quieting_x_errors_on(Display* dpy);

}  // namespace tov::platform
