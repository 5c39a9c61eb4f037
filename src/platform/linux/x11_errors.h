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

// A quiet connection that the server cuts (it was killed, or the server went
// away) ends its users' work, not the process, as Xlib and GDK otherwise
// would: from then on Xlib's calls on it return at once and
// x_connection_lost() answers true (as it does once the socket shows the
// server hung up, before Xlib read that), and its users stop.
void survive_x_connection_loss(Display* dpy);
bool x_connection_lost(Display* dpy);

// Closes a quiet connection; its errors, its loss included, stay quiet
// while it closes. One the server cut gets no further Xlib call: its socket
// is closed and its memory kept for the life of the process.
void close_quiet_x_display(Display* dpy);

}  // namespace tov::platform
