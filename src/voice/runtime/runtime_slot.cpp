#include "voice/runtime/runtime_slot.h"

#include <mutex>

#include "voice/runtime/runtime.h"

namespace tov::voice {
namespace {
std::mutex g_mu;
std::shared_ptr<std::atomic<bool>> g_pump_running;
thread_local std::unique_ptr<VoiceRuntime> t_runtime;
// Set by the exit path: a runtime handed back by a request that was still
// running then is dropped instead of coming back.
thread_local bool t_exited = false;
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

std::unique_ptr<VoiceRuntime> take_voice_runtime() { return std::move(t_runtime); }

void put_voice_runtime(std::unique_ptr<VoiceRuntime> runtime) {
  if (t_exited) return;
  t_runtime = std::move(runtime);
}

void install_voice_runtime(std::unique_ptr<VoiceRuntime> runtime) {
  t_exited = false;
  t_runtime = std::move(runtime);
}

bool voice_runtime_installed() { return t_runtime != nullptr; }

void stop_voice_for_exit() {
  if (auto flag = voice_pump_running_flag()) flag->store(false);
  t_exited = true;
  auto runtime = std::move(t_runtime);
  runtime.reset();
}

}  // namespace tov::voice
