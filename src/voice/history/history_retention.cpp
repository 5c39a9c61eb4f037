/*
 * Runs one audio-retention pass and schedules passes on a detached thread. A pass lists capture
 * records and sorts them oldest first. It sums the sizes of the regular WAV files of records with
 * audio, then removes WAVs oldest first until the total fits the limit, sparing the newest
 * record's. Each removal re-reads and re-validates its document under the history lock, and
 * flushes the folder after releasing it. The shared history_prune_running flag admits one pass at
 * a time: start_history_prune sets it, and whichever path ends the pass clears it.
 */
#include "voice/history/history_retention.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "voice/history/history_catalog.h"
#include "voice/history/history_io.h"

namespace tov::voice {

namespace {

struct Candidate {
  std::string id;
  uint64_t size = 0;
};

enum class Deleted { Yes, Stop };

// Gone means there was nothing to unlink (no assets folder or no WAV), so the caller counts it as
// deleted without flushing; Stop ends the whole pass.
enum class Removed { Unlinked, Gone, Stop };

// Under the history lock: the capture is still a valid finished document,
// and its WAV is removed when it is there.
Removed remove_candidate_locked(const HistoryLayout& layout, const std::string& id, const fs::path& wav) {
  // A read failure, or a document that no longer validates, stops the pass instead of skipping
  // this capture.
  auto text = read_capture_document(layout, id);
  if (!text) return Removed::Stop;
  auto record = validate_capture_document(id, *text, true);
  if (!record || !*record) return Removed::Stop;
  auto assets = assets_directory_present(layout);
  if (!assets) return Removed::Stop;
  if (*assets == Presence::Absent) return Removed::Gone;
  auto probe = probe_history_file(wav);
  if (!probe) return Removed::Stop;
  if (*probe == Presence::Absent) return Removed::Gone;
  if (!history_fs().unlink(wav)) return Removed::Stop;
  return Removed::Unlinked;
}

// Removes one candidate's WAV, checking the capture again under the lock.
Deleted delete_candidate_audio(const HistoryLayout& layout, const std::string& id) {
  if (!is_capture_id(id)) return Deleted::Stop;
  const fs::path wav = capture_asset_path(layout.history, id);
  {
    std::unique_lock<std::mutex> guard(history_lock());
    auto removed = remove_candidate_locked(layout, id, wav);
    // Gone maps to Yes without a directory flush, since nothing changed on disk.
    if (removed != Removed::Unlinked) return removed == Removed::Gone ? Deleted::Yes : Deleted::Stop;
  }
  // Only the removal needs the lock; its flush (which can take long on a busy
  // disk) runs after it is released.
  if (!sync_directory(wav.parent_path())) return Deleted::Stop;
  return Deleted::Yes;
}

}  // namespace

std::atomic<bool>& history_prune_running() {
  static std::atomic<bool> running{false};
  return running;
}

PruneSummary run_history_prune(const fs::path& home_root, uint64_t limit_mb) {
  PruneSummary summary;
  const HistoryLayout layout = history_layout(home_root);
  auto records = list_capture_records(layout);
  if (!records) {
    summary.stopped_early = true;
    return summary;
  }
  sort_oldest_first(*records);
  std::vector<Candidate> candidates;
  uint64_t total = 0;
  for (const auto& r : *records) {
    if (!r.audio_available) continue;
    auto st = history_fs().lstat(capture_asset_path(layout.history, r.id));
    if (!st) {
      summary.stopped_early = true;
      return summary;
    }
    if (!st->is_regular()) continue;
    candidates.push_back(Candidate{r.id, st->size});
    // Saturating sum: a total that would pass UINT64_MAX stays there, so the loop below still
    // deletes instead of seeing a wrapped, small total.
    total = total > UINT64_MAX - st->size ? UINT64_MAX : total + st->size;
  }
  // Checked only after measuring, so a status failure still reports stopped_early even when the
  // limit is unbounded.
  if (limit_mb >= kUnboundedAudioLimitMb) return summary;
  // Below 2^44 MiB the product fits in 64 bits: 500 MiB gives 524288000 bytes.
  const uint64_t limit = limit_mb * 1048576;
  // After sorting, the last record is the newest; it may have no audio, and then no candidate is
  // spared.
  const std::string* newest = records->empty() ? nullptr : &records->back().id;
  for (const auto& c : candidates) {
    if (total <= limit) break;
    if (newest && c.id == *newest) continue;
    if (delete_candidate_audio(layout, c.id) == Deleted::Stop) {
      summary.stopped_early = true;
      break;
    }
    summary.deleted.push_back(c.id);
    // Subtracts the size measured while listing, clamped at zero.
    total = total > c.size ? total - c.size : 0;
  }
  return summary;
}

void prune_history_audio(const fs::path& home_root, uint64_t limit_mb) {
  (void)run_history_prune(home_root, limit_mb);
  history_prune_running().store(false, std::memory_order_release);
}

bool spawn_prune_thread(std::function<void()> body) {
  return start_detached_thread("tov-prune", std::move(body)).has_value();
}

bool start_history_prune(PruneSchedule& schedule, uint64_t now_ms, const fs::path& home_root, uint64_t limit_mb,
                         const PruneThreadSpawner& spawn, PrunePass pass) {
  if (now_ms < schedule.next_prune_ms) return false;
  // exchange returns the previous value, so a second caller sees true and backs off while the
  // first pass runs.
  if (history_prune_running().exchange(true, std::memory_order_acq_rel)) return false;
  // The schedule advances before spawning, so a failed spawn waits a full interval; the addition
  // saturates near UINT64_MAX.
  schedule.next_prune_ms = now_ms > UINT64_MAX - kPruneIntervalMs ? UINT64_MAX : now_ms + kPruneIntervalMs;
  auto body = [home_root, limit_mb, pass = std::move(pass)] {
    // prune_history_audio clears the flag itself; a supplied pass is followed by the clear below.
    if (!pass) return prune_history_audio(home_root, limit_mb);
    pass(home_root, limit_mb);
    history_prune_running().store(false, std::memory_order_release);
  };
  if (!spawn(std::move(body))) {
    // Nothing will run the body, so the flag is cleared here or no later pass could ever start.
    history_prune_running().store(false, std::memory_order_release);
    return false;
  }
  return true;
}

}  // namespace tov::voice
