#pragma once
// The pump: a thread that waits for the payload server, asks the main thread
// once to finish starting Voice, then asks for one pump pass every 20 ms,
// never queueing a second while one is waiting or running, and none while
// Voice rests (pump_signal.h).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "orbel/app_shell.h"
#include "voice/history/history_retention.h"
#include "voice/runtime/pump_signal.h"

namespace tov::voice {

inline constexpr uint64_t kReadyPollMs = 100;
inline constexpr uint64_t kPumpTickMs = 20;
inline constexpr uint64_t kRetentionSpacingMs = kPruneIntervalMs;

struct PumpInputs {
  MainThread* main = nullptr;
  std::filesystem::path ready_file;
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_ready_file;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> pending;
  std::function<void()> pass;
  Clocks clocks;
  // The start task's body; finish_voice_start unless a test says otherwise.
  std::function<void()> start_task;
  // Lets ticks with nothing to do pass without a pass; none: every tick posts.
  std::shared_ptr<PumpSignal> signal;
  // How the thread sleeps while Voice rests; none: the signal's wait.
  std::function<void(PumpSignal&, uint64_t now_ms)> rest_wait{};
};

// The pump thread's body; returns once the running flag is false.
void run_voice_pump(PumpInputs inputs);
// Start task: builds the live part, or tells the user it could not.
void finish_voice_start();
// Tick task: one pass, the pass counters, then clears the pending flag.
void run_pump_pass(const std::function<void()>& pass, std::atomic<bool>& pending, const Clocks& clocks);
// One pass over the runtime in the main thread's slot.
void pump_voice_runtime();


// The audio retention schedule, process-wide; its running flag is
// history_prune_running().
PruneSchedule& retention_schedule();

}  // namespace tov::voice
