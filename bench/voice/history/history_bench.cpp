// Voice history storage against its floors, on the same disk in one run:
// - replace_history_document against a bare temporary write, fsync, rename
//   and folder fsync;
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
  fs::path dir = fs::current_path();
  int replaces = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--replaces") replaces = std::atoi(argv[i + 1]);
  }
  std::string folder_text = (dir / "history-bench-XXXXXX").string();
  if (!mkdtemp(folder_text.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = folder_text;
  const HistoryLayout layout = history_layout(root);
  (void)ensure_history_layout(layout.history);

  // ---- replace_history_document against the bare floor ----
  const fs::path doc = capture_document_path(layout.history, "replace");
  const fs::path bare = capture_document_path(layout.history, "bare");
  std::string a = finished_document("replace", 1), b = a + "\n";
  {
    FILE* f = std::fopen(doc.c_str(), "wb");
    std::fwrite(a.data(), 1, a.size(), f);
    std::fclose(f);
    f = std::fopen(bare.c_str(), "wb");
    std::fwrite(a.data(), 1, a.size(), f);
    std::fclose(f);
  }
  double t_replace = 0, t_bare = 0;
  for (int round = 0; round < 2; ++round) {  // interleaved so both see the same disk state
    auto t0 = Clock::now();
    for (int i = 0; i < replaces; ++i) {
      bool even = i % 2 == 0;
      if (!replace_history_document(doc, even ? a : b, even ? b : a)) {
        std::fprintf(stderr, "replace failed\n");
        return 1;
      }
    }
    t_replace += seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < replaces; ++i) bare_replace(bare, i % 2 == 0 ? b : a);
    t_bare += seconds_since(t0);
  }
  const double n = 2.0 * replaces;
  std::printf("replace_history_document (%d replacements of a %zu-byte document in %s)\n", 2 * replaces, a.size(),
              root.c_str());
  std::printf("  ours   %8.3f ms each\n", 1000 * t_replace / n);
  std::printf("  floor  %8.3f ms each (temporary file, fsync, rename, folder fsync)\n", 1000 * t_bare / n);
  std::printf("  ratio ours/floor: %.3fx\n", t_replace / t_bare);

  // ---- list_capture_records against raw reads ----
  double listed[2] = {0, 0};
  int counts[2] = {1000, 10000};
  for (int c = 0; c < 2; ++c) {
    make_history(layout, counts[c]);
    size_t found = 0;
    (void)list_capture_records(layout);  // warm the page cache
    double t_list = best_seconds(3, [&] {
      auto records = list_capture_records(layout);
      found = records ? records->size() : 0;
    });
    size_t bytes = 0;
    double t_raw = best_seconds(3, [&] { bytes = raw_read_all(layout); });
    listed[c] = t_list;
    std::printf("list_capture_records over %d captures (%zu listed, %zu bytes read raw)\n", counts[c], found, bytes);
    std::printf("  ours   %8.1f ms\n", 1000 * t_list);
    std::printf("  raw    %8.1f ms (open and read every document and WAV header)\n", 1000 * t_raw);
    std::printf("  ratio ours/raw: %.3fx\n", t_list / t_raw);
  }
  std::printf("growth from 1,000 to 10,000 captures: %.2fx time for 10x captures\n", listed[1] / listed[0]);
  fs::remove_all(root);
  return 0;
}
