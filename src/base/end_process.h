#pragma once
// The one way this program ends itself once start-up has begun: WebKit's
// threads may be running, and static destructors must not race them.
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace tov {

using EndProcessHook = void (*)();

// Work that must still happen when the process ends here, where atexit
// handlers do not run (removing temporary folders of our own).
inline std::atomic<EndProcessHook> g_end_process_hooks[4];

// False when every place is taken.
inline bool on_end_process(EndProcessHook hook) {
  for (auto& slot : g_end_process_hooks) {
    EndProcessHook none = nullptr;
    if (slot.compare_exchange_strong(none, hook)) return true;
  }
  return false;
}

[[noreturn]] inline void end_process(int status) {
  for (auto& slot : g_end_process_hooks)
    if (EndProcessHook hook = slot.exchange(nullptr)) hook();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tov
