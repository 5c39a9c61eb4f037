/*
 * Drives the audio handler against a real sealed WAV registered under one token. The fixture clock
 * is a plain field, so tests can step expiry by hand. The tests cover whole and ranged GETs, HEAD,
 * refusals by label, method and path, the 300-second token life, and refusal of missing, unsealed
 * and symlinked files.
 */
#include "voice/history/voice_audio_scheme.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "voice/history/history_io.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

// A 64-character lowercase token. A later test finds that the same text with one uppercase letter
// does not match it.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');

class AudioSchemeTest : public ::testing::Test {
 protected:
  // The WAV holds 100 samples running from -9000 upward in steps of 300. Its 44-byte header plus
  // 200 data bytes gives the 244 bytes checked below.
  void SetUp() override {
    history = dir.path() / "voice-history";
    ASSERT_TRUE(ensure_history_layout(history));
    wav_path = capture_asset_path(history, "c1");
    std::optional<CaptureWav> wav = *create_capture_wav(wav_path);
    std::vector<int16_t> samples(100);
    for (int i = 0; i < 100; ++i) samples[i] = static_cast<int16_t>(i * 300 - 9000);
    ASSERT_TRUE(append_capture_samples(wav, samples));
    ASSERT_TRUE(seal_capture_wav(wav));
    bytes = testing::read_bytes(wav_path);
    ASSERT_EQ(bytes.size(), 244u);
    table.issue(kToken, wav_path);
  }

  // By default this is a GET of "/" plus the token, under the label "main".
  VoiceAudioResponse get(std::optional<std::string_view> range, std::string_view method = "GET",
                         std::string path = "/" + kToken, std::string_view label = "main") {
    return serve_voice_audio(table, label, VoiceAudioRequest{method, path, range});
  }

  static std::string header(const VoiceAudioResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "(none)";
  }

  testing::TempDir dir;
  std::filesystem::path history, wav_path;
  std::string bytes;
  uint64_t now = 1000;
  AudioTokenTable table{[this] { return now; }};
};

TEST_F(AudioSchemeTest, WholeFile) {
  auto r = get(std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.headers, (H{{"content-type", "audio/wav"}, {"accept-ranges", "bytes"},
                          {"access-control-allow-origin", "*"}, {"content-length", "244"}}));
}

// A range that covers the whole file gives 200 with no content-range, and "-10" gives bytes 234 to
// 243. An end past the file is clamped, but a start at 244 or later, or a number too long to fit,
// gives 416. So do several ranges, another unit, a unit with different case, whitespace and stray
// characters. Control or non-ASCII bytes after a valid range make the header count as absent.
TEST_F(AudioSchemeTest, Ranges) {
  struct Case {
    std::optional<std::string> range;
    int status;
    uint64_t first, last;  // for 200/206
  } cases[] = {
      {"bytes=0-", 200, 0, 243},
      {"bytes=44-", 206, 44, 243},
      {"bytes=-10", 206, 234, 243},
      {"bytes=-244", 200, 0, 243},
      {"bytes=-1000", 200, 0, 243},
      {"bytes=0-99", 206, 0, 99},
      {"bytes=0-5000", 200, 0, 243},
      {"bytes=+1-+2", 206, 1, 2},
      {"bytes=243-243", 206, 243, 243},
      {"bytes=243-", 206, 243, 243},
      {"bytes=0-243", 200, 0, 243},
      {"bytes=100-243", 206, 100, 243},
      {"bytes=100-244", 206, 100, 243},
      {"bytes=100-99999999999999999999", 416, 0, 0},
      {"bytes=0-1445", 200, 0, 243},
      {"bytes=--1", 416, 0, 0},
      {"bytes=1-2-3", 416, 0, 0},
      {"bytes=", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=-", 416, 0, 0},
      {"bytes=-+", 416, 0, 0},
      {"bytes=0-1,4-5", 416, 0, 0},
      {"items=0-1", 416, 0, 0},
      {"Bytes=0-1", 416, 0, 0},
      {"bytes=5-4", 416, 0, 0},
      {"bytes=244-", 416, 0, 0},
      {"bytes= 0-1", 416, 0, 0},
      {"bytes=0", 416, 0, 0},
      {"bytes=1x-2", 416, 0, 0},
      {"bytes=99999999999999999999-", 416, 0, 0},
      {"bytes=\t0-1", 416, 0, 0},
      {"bytes=0-1\x7f", 200, 0, 243},
      {"bytes=0-1\xc3\xa9", 200, 0, 243},
      {std::string("bytes=0-1\x01"), 200, 0, 243},
  };
  for (const auto& c : cases) {
    auto r = get(c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
    ASSERT_EQ(r.status, c.status) << *c.range;
    if (c.status == 416) {
      EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"content-range", "bytes */244"}}));
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1)) << *c.range;
    EXPECT_EQ(header(r, "content-length"), std::to_string(c.last - c.first + 1));
    if (c.status == 206) {
      EXPECT_EQ(header(r, "content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/244");
    } else {
      EXPECT_EQ(header(r, "content-range"), "(none)");
    }
  }
}

