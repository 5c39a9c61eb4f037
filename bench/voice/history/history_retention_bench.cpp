// One audio-retention pass over 10,000 captures: the longest time a history
// lock request waits while it runs (what a capture's finish or a page request
// could be stalled by), against the same wait behind one replace_history_document,
// measured alternately in one run (goal: at most 2x).
// Usage: history_retention_bench [--dir PATH]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ratio.h"
#include "voice/history/history_bench_support.h"
#include "voice/history/history_retention.h"

using namespace bench;

namespace {

// The longest wait for history_lock seen by a thread that takes it over and
// over while `work` runs.
template <class F>
double longest_lock_wait(F&& work) {
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread probe([&] {
    while (!done.load()) {
      auto t0 = Clock::now();
      history_lock().lock();
      longest = std::max(longest, seconds_since(t0));
      history_lock().unlock();
      std::this_thread::yield();
    }
  });
  work();
  done = true;
  probe.join();
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = bench_folder(argc, argv, "retention-bench");
  if (!folder) return 1;
  const fs::path root = *folder;
  const HistoryLayout layout = history_layout(root);
  constexpr int kCaptures = 10000;
  // Each WAV is 1,644 bytes: a 14 MiB limit removes the oldest ~1,000.
  constexpr uint64_t kLimitMb = 14;

  const fs::path doc = capture_document_path(layout.history, "replace");
  const std::string a = finished_document("replace", 1), b = a + "\n";
  double stall = 0, pass = 0, replace_stall = 0;
  size_t deleted = 0;
  for (int round = 0; round < 2; ++round) {  // alternating
    make_history(layout, kCaptures);
    std::FILE* f = std::fopen(doc.c_str(), "wb");
    std::fwrite(a.data(), 1, a.size(), f);
    std::fclose(f);
    ::sync();  // the set-up's own writes must not land on the pass's first flush
    auto t0 = Clock::now();
    stall = std::max(stall, longest_lock_wait([&] { deleted = run_history_prune(root, kLimitMb).deleted.size(); }));
    pass = seconds_since(t0);

    // The same probe while single replacements run one after another, a
    // moment apart so the probe can take the lock between them.
    replace_stall = std::max(replace_stall, longest_lock_wait([&] {
      for (int i = 0; i < 50; ++i) {
        bool even = i % 2 == 0;
        (void)replace_history_document(doc, even ? a : b, even ? b : a);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }));
  }
  std::printf("retention pass over %d captures (%zu WAV files removed, pass %.1f ms)\n", kCaptures, deleted,
              1000 * pass);
  std::printf("  longest history_lock wait during the pass  %8.3f ms\n", 1000 * stall);
  std::printf("  longest wait behind one replace_history_document %8.3f ms\n", 1000 * replace_stall);
  bench::print_ratio(stall, replace_stall, "the wait behind one replace_history_document", 2.0);
  fs::remove_all(root);
  return 0;
}
