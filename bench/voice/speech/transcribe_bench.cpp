// Batch transcription through transcribe.h (load and run, as one capture does)
// against the PocketSphinx command-line tool on the same fixtures, alternating.
// Usage: transcribe_bench [--model PATH] [--rounds N]
#include "base/format.h"
#include "support/ratio.h"
#include "voice/speech/speech_bench_util.h"
#include "voice/speech/speech_engine.h"
#include "voice/speech/voice_benchmark.h"

int main(int argc, char** argv) {
  auto [model, rounds] = bench::parse_options(argc, argv, 3);
  auto dir = bench::temp_folder("transcribe-bench");
  double ours = 0, ref = 0, audio_s = 0;
  for (size_t f = 0; f < bench::phrases().size(); ++f) {
    const std::string name = tov::format_braces("f{}", f);
    auto wav = bench::spoken_wav(dir, name, bench::phrases()[f]);
    auto audio = tov::voice::read_benchmark_fixture_wav(wav);
    if (!audio) {
      std::fprintf(stderr, "%s\n", audio.error().c_str());
      return 1;
    }
    for (int r = 0; r < rounds; ++r) {
      auto t0 = bench::Clock::now();
      auto engine = tov::voice::load_speech_engine(model);
      if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
      }
      auto text = (*engine)->run(audio->samples, std::nullopt, tov::voice::new_flag());
      ours += bench::seconds_since(t0);
      t0 = bench::Clock::now();
      bench::run({"pocketsphinx_continuous", "-infile", wav.string(), "-logfn", "/dev/null"});
      ref += bench::seconds_since(t0);
      audio_s += audio->duration_ms / 1000.0;
      if (r == 0 && text) std::printf("  %-8s %s\n", name.c_str(), text->c_str());
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("batch transcription, load + run, %zu fixtures x %d rounds\n", bench::phrases().size(), rounds);
  std::printf("  ours (transcribe.h)            %8.3f s\n", ours);
  std::printf("  pocketsphinx_continuous        %8.3f s\n", ref);
  bench::print_ratio(ours, ref, "pocketsphinx_continuous", 1.05);
  std::printf("  real-time factor ours: %.3f, reference: %.3f\n", ours / audio_s, ref / audio_s);
  return 0;
}
