#include "voice/runtime/runtime_pump.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/keyboard_listener.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/runtime_slot.h"

namespace tov::voice {
namespace {

void raise_to(std::atomic<uint64_t>& counter, uint64_t value) {
  uint64_t n = counter.load();
  while (n < value && !counter.compare_exchange_weak(n, value)) {
  }
}

}  // namespace

PruneSchedule& retention_schedule() {
  static PruneSchedule s;
  return s;
}

void run_voice_pump(PumpInputs in) {
  auto ready = [&] { return in.read_ready_file && in.read_ready_file(in.ready_file).has_value(); };
  bool started = false;
  while (in.running->load()) {
    if (ready()) {
      // Posted at most once; a failed post is not retried.
      if (in.running->load()) (void)in.main->post(in.start_task ? in.start_task : std::function<void()>(finish_voice_start));
      started = true;
      break;
    }
    in.clocks.sleep_ms(kReadyPollMs);
  }
  if (!started) return;
  while (in.running->load()) {
    in.clocks.sleep_ms(kPumpTickMs);
    if (!in.running->load()) break;
    if (in.pending->exchange(true)) continue;  // a pass is still queued or running
    // A resting Voice has nothing for a pass to do: the main thread sleeps on.
    if (in.signal && !in.signal->wanted(in.clocks.monotonic_ms())) {
      in.pending->store(false);
      uint64_t now = in.clocks.monotonic_ms();
      if (in.rest_wait) in.rest_wait(*in.signal, now);
      else in.signal->wait(now);
      continue;
    }
    auto pending = in.pending;
    auto pass = in.pass;
    Clocks clocks = in.clocks;
    bool posted = in.main->post([pass, pending, clocks] { run_pump_pass(pass, *pending, clocks); });
    if (!posted) {
      in.pending->store(false);
      if (in.signal) in.signal->ring();  // the next tick tries again
    }
  }
}

void finish_voice_start() {
  auto rt = take_voice_runtime();
  if (!rt) return;
  auto r = ensure_voice_started(*rt);
  rt->pump_signal->ring();
  put_voice_runtime(std::move(rt));
  if (!r) post_dictation_notice("Dictation could not finish starting. Open Voice settings to try again.");
}

void run_pump_pass(const std::function<void()>& pass, std::atomic<bool>& pending, const Clocks& clocks) {
  uint64_t start = clocks.monotonic_ms();
  if (pass) pass();
  auto& d = keyboard_listening_diagnostics();
  raise_diagnostic_count(d.main_thread_pass_count);
  uint64_t end = clocks.monotonic_ms();
  raise_to(d.main_thread_pass_millis_max, end >= start ? end - start : 0);
  pending.store(false);
}

void pump_voice_runtime() {
  auto rt = take_voice_runtime();
  if (!rt) return;
  rt->pump_signal->pass_begins();
  // What may end the rest this pass leaves; nothing keeps every tick's pass.
  // Without the live part only a retry's result (which rings) gives work.
  std::optional<PumpRest> rest = PumpRest{};
  std::optional<FileIdentity> page;
  if (rt->live) {
    rest.reset();
    if (auto settings = load_runtime_settings(*rt)) {
      auto base = rt->payload_base_url();
      uint64_t now = rt->options.clocks.monotonic_ms();
      LivePart& live = *rt->live;
      if (live.shortcut_capture_pending()) live.shortcut_capture_step(*rt, *settings);
      live.process_session_events(*rt, base, *settings, now);
      // A thread that cannot start waits for the next run; the pass goes on.
      if (live.session_idle())
        (void)start_history_prune(retention_schedule(), now, rt->home_root, settings->settings.audio_limit_mb,
                                  rt->options.start_thread,
                                  rt->options.prune_history_audio ? rt->options.prune_history_audio
                                                                  : PrunePass([](const fs::path&, uint64_t) {}));
      // Every pass reads the page and hands it on: a change on disk needs a pass.
      page = rt->settings_cache.trusted_identity(rt->settings_page);
      if (page && live.session_idle()) rest = live.rest(now);
      if (rest) rest->wake_at_ms = std::min(rest->wake_at_ms, retention_schedule().next_prune_ms);
    }
  }
  if (rt->pending_retry && rt->options.retry.collect) rt->options.retry.collect(*rt);
  if (!rest) rt->pump_signal->stay_awake();
  else if (page) rt->pump_signal->rest(std::move(*rest), rt->settings_page, *page);
  else rt->pump_signal->rest(std::move(*rest));
  put_voice_runtime(std::move(rt));
}

}  // namespace tov::voice
