#pragma once
// How the pump knows that a pass would have nothing to do, so the main thread
// is not woken for it. A pass that leaves Voice at rest says what can end the
// rest: a time, and the settings page changing on disk. Everything else that
// can give a pass work rings: page requests, the start task, key events and
// the keyboard's lost signal (the key tap's end included), a finished retry. Until the first rest, and whenever a pass cannot rest,
// every tick posts a pass. While Voice rests the pump thread sleeps in wait()
// until one of those may have happened.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/unique_fd.h"

namespace tov::voice {

struct PumpRest {
  // A timer of the runtime falls due (the retention schedule, the keyboard's
  // next start attempt, the permission guidance's next poll).
  uint64_t wake_at_ms = std::numeric_limits<uint64_t>::max();
};

class PumpSignal {
 public:
  PumpSignal();
  PumpSignal(const PumpSignal&) = delete;
  PumpSignal& operator=(const PumpSignal&) = delete;

  // Any thread: the next tick runs a pass.
  void ring();
  // Main thread, as a pass begins: what rang before now is seen by this pass
  // (producers hand their work over before they ring).
  void pass_begins();
  // Main thread, at the end of a pass: the runtime rests until `rest` ends or
  // the file at `watched` stops having `identity`.
  void rest(PumpRest rest, std::filesystem::path watched, FileIdentity identity);
  void rest(PumpRest rest);
  // Main thread: every tick runs a pass again (a waiting pump thread wakes).
  void stay_awake();
  // Pump thread, once a tick: whether a pass is wanted now. Takes the ring.
  bool wanted(uint64_t now_ms);
  bool resting();
  // Pump thread, after wanted() said no: sleeps until a ring, the rest's time,
  // or a change in the watched page's folder or file.
  // Returns at once when not resting. Wakes may be early, never late.
  void wait(uint64_t now_ms);

 private:
  // Watches the page and its folder; false when the system would not.
  bool watch(const std::filesystem::path& page);

  std::atomic<bool> rung_{false};
  UniqueFd bell_;  // eventfd, rung with the flag
  std::mutex mu_;
  bool resting_ = false;
  PumpRest rest_;
  std::optional<std::filesystem::path> watched_;
  FileIdentity identity_;
  // Pump thread only.
  UniqueFd notes_;  // inotify
  std::optional<std::filesystem::path> watching_;
};

}  // namespace tov::voice
