// Start-up recovery walk over finished captures against listing and reading
// the same files raw, at 1,000 and 10,000 captures, measured alternately in
// one run; and its growth between the two (goal: linear, about 10x).
// Usage: history_recovery_bench [--dir PATH]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ratio.h"
#include "voice/history/history_bench_support.h"
#include "voice/history/history_recovery_document.h"

using namespace bench;

int main(int argc, char** argv) {
  const auto folder = bench_folder(argc, argv, "recovery-bench");
  if (!folder) return 1;
  const fs::path root = *folder;
  const HistoryLayout layout = history_layout(root);
  const UtcClock clock = [] { return std::string("2024-05-03T08:00:00.000Z"); };

  const double kGoal = 4.0;
  double walked[2] = {0, 0};
  const int counts[2] = {1000, 10000};
  for (int c = 0; c < 2; ++c) {
    make_history(layout, counts[c]);
    (void)recover_voice_history(root, clock);  // warm the page cache
    double t_walk = 1e300, t_raw = 1e300;
    size_t noted = 0, bytes = 0;
    for (int round = 0; round < 3; ++round) {  // alternating
      t_walk = std::min(t_walk, best_seconds(1, [&] {
                          auto r = recover_voice_history(root, clock);
                          noted = r ? r->noted_ids.size() : SIZE_MAX;
                        }));
      t_raw = std::min(t_raw, best_seconds(1, [&] { bytes = raw_read_all(layout); }));
    }
    walked[c] = t_walk;
    std::printf("recovery walk over %d finished captures (%zu noted; %zu bytes read raw)\n", counts[c], noted, bytes);
    std::printf("  ours   %8.1f ms\n", 1000 * t_walk);
    std::printf("  raw    %8.1f ms (list the folder, open and read every document and WAV header)\n", 1000 * t_raw);
    print_ratio(t_walk, t_raw, "listing and reading the same files raw", kGoal);
  }
  std::printf("growth from 1,000 to 10,000 captures: %.2fx time for 10x captures (goal: linear, <= 12x)\n",
              walked[1] / walked[0]);
  fs::remove_all(root);
  return 0;
}
