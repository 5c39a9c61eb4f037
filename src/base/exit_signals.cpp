/*
 * Swaps a recording handler in for SIGTERM and SIGINT and can put the earlier handlers back; the
 * handler only sets an atomic flag that exit_signal_recorded reads.
 */
#include "base/exit_signals.h"

#include <signal.h>

#include <atomic>

namespace tov {
namespace {

std::atomic<bool> g_recorded{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kSignals[] = {SIGTERM, SIGINT};
struct sigaction g_before[2];
bool g_held = false;

void on_exit_signal(int) { g_recorded.store(true); }

}  // namespace

void record_exit_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  // Start-up's reads and waits carry on as if nothing happened.
  sa.sa_flags = SA_RESTART;
  // Only the first call saves the previous handlers; a repeat passes null, so release still
  // restores what was there before, not this handler.
  for (int i = 0; i < 2; ++i) (void)::sigaction(kSignals[i], &sa, g_held ? nullptr : &g_before[i]);
  g_held = true;
}

bool exit_signal_recorded() { return g_recorded.load(); }

void release_exit_signals() {
  if (!g_held) return;
  for (int i = 0; i < 2; ++i) (void)::sigaction(kSignals[i], &g_before[i], nullptr);
  g_held = false;
}

}  // namespace tov
