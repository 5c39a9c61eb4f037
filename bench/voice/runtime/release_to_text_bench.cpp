// From the release of push-to-talk to the dictated text pasted into the focused
// field, after recording, with the real speech library: the stop, the sealed
// WAV, the model's manifest and whole-file SHA-256 check, the load, the run on
// a 3-second spoken fixture, the document and the delivery (the paste
// keystroke through the in-process desktop layers). Second and later
// dictations, against decoding the same audio on an already-loaded
// PocketSphinx decoder in this process.
// Usage: release_to_text_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "session_bench_support.h"
#include "support/ratio.h"
#include "voice/speech/pocketsphinx_reference.h"
#include "voice/speech/speech_bench_util.h"
#include "voice/speech/voice_benchmark.h"

using namespace tov;
namespace fs = std::filesystem;

namespace {

const char* kSpoken = "The weather is nice today. We should go outside.";
// The Voice runtime's pump runs every 20 ms.
constexpr int kPumpMs = 20;

double ms_since(bench::Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(bench::Steady::now() - t0).count();
}

std::set<fs::path> wavs_in(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".wav") out.insert(it->path());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 25;
  auto dir = bench::temp_folder("release-to-text-bench");
  auto wav = bench::spoken_wav(dir, "weather", kSpoken);
  auto audio = voice::read_benchmark_fixture_wav(wav);
  if (!audio) {
    std::fprintf(stderr, "release_to_text_bench: %s\n", audio.error().c_str());
    return 1;
  }
  std::vector<int16_t> pcm = bench::to_pcm16(audio->samples);

  bench::SessionBench s;
  if (!s.open("release_to_text_bench")) return 1;
  s.live->capture_services.api = nullptr;  // the linked speech library
  s.settings.mode = voice::CaptureMode::AfterRecording;
  bench::LoadedDecoder reference;
  if (!reference.ps) {
    std::fprintf(stderr, "release_to_text_bench: PocketSphinx's model could not be loaded\n");
    return 1;
  }

  std::string pasted, decoded;
  // One dictation: speech recorded, then the release timed to the paste; nothing when it failed.
  auto dictate = [&]() -> std::optional<double> {
    s.poster->posted_at.reset();
    auto before = wavs_in(s.history());
    if (!s.press()) return std::nullopt;
    for (size_t at = 0; at < pcm.size(); at += 1600) {
      if (!s.audio->deliver_i16(std::span(pcm).subspan(at, std::min<size_t>(1600, pcm.size() - at))))
        return std::nullopt;
      s.pass();
    }
    // Every sample is in the WAV before the release, as when a person stops speaking.
    fs::path recording;
    const uintmax_t full = voice::kWavHeaderBytes + 2 * pcm.size();
    if (!s.pass_until([&] {
          for (const auto& w : wavs_in(s.history()))
            if (!before.count(w)) recording = w;
          std::error_code ec;
          return !recording.empty() && fs::file_size(recording, ec) >= full;
        }))
      return std::nullopt;
    auto t0 = bench::Steady::now();
    s.release();
    // Passes at the runtime pump's pace, leaving the processor to the worker.
    auto until = bench::Steady::now() + std::chrono::seconds(60);
    while (!s.poster->posted_at && !s.idle() && bench::Steady::now() < until) {
      s.pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPumpMs));
    }
    if (!s.poster->posted_at) return std::nullopt;
    double ms = std::chrono::duration<double, std::milli>(*s.poster->posted_at - t0).count();
    if (auto* board = dynamic_cast<platform::FakePasteboard*>(s.live->services.pasteboard.get()))
      pasted = board->text().value_or("");
    if (!s.pass_until([&] { return s.idle(); })) return std::nullopt;
    return ms;
  };
  auto decode = [&] {
    auto t0 = bench::Steady::now();
    decoded = reference.decode(pcm);
    return ms_since(t0);
  };

  auto first = dictate();  // unpacks the model and builds the first decoder
  std::vector<double> ours, ref;
  bool ok = first.has_value();
  for (int i = 0; i < rounds && ok; ++i) {
    if (i % 2 == 0) {
      auto d = dictate();
      ok = d.has_value();
      if (ok) ours.push_back(*d);
      ref.push_back(decode());
    } else {
      ref.push_back(decode());
      auto d = dictate();
      ok = d.has_value();
      if (ok) ours.push_back(*d);
    }
  }
  s.close();
  fs::remove_all(dir);
  if (!ok || ours.empty()) {
    std::fprintf(stderr, "release_to_text_bench: a dictation did not reach its paste\n");
    return 1;
  }
  double a = bench::median(ours), b = bench::median(ref);
  std::printf("push-to-talk release to the text pasted, after recording, real speech library, %.1f s fixture\n",
              audio->duration_ms / 1000.0);
  std::printf("  pasted: \"%s\"; reference heard: \"%s\"\n", pasted.c_str(), decoded.c_str());
  std::printf("  first dictation (model unpacked and loaded)   : %10.1f ms\n", *first);
  std::printf("  release to paste, later dictations (median %d): %10.1f ms\n", rounds, a);
  std::printf("  reference: decode on a loaded decoder         : %10.1f ms\n", b);
  bench::print_ratio(a, b, "decoding the same audio on a loaded decoder", 1.25);
  return 0;
}
