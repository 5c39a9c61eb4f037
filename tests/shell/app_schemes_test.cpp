// The tovalmere-voice scheme as the window shell calls it.
#include "shell/app_schemes.h"

#include <gtest/gtest.h>

#include "voice/history/history_io.h"
#include "voice/history/voice_audio_scheme.h"
#include "voice/voice_test_util.h"

namespace tov {
namespace {

TEST(VoiceScheme, HandsTheRequestAndTheWebviewLabelToTheAudioHandler) {
  voice::testing::TempDir dir;
  auto history = dir.path() / "voice-history";
  ASSERT_TRUE(voice::ensure_history_layout(history));
  auto wav_path = voice::capture_asset_path(history, "scheme1");
  // Makes the capture file, appends 50 samples of value 7 and seals it; bytes then holds the whole
  // sealed file for comparing response bodies.
  std::optional<voice::CaptureWav> wav = *voice::create_capture_wav(wav_path);
  ASSERT_TRUE(voice::append_capture_samples(wav, std::vector<int16_t>(50, 7)));
  ASSERT_TRUE(voice::seal_capture_wav(wav));
  std::string bytes = voice::testing::read_bytes(wav_path);
  const std::string token = std::string(63, 'b') + "1";
  // Issuing the token maps requests for "/" + token to wav_path.
  voice::audio_token_table().issue(token, wav_path);

  // Each call builds a request for the token with the given window label, method and headers and
  // hands it straight to serve_voice_scheme.
  auto get = [&](std::string label, std::string method = "GET", std::map<std::string, std::string> headers = {}) {
    SchemeRequest r;
    r.method = std::move(method);
    r.url = voice::audio_token_url(token);
    r.path = "/" + token;
    r.headers = std::move(headers);
    r.window_label = std::move(label);
    return serve_voice_scheme(r);
  };
  auto whole = get("main");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.reason, "OK");
  EXPECT_EQ(whole.body, bytes);

  // The range is inclusive at both ends: bytes 4 through 7 are four bytes, hence substr(4, 4).
  auto part = get("main", "GET", {{"range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.reason, "Partial Content");
  EXPECT_EQ(part.body, bytes.substr(4, 4));

  // The handler decides by the label: other windows are refused.
  for (const char* label : {"model-hub", "tovalmere-voice-indicator", ""}) {
    auto r = get(label);
    EXPECT_EQ(r.status, 403) << label;
    EXPECT_EQ(r.reason, "Forbidden");
    EXPECT_TRUE(r.body.empty());
  }
  // Only GET is served, even to the main window.
  EXPECT_EQ(get("main", "POST").status, 403);
  // A start offset far past the end of the small file gets the unsatisfiable-range reply.
  EXPECT_EQ(get("main", "GET", {{"range", "bytes=999999-"}}).reason, "Range Not Satisfiable");

  // A 64-character path that was never issued as a token gets 404.
  SchemeRequest unknown;
  unknown.method = "GET";
  unknown.path = "/" + std::string(64, 'c');
  unknown.window_label = "main";
  auto none = serve_voice_scheme(unknown);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.reason, "Not Found");
}

}  // namespace
}  // namespace tov
