#pragma once
// Audio retention: keeps the WAV files of finished captures within the
// settings' audioLimitMb, deleting the oldest captures' audio first and never
// the newest capture's. Documents are never deleted; live captures are never
// listed and so never touched. The pass lists without the history lock and
// takes it for each deletion only, so a long pass never stalls a capture's
// finish or a page request.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tov::voice {

namespace fs = std::filesystem;

inline constexpr uint64_t kPruneIntervalMs = 60'000;
// A limit of 2^44 MiB or more does not fit in bytes: nothing is deleted.
inline constexpr uint64_t kUnboundedAudioLimitMb = uint64_t{1} << 44;

// True from the start of a pass until it has finished; at most one per process.
std::atomic<bool>& history_prune_running();

struct PruneSummary {
  std::vector<std::string> deleted;  // ids whose WAV was removed (or found gone), oldest first
  bool stopped_early = false;        // a listing, status, document or file failure ended it
};

// One retention pass on the calling thread.
PruneSummary run_history_prune(const fs::path& home_root, uint64_t limit_mb);

// The retention thread's body: one pass, outcome dropped, then clears
// history_prune_running.
void prune_history_audio(const fs::path& home_root, uint64_t limit_mb);

// The pump's side: the earliest time of the next start (0 at process start).
struct PruneSchedule {
  uint64_t next_prune_ms = 0;
};

// Starts the body on a new thread; false when no thread could be made.
using PruneThreadSpawner = std::function<bool(std::function<void()> body)>;
bool spawn_prune_thread(std::function<void()> body);

// One pass, as the thread runs it; the flag is cleared after it returns.
using PrunePass = std::function<void(const fs::path& home_root, uint64_t limit_mb)>;

// Called by a pump pass while dictation is idle, with the limit that pass
// read from the settings. Starts a pass when `now_ms` has reached the
// schedule and none is running; true when one was started. A thread that
// cannot be made skips this turn (the next one is a minute later). Without
// `pass` the thread runs prune_history_audio.
bool start_history_prune(PruneSchedule& schedule, uint64_t now_ms, const fs::path& home_root, uint64_t limit_mb,
                         const PruneThreadSpawner& spawn = spawn_prune_thread, PrunePass pass = {});

}  // namespace tov::voice
