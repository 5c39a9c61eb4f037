// Voice history storage against its floors, on the same disk in one run,
// project and reference alternating operation by operation:
// - replace_history_document of a small and of a 4 KiB document against a
//   bare temporary write, fsync, rename and folder fsync;
// - list_capture_records over 1,000 and 10,000 captures against reading the
//   same files raw (every document, every WAV header).
// Usage: history_bench [--dir PATH] [--replaces N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "voice/history/history_catalog.h"
#include "voice/history/history_codec.h"
#include "support/ratio.h"
#include "support/temp_folder.h"
#include "voice/history/history_io.h"
#include "voice/history/history_bench_support.h"

namespace fs = std::filesystem;
using namespace tov::voice;

namespace {

using namespace bench;

void bare_replace(const fs::path& path, const std::string& next) {
  fs::path temp = path.parent_path() / ".bare.next";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  (void)!::write(fd, next.data(), next.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), path.c_str());
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int replaces = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--replaces") replaces = std::atoi(argv[i + 1]);
  const auto made = bench::bench_folder(argc, argv, "history-bench");
  if (!made) return 1;
  const fs::path root = *made;
  const HistoryLayout layout = history_layout(root);
  (void)ensure_history_layout(layout.history);

  // ---- replace_history_document against the bare floor ----
  const fs::path doc = capture_document_path(layout.history, "replace");
  const fs::path bare = capture_document_path(layout.history, "bare");
  // About 0.5 KiB, and about 4 KiB: a long dictation's transcript, twice.
  for (size_t words : {size_t{0}, size_t{370}}) {
    std::string a = finished_document("replace", 1, words), b = a + "\n";
    for (const auto& p : {doc, bare}) {
      FILE* f = std::fopen(p.c_str(), "wb");
      std::fwrite(a.data(), 1, a.size(), f);
      std::fclose(f);
    }
    std::vector<double> ours, floor;
    bool failed = false;
    for (int i = 0; i < replaces && !failed; ++i) {
      const bool even = i % 2 == 0;
      auto project = [&] { failed = !replace_history_document(doc, even ? a : b, even ? b : a); };
      auto reference = [&] { bare_replace(bare, even ? b : a); };
      // One of each per step, the first of the pair alternating.
      if (even) {
        ours.push_back(seconds_of(project));
        floor.push_back(seconds_of(reference));
      } else {
        floor.push_back(seconds_of(reference));
        ours.push_back(seconds_of(project));
      }
    }
    if (failed) {
      std::fprintf(stderr, "replace failed\n");
      return 1;
    }
    const double p = bench::median(ours), r = bench::median(floor);
    std::printf("replace_history_document of a %zu-byte document (median of %d alternated replacements in %s)\n",
                a.size(), replaces, root.c_str());
    std::printf("  project %8.3f ms, floor %8.3f ms (temporary file, fsync, rename, folder fsync)\n", 1000 * p,
                1000 * r);
    bench::print_ratio(p, r, "the bare floor", 1.10);
  }

  // ---- list_capture_records against raw reads ----
  double listed[2] = {0, 0};
  int counts[2] = {1000, 10000};
  for (int c = 0; c < 2; ++c) {
    make_history(layout, counts[c]);
    size_t found = 0, bytes = 0;
    (void)list_capture_records(layout);  // warm the page cache
    auto [p, r] = alternate(
        5,
        [&] {
          auto records = list_capture_records(layout);
          found = records ? records->size() : 0;
        },
        [&] { bytes = raw_read_all(layout); });
    listed[c] = p;
    std::printf("list_capture_records over %d captures (%zu listed, %zu bytes read raw), median of 5 alternated runs\n",
                counts[c], found, bytes);
    std::printf("  project %8.1f ms, raw %8.1f ms (open and read every document and WAV header)\n", 1000 * p, 1000 * r);
    // The gap is the identity checks and validation every record must pass.
    bench::print_ratio(p, r, "raw reads", 4.0);
  }
  std::printf("growth from 1,000 to 10,000 captures: %.2fx time for 10x captures (goal: linear, <= 11x)\n",
              listed[1] / listed[0]);
  fs::remove_all(root);
  return 0;
}