// HEAD gives the same status and length as GET, but no body.
TEST_F(AudioSchemeTest, HeadHasNoBody) {
  auto r = get("bytes=0-99", "HEAD");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "content-length"), "100");
  EXPECT_TRUE(r.body.empty());
}

// Any label other than "main", or a method other than GET or HEAD, gives 403. Any change to the
// token's letters, length or path segments, an empty path, or an unknown token gives 404. A query
// string is ignored.
TEST_F(AudioSchemeTest, Refusals) {
  EXPECT_EQ(get(std::nullopt, "GET", "/" + kToken, "hub").status, 403);
  EXPECT_EQ(get(std::nullopt, "POST").status, 403);
  std::string upper = kToken;
  upper[0] = 'A';
  EXPECT_EQ(get(std::nullopt, "GET", "/" + upper).status, 404);
  EXPECT_EQ(get(std::nullopt, "GET", format_braces("/{}", kToken.substr(1))).status, 404);
  EXPECT_EQ(get(std::nullopt, "GET", "/" + kToken + "a").status, 404);
  EXPECT_EQ(get(std::nullopt, "GET", "/" + kToken + "/x").status, 404);
  EXPECT_EQ(get(std::nullopt, "GET", "").status, 404);
  EXPECT_EQ(get(std::nullopt, "GET", "/" + kToken + "?t=1").status, 200);
  EXPECT_EQ(get(std::nullopt, "GET", "/" + std::string(64, 'b')).status, 404);
}

// The token works 299,999 ms after issue and expires at 300,000 ms. Using it does not renew it,
// and expiry removes it from the table.
TEST_F(AudioSchemeTest, TokensLiveFor300Seconds) {
  now += 299'999;
  EXPECT_EQ(get(std::nullopt).status, 200);
  EXPECT_EQ(get("bytes=0-1").status, 206);  // not consumed by use
  now += 1;
  EXPECT_EQ(get(std::nullopt).status, 404);
  EXPECT_EQ(table.size(), 0u);
  // Issuing again for the same token starts a new life.
  table.issue(kToken, wav_path);
  EXPECT_EQ(get(std::nullopt).status, 200);
}

// Removing the file, zeroing the data size at offset 40, or replacing the file with a symlink each
// gives 404.
TEST_F(AudioSchemeTest, UnusableFiles) {
  std::filesystem::remove(wav_path);
  EXPECT_EQ(get(std::nullopt).status, 404);
  // An unsealed WAV (header counting 0 samples over samples) is no audio.
  testing::write_bytes(wav_path, bytes.substr(0, 40) + std::string(4, '\0') + bytes.substr(44));
  EXPECT_EQ(get(std::nullopt).status, 404);
  // A link to a sealed WAV is refused too.
  std::filesystem::remove(wav_path);
  testing::write_bytes(dir.path() / "real.wav", bytes);
  std::filesystem::create_symlink(dir.path() / "real.wav", wav_path);
  EXPECT_EQ(get(std::nullopt).status, 404);
}

}  // namespace
}  // namespace tov::voice
