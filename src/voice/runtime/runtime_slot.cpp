#include "voice/runtime/runtime_slot.h"

#include <mutex>

namespace tov::voice {
namespace {
std::mutex g_mu;
std::shared_ptr<std::atomic<bool>> g_pump_running;
}  // namespace

std::shared_ptr<std::atomic<bool>> voice_pump_running_flag() {
  std::lock_guard l(g_mu);
  return g_pump_running;
}

bool set_voice_pump_running_flag(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard l(g_mu);
  if (g_pump_running) return false;
  g_pump_running = std::move(flag);
  return true;
}

void stop_voice_for_exit() {
  if (auto flag = voice_pump_running_flag()) flag->store(false, std::memory_order_release);
  // The runtime itself joins this slot once it exists.
}

}  // namespace tov::voice
