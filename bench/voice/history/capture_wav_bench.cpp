// The capture worker's WAV append: one 100 ms batch (1,600 samples) appended
// to an open capture WAV together with its data flush, against the floor of a
// bare write of the same bytes plus fdatasync on the same disk. A second pair
// runs at the real cadence (ten batches a second, one flush a second) against
// ten bare writes and one fdatasync. Alternated in one run; medians printed.
// Usage: capture_wav_bench [--dir PATH] [--batches N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ratio.h"
#include "support/temp_folder.h"
#include "voice/history/history_io.h"

namespace fs = std::filesystem;
using namespace tov::voice;

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  std::vector<double> ours, floor;
};

void print(const char* what, const Pair& p, const char* floor_name) {
  double o = bench::median(p.ours), f = bench::median(p.floor);
  std::printf("%s\n  ours   %9.1f us\n  floor  %9.1f us (%s)\n", what, o * 1e6, f * 1e6, floor_name);
  bench::print_ratio(o, f, floor_name, 1.10);
}

}  // namespace

int main(int argc, char** argv) {
  int batches = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--batches") batches = std::max(10, std::atoi(argv[i + 1]));
  const auto made = bench::bench_folder(argc, argv, "capture-wav-bench");
  if (!made) return 1;
  const fs::path folder = *made;

  std::vector<int16_t> batch(1600);
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  const std::string bytes(reinterpret_cast<const char*>(batch.data()), batch.size() * 2);

  // The WAV's clock moves by `step` ms per append: 1000 flushes every batch,
  // 100 flushes every tenth as at run time.
  auto run = [&](uint64_t step, int flush_every, Pair& out) {
    uint64_t now = 0;
    auto wav = create_capture_wav(folder / "ours.wav", [&] { return now; });
    if (!wav) {
      std::fprintf(stderr, "create_capture_wav: %s\n", wav.error().text().c_str());
      std::exit(1);
    }
    std::optional<CaptureWav> slot(std::move(*wav));
    int fd = ::open((folder / "floor.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (int i = 0; i < batches; ++i) {
      now += step;
      auto t0 = Clock::now();
      if (!append_capture_samples(slot, batch)) std::exit(1);
      auto t1 = Clock::now();
      (void)!::write(fd, bytes.data(), bytes.size());
      if ((i + 1) % flush_every == 0) ::fdatasync(fd);
      auto t2 = Clock::now();
      out.ours.push_back(std::chrono::duration<double>(t1 - t0).count());
      out.floor.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    ::close(fd);
    (void)seal_capture_wav(slot);
    fs::remove(folder / "ours.wav");
    fs::remove(folder / "floor.raw");
  };

  Pair flushed, cadence;
  run(1000, 1, flushed);
  run(100, 10, cadence);
  std::printf("capture WAV append of a 100 ms batch (1,600 samples), %d batches in %s\n", batches, folder.c_str());
  print("append with its flush, per batch", flushed, "bare write + fdatasync");
  // At the real cadence the median batch has no flush; the mean carries it.
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
  };
  std::printf("append at run-time cadence (one flush a second), mean per batch\n  ours   %9.1f us\n  floor  %9.1f us "
              "(bare write, fdatasync every tenth)\n",
              mean(cadence.ours) * 1e6, mean(cadence.floor) * 1e6);
  bench::print_ratio(mean(cadence.ours), mean(cadence.floor), "bare write, fdatasync every tenth", 1.10);
  fs::remove_all(folder);
  return 0;
}
