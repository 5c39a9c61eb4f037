// Batch transcription of spoken fixtures, like against like, taking turns at
// which side goes first:
// - a fresh process: `tovalmere-desktop --voice-benchmark` on one after-recording
//   request (profile check, model load, run) against `pocketsphinx_continuous`
//   on the same WAV (model load, run);
// - warm: our loaded engine's run (transcribe.h) against PocketSphinx's own
//   decoder, loaded once in this process, on the same samples.
// Each side's time is the median of its rounds on a fixture. The two sides
// must also agree on the words, or they did not do the same work; a reference
// that fails or is missing ends the run.
// Usage: transcribe_bench [--model PATH] [--rounds N]
#include <cctype>

#include "base/format.h"
#include "base/json.h"
#include "base/sha256.h"
#include "support/ratio.h"
#include "voice/speech/pocketsphinx_reference.h"
#include "voice/speech/speech_bench_util.h"
#include "voice/speech/speech_catalogue.h"
#include "voice/speech/speech_engine.h"
#include "voice/speech/voice_benchmark.h"

namespace fs = std::filesystem;

namespace {

// An isolated profile of the model for benchmark mode; its root.
fs::path make_profile(const fs::path& dir, const fs::path& model) {
  const auto& c = tov::voice::compiled_catalogue();
  fs::path root = dir / "profile";
  fs::path model_dir = root / "profile-models" / c.id;
  fs::create_directories(model_dir);
  fs::copy_file(model, model_dir / c.file_name, fs::copy_options::overwrite_existing);
  tov::Json manifest{{"type", "SpeechModelProfile"}, {"purpose", "measurement-only"}, {"artifact", c.file_name},
                     {"id", c.id}, {"revision", c.revision}, {"licenseRevision", c.upstream_revision},
                     {"sourceUrl", c.source_url}, {"sourceFile", c.file_name}, {"sha256", c.sha256},
                     {"sizeBytes", c.size_bytes}, {"downloadValidator", {{"kind", "etag"}, {"value", "\"v\""}}}};
  std::FILE* f = std::fopen((model_dir / "profile-manifest.json").c_str(), "w");
  if (!f) return {};
  std::string text = manifest.dump();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return root;
}

// One after-recording request line for `wav`, in a file of its own.
fs::path write_request(const fs::path& wav, double duration_ms) {
  auto digest = tov::voice::sha256_file_hex(wav);
  tov::Json r{{"fixture", {{"id", wav.stem().string()}, {"language", "en"}, {"speechOnsetMs", 0.0}}},
              {"audioPath", wav.string()},
              {"audioSha256", digest ? *digest : ""},
              {"audioDurationMs", duration_ms},
              {"speechOnsetMs", 0.0},
              {"mode", "after-recording"},
              {"language", "automatic"},
              {"condition", "cold"},
              {"delivery", "unsupported"}};
  fs::path out = wav;
  out.replace_extension(".jsonl");
  std::FILE* f = std::fopen(out.c_str(), "w");
  if (!f) return {};
  std::string text = r.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return out;
}

// The words of a transcript: lower case, letters, digits and apostrophes.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Per fixture: each side's times over the rounds.
struct Times {
  std::vector<double> ours, theirs;
};

}  // namespace

