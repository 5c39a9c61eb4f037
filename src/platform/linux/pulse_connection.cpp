/*
 * Opens one PulseAudio client connection on a threaded mainloop and tears it down again. open()
 * builds the loop and context, starts the loop thread, then waits with the loop locked until the
 * context is ready or has failed. The waits are bounded: start_timer() arms a one-shot server
 * timer that wakes the waiter, and finish() uses that same wait for an operation.
 */
#include "platform/linux/pulse_connection.h"

#include <pulse/rtclock.h>

namespace tov::platform {

std::expected<std::shared_ptr<PulseConnection>, std::string> PulseConnection::open(const std::string& client_name,
                                                                                   std::chrono::milliseconds timeout,
                                                                                   const char* thread_name) {
  // The constructor is private, so make_shared cannot reach it.
  auto conn = std::shared_ptr<PulseConnection>(new PulseConnection(timeout));
  conn->loop_ = pa_threaded_mainloop_new();
  if (!conn->loop_) return std::unexpected("the sound server client could not start");
  pa_threaded_mainloop_set_name(conn->loop_, thread_name);
  conn->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(conn->loop_), client_name.c_str());
  if (!conn->ctx_) return std::unexpected("the sound server client could not start");
  // Every context state change wakes whoever is in wait(); the userdata is the loop, not the
  // connection.
  pa_context_set_state_callback(
      conn->ctx_, [](pa_context*, void* loop) { signal_loop(loop); }, conn->loop_);
  // A null server means the default one; with NOAUTOSPAWN a missing server fails here instead of
  // being started.
  if (pa_context_connect(conn->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(std::string("no sound server: ") + pa_strerror(pa_context_errno(conn->ctx_)));
  if (pa_threaded_mainloop_start(conn->loop_) < 0) return std::unexpected("the sound server client could not start");
  // From here on, the destructor must lock the loop and stop its thread. Failures before this
  // point tear down without either.
  conn->started_ = true;
  // wait() needs the loop locked; pa_threaded_mainloop_wait releases the lock while it sleeps.
  Lock lock(*conn);
  bool done = conn->wait([&] {
    auto s = pa_context_get_state(conn->ctx_);
    // Stops on READY or on any failed or terminated state.
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  // Running out of time is reported apart from a refused connection.
  if (!done) return std::unexpected("the sound server did not answer");
  if (pa_context_get_state(conn->ctx_) != PA_CONTEXT_READY)
    return std::unexpected(std::string("no sound server: ") + pa_strerror(pa_context_errno(conn->ctx_)));
  return conn;
}

PulseConnection::~PulseConnection() {
  if (ctx_) {
    // Locking keeps the loop thread from running callbacks while the context goes away.
    if (started_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_) {
    // Called after the unlock above; stop joins the loop thread before the loop is freed.
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

pa_time_event* PulseConnection::start_timer(Timer& timer) {
  // The deadline is in microseconds: a 5000 ms timeout becomes now plus 5,000,000 µs.
  return pa_context_rttime_new(
      ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
        auto* me = static_cast<Timer*>(t);
        // Runs on the loop thread with the lock held, so the waiter sees the flag once it is
        // woken.
        me->fired = true;
        pa_threaded_mainloop_signal(me->loop, 0);
      },
      &timer);
}

bool PulseConnection::finish(pa_operation* op) {
  // A null operation means the request could not be sent at all.
  if (!op) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { signal_loop(loop); }, loop_);
  bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Cancelling an operation that ran out of time keeps its callbacks from running later.
  if (!done) pa_operation_cancel(op);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return done;
}

}  // namespace tov::platform
