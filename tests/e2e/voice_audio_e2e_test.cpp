// A stored recording played by a payload page's audio element through its
// Voice audio URL, in the real program with a private sound server to play on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "support/desktop_harness.h"
#include "support/private_pulse.h"
#include "voice/history/history_io.h"

namespace tov {
namespace {

using namespace std::chrono_literals;
using test::DesktopRun;
using test::DesktopRunOptions;

// A sealed capture WAV: a 440 Hz tone at 16 kHz mono, `samples` long.
std::string tone_wav(uint64_t samples) {
  auto header = voice::wav_header(samples);
  std::string wav(reinterpret_cast<const char*>(header.data()), header.size());
  for (uint64_t i = 0; i < samples; ++i) {
    auto s = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
    wav.push_back(static_cast<char>(s & 0xff));
    wav.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return wav;
}

TEST(VoiceAudioE2E, AStoredRecordingPlaysToItsEndAndFromItsMiddle) {
  test::PrivatePulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  // Something to play on: a sink that takes the sound at the pace of a real one.
  ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=speakers"}).exit_code, 0);
  ASSERT_EQ(pulse.pactl({"set-default-sink", "speakers"}).exit_code, 0);

  DesktopRunOptions o;
  o.home_page = "/e2e/audio.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto captures = run.home() / "voice-history" / "voice-captures";
  auto assets = run.home() / "voice-history" / "assets";
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::is_directory(assets); }, 60s));
  test::write_text(captures / "capture-1.md",
                   test::read_text(std::filesystem::path(TOVALMERE_SOURCE_DIR) / "tests/voice/history/golden/inserted.md"));
  constexpr uint64_t kSamples = 2 * 16000;  // two seconds
  test::write_text(assets / "capture-1.wav", tone_wav(kSamples));
  run.write_report("audio-seeded", Json{{"captureId", "capture-1"}});

  // The first of the page's reports among `names`, with its name.
  auto first_report = [&](std::vector<std::string> names) -> std::optional<std::pair<std::string, Json>> {
    std::optional<std::pair<std::string, Json>> got;
    test::wait_until([&] {
      for (const auto& n : names)
        if (auto r = run.wait_report(n, 0ms)) got.emplace(n, *r);
      return got.has_value();
    }, 60s);
    return got;
  };
  auto ready = first_report({"audio-ready", "audio-failed"});
  ASSERT_TRUE(ready) << "the audio page never reported; its steps: "
                     << run.wait_report("audio-progress", 0ms).value_or(Json("none")).dump();
  ASSERT_EQ(ready->first, "audio-ready") << "the recording did not load: " << ready->second.dump();
  EXPECT_EQ(ready->second["src"], ready->second["url"]) << "the page reads back the address it gave";
  EXPECT_NEAR(ready->second["duration"].get<double>(), 2.0, 0.001);

  // A person presses Play: the button covers the whole page. A click the
  // window did not take yet is made again.
  auto clicked = [&] {
    auto progress = run.wait_report("audio-progress", 0ms);
    if (!progress) return false;
    for (const auto& e : (*progress)["events"])
      if (e.value("type", "") == "click") return true;
    return false;
  };
  for (int attempt = 0; attempt < 3 && !clicked(); ++attempt) {
    ASSERT_TRUE(test::click_at(run.display(), 400, 400));
    test::wait_until(clicked, 10s);
  }
  ASSERT_TRUE(clicked()) << "the page never saw the click";
  auto played = first_report({"audio-played", "audio-failed"});
  if (!played) test::save_screenshot_png(run.display(), test::screenshot_folder() / "voice-audio-stopped.png");
  // A stall is the sink's or the player's: the sound server says whether the
  // player's stream is still there, corked, and how far the sink has got.
  ASSERT_TRUE(played) << "the recording never finished playing; the page saw: "
                      << run.wait_report("audio-progress", 0ms).value_or(Json()).dump()
                      << "\nits element stood at: " << run.wait_report("audio-state", 0ms).value_or(Json()).dump()
                      << "\nthe sound server's streams:\n" << pulse.pactl({"list", "sink-inputs"}).out
                      << "\nits sinks:\n" << pulse.pactl({"list", "sinks"}).out;
  ASSERT_EQ(played->first, "audio-played") << "the recording did not play: " << played->second.dump();
  const Json& p = played->second;
  EXPECT_EQ(p["url"].get<std::string>().rfind("tovalmere-voice://localhost/", 0), 0u) << p.dump();
  EXPECT_NEAR(p["duration"].get<double>(), 2.0, 0.001) << p.dump();
  EXPECT_NEAR(p["endedAt"].get<double>(), 2.0, 0.05) << p.dump();
  EXPECT_NEAR(p["seekedTo"].get<double>(), 1.0, 0.05) << p.dump();
  EXPECT_NEAR(p["endedAgainAt"].get<double>(), 2.0, 0.05) << p.dump();
  // Two plays to the end, one seek between them.
  std::vector<std::string> milestones;
  for (const auto& e : p["events"]) {
    std::string type = e["type"];
    if (type == "ended" || type == "seeked") milestones.push_back(type);
  }
  EXPECT_EQ(milestones, (std::vector<std::string>{"ended", "seeked", "ended"})) << p.dump();
}

}  // namespace
}  // namespace tov
