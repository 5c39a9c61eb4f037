#pragma once
// Spoken test audio made on the spot (espeak-ng, then sox to 16 kHz mono
// 16-bit with 0.3 s of silence after it), and word-level comparison. The same
// text gives the same samples every time: sox's dither is seeded once (-R),
// not from the clock, so a recogniser's answer cannot change from run to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "voice/speech/voice_benchmark.h"

namespace tov::voice::testing {


// The model archive the build made for the compiled catalogue.
inline std::filesystem::path built_model_archive() {
  return std::filesystem::path(TOVALMERE_BINARY).parent_path() / "speech-model.tar";
}

inline std::filesystem::path spoken_wav(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& text) {
  auto raw = dir / (name + ".espeak.wav");
  auto out = dir / (name + ".wav");
  auto r = tov::test::run_program({"espeak-ng", "-v", "en-us+klatt", "-s", "160", "-w", raw.string(), text});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = tov::test::run_program(
      {"sox", "-R", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out.string(), "pad", "0", "0.3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

// The samples of a fixture WAV file as floats (value / 32767).
inline std::vector<float> wav_floats(const std::filesystem::path& path) {
  auto audio = read_benchmark_fixture_wav(path);
  EXPECT_TRUE(audio.has_value()) << (audio ? "" : audio.error());
  return audio ? audio->samples : std::vector<float>{};
}

inline std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.insert(w);
      w.clear();
    }
  }
  return out;
}

// Whether most of the spoken words were heard.
inline ::testing::AssertionResult heard(const std::string& spoken, const std::string& transcript) {
  auto want = words_of(spoken), got = words_of(transcript);
  size_t found = 0;
  for (const auto& w : want) found += got.count(w);
  if (found * 4 >= want.size() * 3) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "heard \"" << transcript << "\" for \"" << spoken << "\"";
}

}  // namespace tov::voice::testing
