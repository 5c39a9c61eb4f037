// While speaking: the time from the end of the audio to the final committed
// text (finalize after 100 ms feeds) against a batch run of the same audio.
// Usage: stream_bench [--model PATH] [--rounds N]
#include "base/format.h"
#include "support/ratio.h"
#include "voice/speech/speech_bench_util.h"
#include "voice/speech/speech_engine.h"
#include "voice/speech/voice_benchmark.h"

int main(int argc, char** argv) {
  // Three rounds unless --rounds says otherwise; the model defaults to speech-model.tar beside the
  // program.
  auto [model, rounds] = bench::parse_options(argc, argv, 3);
  auto engine = tov::voice::load_speech_engine(model);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  auto dir = bench::temp_folder("stream-bench");
  double after_end = 0, batch = 0;
  for (size_t f = 0; f < bench::phrases().size(); ++f) {
    auto audio = tov::voice::read_benchmark_fixture_wav(bench::spoken_wav(dir, tov::format_braces("f{}", f), bench::phrases()[f]));
    if (!audio) return 1;
    std::span<const float> all(audio->samples);
    for (int r = 0; r < rounds; ++r) {
      auto stream = (*engine)->begin_stream(tov::voice::new_flag());
      if (!stream) return 1;
      // 1600-sample slices are 100 ms at the 16 kHz mono rate the fixtures are made at; the last
      // slice holds the rest, e.g. 5000 samples feed as 1600, 1600, 1600 and 200.
      for (size_t at = 0; at < all.size(); at += 1600)
        (void)(*stream)->feed(all.subspan(at, std::min<size_t>(1600, all.size() - at)));
      // Only finalize is timed, so the figure is the wait after the last audio arrives, not the
      // feeding.
      auto t0 = bench::Clock::now();
      auto text = (*stream)->finalize();
      after_end += bench::seconds_since(t0);
      // The stream is released before the batch run starts, so the batch run is timed with no
      // stream open.
      stream->reset();
      t0 = bench::Clock::now();
      auto b = (*engine)->run(audio->samples, std::nullopt, tov::voice::new_flag());
      batch += bench::seconds_since(t0);
      // Failures are checked only after both timings; any failure ends the program with status 1
      // and nothing printed.
      if (!text || !b) return 1;
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("while speaking: end of audio to final committed text, %zu fixtures x %d rounds\n",
              bench::phrases().size(), rounds);
  std::printf("  stream finalize after the last feed  %8.3f s\n", after_end);
  std::printf("  batch run of the same audio          %8.3f s\n", batch);
  bench::print_ratio(after_end, batch, "a batch run of the same audio", "well below 1.00");
  return 0;
}
