#pragma once
// Process-wide handles on the Voice runtime: the main thread's runtime slot,
// and the pump's running flag that the exit path clears.
#include <atomic>
#include <memory>

namespace tov::voice {

struct VoiceRuntime;

// Write-once: set when the pump thread starts; true while the pump may run.
std::shared_ptr<std::atomic<bool>> voice_pump_running_flag();
// False when the cell was already set.
bool set_voice_pump_running_flag(std::shared_ptr<std::atomic<bool>> flag);

// The main thread's slot. A request or a pump pass takes the runtime out for
// its whole run and gives it back at the end, so two never overlap.
std::unique_ptr<VoiceRuntime> take_voice_runtime();
void put_voice_runtime(std::unique_ptr<VoiceRuntime> runtime);
// Start-up: a runtime already there is released first.
void install_voice_runtime(std::unique_ptr<VoiceRuntime> runtime);
bool voice_runtime_installed();

// The exit path (main thread): lets the pump stop after its current sleep,
// and drops the runtime, so later requests answer "Voice is unavailable." and
// later passes do nothing. Never waits.
void stop_voice_for_exit();

}  // namespace tov::voice
