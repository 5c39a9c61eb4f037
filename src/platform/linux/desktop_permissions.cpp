/*
 * Answers permission questions by checking what the desktop provides. Microphone access means
 * PulseAudio reports a default input device, key listening means the X server offers XInput 2, and
 * accessibility means the AT-SPI bus answers. accessibility_bus_answers finds the bus address,
 * then opens a private connection and calls GetId on it. connect_bus limits each connection
 * attempt to the timeout by running a private main context. The request and prompt methods repeat
 * the same checks, and the microphone request is answered before it returns.
 */
#include "platform/linux/desktop_permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "platform/linux/pulse_audio_input.h"

namespace tov::platform {

// Opens a display connection on each call; XInput counts as usable when XIQueryVersion, asked for
// version 2.0, succeeds with a major version of at least 2.
bool xinput2_usable() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  bool usable = false;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    int major = 2, minor = 0;
    usable = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
  }
  XCloseDisplay(display);
  return usable;
}

namespace {

// A private connection to a bus address (never shared, never autolaunched).
// Connecting runs on a context of its own so that a bus that accepts but
// never answers is given up at the timeout; the app's main loop is not run.
GDBusConnection* connect_bus(const char* address, std::chrono::milliseconds timeout) {
  struct State {
    GDBusConnection* bus = nullptr;
    bool done = false;
  } state;
  // The connect call starts while ctx is the thread default, so its completion callback is
  // delivered to ctx.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
        s->done = true;
      },
      &state);
  // When the timer fires it cancels the attempt; the finish callback then runs with a null bus and
  // sets done, so the loop ends. With a 500 ms timeout, a silent bus is given up after about 500
  // ms.
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer c) {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  while (!state.done) g_main_context_iteration(ctx, TRUE);
  // The timer is removed whether or not it fired.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return state.bus;
}

GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
               const GVariantType* reply, int timeout_ms) {
  GError* error = nullptr;
  // Errors are discarded; a null result means no reply within timeout_ms or a reply of a different
  // type.
  GVariant* v = g_dbus_connection_call_sync(bus, name, path, iface, method, nullptr, reply,
                                            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (error) g_error_free(error);
  return v;
}

}  // namespace

bool accessibility_bus_answers(std::chrono::milliseconds timeout) {
  const int ms = static_cast<int>(timeout.count());
  std::string address;
  // A non-empty AT_SPI_BUS_ADDRESS takes precedence; otherwise the address is requested from
  // org.a11y.Bus on the session bus.
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
    address = a;
  } else {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) return false;
    GDBusConnection* bus = connect_bus(session, timeout);
    if (!bus) return false;
    GVariant* v = call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", G_VARIANT_TYPE("(s)"), ms);
    if (v) {
      const char* s = nullptr;
      // &s borrows the string from the variant, so it is copied into address before the variant is
      // released.
      g_variant_get(v, "(&s)", &s);
      address = s ? s : "";
      g_variant_unref(v);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // An empty or unread address counts as a bus that does not answer.
  if (address.empty()) return false;
  GDBusConnection* a11y = connect_bus(address.c_str(), timeout);
  if (!a11y) return false;
  // GetId is answered by the bus daemon itself, so a reply shows the accessibility bus is live
  // even when no application is connected.
  GVariant* id = call(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                      G_VARIANT_TYPE("(s)"), ms);
  bool answers = id != nullptr;
  if (id) g_variant_unref(id);
  g_dbus_connection_close_sync(a11y, nullptr, nullptr);
  g_object_unref(a11y);
  return answers;
}

namespace {

class DesktopPermissions : public Permissions {
 public:
  explicit DesktopPermissions(DesktopPermissionsOptions options) : options_(options) {}

  MicrophoneAccess microphone_access() override {
    // Creates a PulseAudio input on each call, limited by the timeout; if there is no default
    // device, access reads as denied.
    auto device = make_pulse_audio_input({.timeout = options_.timeout})->default_input_device();
    return device ? MicrophoneAccess::Granted : MicrophoneAccess::Denied;
  }
  void request_microphone_access(std::function<void(bool)> answer) override {
    // Answers on the caller's thread before returning, without showing any prompt.
    answer(microphone_access() == MicrophoneAccess::Granted);
  }
  bool listen_event_access() override { return xinput2_usable(); }
  bool request_listen_event_access() override { return xinput2_usable(); }
  bool accessibility_trusted() override { return accessibility_bus_answers(options_.timeout); }
  // No prompt exists here; this repeats the same bus check.
  bool accessibility_trusted_with_prompt() override { return accessibility_trusted(); }

 private:
  DesktopPermissionsOptions options_;
};

}  // namespace

std::unique_ptr<Permissions> make_desktop_permissions(DesktopPermissionsOptions options) {
  return std::make_unique<DesktopPermissions>(options);
}

}  // namespace tov::platform
