// Opening the pinned profile (manifest checks and the whole-file SHA-256 of
// the model) against `sha256sum` of the same file, alternating.
// Usage: profile_bench [--rounds N]
#include <cstdlib>

#include "support/ratio.h"
#include "voice/speech/speech_bench_util.h"
#include "voice/speech/speech_profile.h"

int main(int argc, char** argv) {
  int rounds = 10;
  // Arguments are read in pairs, so a trailing flag with no value is ignored; atoi turns a
  // non-number into 0, and then no rounds are run.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  auto home = bench::temp_folder("profile-bench");
  auto script = std::filesystem::path(TOVALMERE_SOURCE_DIR) / "scripts" / "install-speech-model";
  int status = 0;
  bench::run({script.string(), home.string()}, &status);
  if (status != 0) {
    std::fprintf(stderr, "install-speech-model failed\n");
    return 1;
  }
  const auto& cat = tov::voice::compiled_catalogue();
  // This path assumes the install script put the model under home/speech-models/<catalogue id>,
  // the same place open_speech_model is given through home and cat.id.
  auto file = home / "speech-models" / cat.id / cat.file_name;
  double ours = 0, ref = 0;
  // Each round times our open and then sha256sum on the same file back to back, so after the first
  // read both sides work from the page cache.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = bench::Clock::now();
    auto model = tov::voice::open_speech_model(home, cat.id);
    ours += bench::seconds_since(t0);
    if (!model) {
      std::fprintf(stderr, "the installed model did not open\n");
      return 1;
    }
    t0 = bench::Clock::now();
    bench::run({"sha256sum", file.string()});
    ref += bench::seconds_since(t0);
  }
  std::filesystem::remove_all(home);
  std::printf("profile open (%.1f MiB model, page-cached), %d rounds\n",
              static_cast<double>(cat.size_bytes) / (1 << 20), rounds);
  std::printf("  open_speech_model  %8.4f s\n", ours);
  std::printf("  sha256sum          %8.4f s\n", ref);
  bench::print_ratio(ours, ref, "sha256sum", 1.05);
  return 0;
}