int main(int argc, char** argv) {
  auto [model, rounds] = bench::parse_options(argc, argv, 3);
  const fs::path program = fs::path(argv[0]).parent_path() / "tovalmere-desktop";
  auto dir = bench::temp_folder("transcribe-bench");
  fs::path profile = make_profile(dir, model);
  auto engine = tov::voice::load_speech_engine(model);
  bench::LoadedDecoder reference;
  if (profile.empty() || !engine || !reference.ps) {
    std::fprintf(stderr, "transcribe_bench: %s\n",
                 !engine ? engine.error().c_str() : "the profile or PocketSphinx's model could not be made ready");
    return 1;
  }

  // Medians of each fixture, summed over the fixtures.
  double ours_fresh = 0, cli_fresh = 0, ours_warm = 0, ref_warm = 0, audio_s = 0;
  int fixtures = 0;
  bool ok = true;
  std::string failure;
  auto fail = [&](std::string why) {
    if (ok) failure = std::move(why);
    ok = false;
  };
  std::vector<std::string> differ;
  for (size_t f = 0; f < bench::phrases().size() && ok; ++f) {
    auto wav = bench::spoken_wav(dir, tov::format_braces("f{}", f), bench::phrases()[f]);
    auto audio = tov::voice::read_benchmark_fixture_wav(wav);
    if (!audio) {
      std::fprintf(stderr, "%s\n", audio.error().c_str());
      return 1;
    }
    auto request = write_request(wav, audio->duration_ms);
    auto pcm = bench::to_pcm16(audio->samples);
    std::string ours_text, cli_text, warm_text, ref_text;
    auto fresh_ours = [&] {
      int status = -1;
      auto line = bench::run({program.string(), "--voice-benchmark", "--profile-root", profile.string()}, &status,
                             request);
      if (status != 0) fail(tov::format_braces("tovalmere-desktop --voice-benchmark ended with status {}", status));
      auto result = tov::json_parse(line);
      if (result && result->contains("finalText")) ours_text = (*result)["finalText"].get<std::string>();
    };
    auto fresh_cli = [&] {
      int status = -1;
      cli_text = bench::run({"pocketsphinx_continuous", "-infile", wav.string(), "-logfn", "/dev/null"}, &status);
      if (status != 0)
        fail(status < 0 ? std::string("pocketsphinx_continuous is missing or did not end normally")
                        : tov::format_braces("pocketsphinx_continuous ended with status {}", status));
    };
    auto warm_ours = [&] {
      auto text = (*engine)->run(audio->samples, std::nullopt, tov::voice::new_flag());
      if (!text) fail("a warm run of our engine failed: " + text.error().value_or("aborted"));
      else warm_text = *text;
    };
    auto warm_ref = [&] { ref_text = reference.decode(pcm); };
    Times fresh, warm;
    for (int r = 0; r < rounds && ok; ++r) {
      // The side that goes first changes every round.
      auto turn = [&](const std::function<void()>& ours, const std::function<void()>& theirs, Times& t) {
        if ((f * rounds + r) % 2 == 0) {
          t.ours.push_back(bench::seconds_of(ours));
          t.theirs.push_back(bench::seconds_of(theirs));
        } else {
          t.theirs.push_back(bench::seconds_of(theirs));
          t.ours.push_back(bench::seconds_of(ours));
        }
      };
      turn(fresh_ours, fresh_cli, fresh);
      turn(warm_ours, warm_ref, warm);
    }
    if (!ok) break;
    ++fixtures;
    ours_fresh += bench::median(fresh.ours);
    cli_fresh += bench::median(fresh.theirs);
    ours_warm += bench::median(warm.ours);
    ref_warm += bench::median(warm.theirs);
    audio_s += audio->duration_ms / 1000.0;
    // The words each side heard; a reference that heard nothing did no work.
    struct Pair {
      const char* what;
      const std::string& ours;
      const std::string& theirs;
    };
    for (const Pair& p : {Pair{"fresh", ours_text, cli_text}, Pair{"warm", warm_text, ref_text}}) {
      auto a = words_of(p.ours), b = words_of(p.theirs);
      std::printf("  f%zu %-5s ours: %s\n", f, p.what, joined(a).c_str());
      std::printf("  f%zu %-5s ref : %s\n", f, p.what, joined(b).c_str());
      if (b.empty()) fail(tov::format_braces("the reference heard no words in f{} ({})", f, p.what));
      else if (a != b) differ.push_back(tov::format_braces("f{} {}", f, p.what));
    }
  }
  engine->reset();
  std::filesystem::remove_all(dir);
  if (!ok || fixtures == 0) {
    std::fprintf(stderr, "transcribe_bench: %s\n", failure.empty() ? "no fixture was measured" : failure.c_str());
    return 1;
  }
  if (!differ.empty()) {
    std::string which;
    for (const auto& d : differ) which += (which.empty() ? "" : ", ") + d;
    std::fprintf(stderr, "transcribe_bench: ours and the reference heard different words (%s): the times compare "
                 "unlike work\n", which.c_str());
    return 1;
  }
  std::printf("batch transcription, %d fixtures x %d rounds, alternating which side goes first; the same words on "
              "both sides\n",
              fixtures, rounds);
  std::printf("fresh process: profile check, model load and run, against the command-line tool\n");
  std::printf("  tovalmere-desktop --voice-benchmark %8.1f ms a fixture (median of its rounds)\n",
              ours_fresh * 1000 / fixtures);
  std::printf("  pocketsphinx_continuous            %8.1f ms a fixture (median of its rounds)\n",
              cli_fresh * 1000 / fixtures);
  bench::print_ratio(ours_fresh, cli_fresh, "pocketsphinx_continuous",
                     "reported; ours also hashes the whole model and unpacks it");
  std::printf("warm: a run on a loaded model, against PocketSphinx's loaded decoder\n");
  std::printf("  ours (transcribe.h)                %8.1f ms a fixture (median of its rounds)\n",
              ours_warm * 1000 / fixtures);
  std::printf("  PocketSphinx decoder               %8.1f ms a fixture (median of its rounds)\n",
              ref_warm * 1000 / fixtures);
  bench::print_ratio(ours_warm, ref_warm, "a loaded PocketSphinx decoder", 1.05);
  std::printf("  real-time factor warm, ours: %.3f, reference: %.3f\n", ours_warm / audio_s, ref_warm / audio_s);
  return 0;
}
