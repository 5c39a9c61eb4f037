#pragma once
// Process-wide handles on the Voice runtime that the exit path needs.
#include <atomic>
#include <memory>

namespace tov::voice {

// Write-once: set when the pump thread starts; true while the pump may run.
std::shared_ptr<std::atomic<bool>> voice_pump_running_flag();
// False when the cell was already set.
bool set_voice_pump_running_flag(std::shared_ptr<std::atomic<bool>> flag);

// The exit path: lets the pump stop after its current sleep, and drops the
// runtime held for the main thread. Never waits.
void stop_voice_for_exit();

}  // namespace tov::voice
