#pragma once
// One PulseAudio client connection with its own audio thread, shared by the
// audio input and the sounds. Every call that touches the context runs with
// the loop locked; every wait is bounded.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tov::platform {

class PulseConnection {
 public:
  // Connects (never spawning a server) and waits for the context to be ready.
  static std::expected<std::shared_ptr<PulseConnection>, std::string> open(const std::string& client_name,
                                                                           std::chrono::milliseconds timeout,
                                                                           const char* thread_name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the loop locked: waits until done() holds or the timeout passes.
  template <class Done>
  bool wait(Done done) {
    if (done()) return true;
    Timer timer{loop_};
    pa_time_event* ev = start_timer(timer);
    if (!ev) return false;
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return done();
  }

  // With the loop locked: waits for an operation to finish; false when it
  // could not be started or ran out of time (it is cancelled then).
  bool finish(pa_operation* op);

  // With the loop locked: whether the connection still works.
  bool ready() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }
  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // A state callback that wakes the waiter; the userdata is the loop.
  static void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

 private:
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  };
  explicit PulseConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  pa_time_event* start_timer(Timer& timer);

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

}  // namespace tov::platform
