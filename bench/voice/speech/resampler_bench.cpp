// The microphone resampler on 48 kHz stereo float input, in 10 ms device
// buffers as the audio thread sees them: CPU time per second of audio, against
// a plain copy loop over the same buffers. The two are measured alternately in
// one run; medians are printed.
// Usage: resampler_bench [--rounds N]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/ratio.h"
#include "voice/speech/audio_tympan.h"

using namespace tov::voice;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  constexpr size_t kRate = 48000, kChannels = 2, kBufferFrames = 480;
  std::vector<float> second(kRate * kChannels);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.8f, 0.8f);
  for (float& s : second) s = dist(rng);

  // The sink copies each batch, as the runtime's sink does.
  uint64_t produced = 0;
  int64_t checksum = 0;
  MicrophoneResampler resampler(double(kRate), kChannels, [&](std::span<const int16_t> batch) {
    SampleBatch copy(batch.begin(), batch.end());
    produced += copy.size();
    checksum += copy.back();
  });
  std::vector<float> copied(kBufferFrames * kChannels);
  double copy_check = 0;

  std::vector<double> ours, reference;
  for (int r = 0; r < rounds; ++r) {
    double t0 = thread_cpu_seconds();
    for (size_t at = 0; at < second.size(); at += kBufferFrames * kChannels)
      resampler.render_f32_input(std::span(second).subspan(at, kBufferFrames * kChannels));
    double t1 = thread_cpu_seconds();
    for (size_t at = 0; at < second.size(); at += kBufferFrames * kChannels) {
      for (size_t i = 0; i < copied.size(); ++i) copied[i] = second[at + i];
      copy_check += copied[at % copied.size()];
    }
    double t2 = thread_cpu_seconds();
    ours.push_back(t1 - t0);
    reference.push_back(t2 - t1);
  }

  const double ours_s = bench::median(ours), ref_s = bench::median(reference);
  std::printf("microphone resampler, 48 kHz stereo float in %zu-frame buffers, %d rounds (%llu samples out, check %lld %.1f)\n",
              kBufferFrames, rounds, static_cast<unsigned long long>(produced), static_cast<long long>(checksum),
              copy_check);
  std::printf("  resampler   %8.1f us CPU per second of audio = %.4f%% of one core (goal < 1%%)\n", ours_s * 1e6,
              ours_s * 100.0);
  std::printf("  plain copy  %8.1f us CPU per second of audio\n", ref_s * 1e6);
  bench::print_ratio(ours_s, ref_s, "a plain copy loop", "the resampler below 1 % of one core");
  return 0;
}
