#include "platform/linux/pulse_sounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/linux/pulse_audio_input.h"
#include "support/private_pulse.h"

namespace tov::platform {
namespace {

TEST(PulseSounds, KnowsTheFourCueSoundsOnly) {
  auto sounds = make_pulse_sounds();
  for (const char* name : {"Glass", "Tink", "Pop", "Purr"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(sounds->sound_named(name), nullptr);
    auto wave = cue_waveform(name);
    ASSERT_FALSE(wave.empty());
    EXPECT_LE(wave.size(), kCueSampleRate / 2);  // short cues
    float peak = 0.0f;
    for (float v : wave) peak = std::max(peak, std::fabs(v));
    EXPECT_FLOAT_EQ(peak, 0.5f);
  }
  for (const char* name : {"glass", "", "Basso", "Glass "}) EXPECT_EQ(sounds->sound_named(name), nullptr) << name;
}

TEST(PulseSounds, NoServerMakesPlayFailAtOnce) {
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "nobody-here").string());
  test::ScopedEnv runtime("PULSE_RUNTIME_PATH", dir.path().string());
  auto sound = make_pulse_sounds()->sound_named("Glass");
  ASSERT_NE(sound, nullptr);
  sound->set_volume(0.65f);
  EXPECT_FALSE(sound->play());
  sound->stop();  // nothing to stop; no crash
}

// A private server with a null sink whose monitor is the default source, so
// that what a sound plays can be recorded back.
struct SinkHarness {
  test::PrivatePulseServer server;
  bool ok = false;
  SinkHarness() {
    if (!server.ok()) return;
    ok = server.pactl({"load-module", "module-null-sink", "sink_name=cues", "format=float32le", "rate=48000",
                       "channels=1"})
                 .exit_code == 0 &&
         server.pactl({"set-default-sink", "cues"}).exit_code == 0 &&
         server.pactl({"set-default-source", "cues.monitor"}).exit_code == 0;
  }
  int playing_streams() const {
    auto r = server.pactl({"list", "short", "sink-inputs"});
    return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
  }
};

TEST(PulseSounds, PlayedSamplesReachTheSinkAtTheVolume) {
  SinkHarness h;
  ASSERT_TRUE(h.ok) << h.server.log();
  auto device = make_pulse_audio_input()->default_input_device();
  ASSERT_TRUE(device) << device.error().message;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> heard;
  AudioInputCallbacks cb;
  cb.f32 = [&](std::span<const float> s) {
    std::lock_guard l(mu);
    heard.insert(heard.end(), s.begin(), s.end());
    cv.notify_all();
  };
  cb.error = [](const AudioInputError&) {};
  auto stream = (*device)->build_input_stream({.channels = 1, .sample_rate = 48000}, SampleType::F32, cb);
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(test::wait_until([&] {
    auto r = h.server.pactl({"list", "short", "source-outputs"});
    return r.out.find("RUNNING") != std::string::npos || !r.out.empty();
  }));

  // A cue whose loudest part is its middle: the null sink's monitor can miss
  // the first tens of milliseconds of a sound (the sink rewinds what it had
  // already rendered when a stream starts), and a chime's peak is its attack.
  auto sound = make_pulse_sounds()->sound_named("Purr");
  ASSERT_NE(sound, nullptr);
  sound->set_volume(0.65f);
  ASSERT_TRUE(sound->play());

  const size_t length = cue_waveform("Purr").size();
  std::unique_lock l(mu);
  // Wait for the whole cue after its first audible sample.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] {
    auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return std::fabs(v) > 0.01f; });
    return first != heard.end() && static_cast<size_t>(heard.end() - first) >= length;
  }));
  float peak = 0.0f;
  for (float v : heard) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.65f * 0.5f, 0.03f);
}

TEST(PulseSounds, StopEndsThePlayAndPlayRestartsIt) {
  SinkHarness h;
  ASSERT_TRUE(h.ok) << h.server.log();
  auto sounds = make_pulse_sounds();
  auto sound = sounds->sound_named("Purr");
  ASSERT_NE(sound, nullptr);
  sound->set_volume(0.16f);
  // A suspended sink holds the stream in place, so only stop can end it.
  ASSERT_EQ(h.server.pactl({"suspend-sink", "cues", "1"}).exit_code, 0);
  ASSERT_TRUE(sound->play());
  ASSERT_TRUE(test::wait_until([&] { return h.playing_streams() == 1; }));
  sound->stop();
  ASSERT_TRUE(test::wait_until([&] { return h.playing_streams() == 0; }));
  ASSERT_TRUE(sound->play());
  ASSERT_TRUE(test::wait_until([&] { return h.playing_streams() == 1; }));
}

TEST(PulseSounds, ALostServerIsAFailedPlayNotAHang) {
  SinkHarness h;
  ASSERT_TRUE(h.ok) << h.server.log();
  auto sound = make_pulse_sounds()->sound_named("Tink");
  ASSERT_TRUE(sound->play());
  h.server.kill();
  EXPECT_TRUE(test::wait_until([&] { return !sound->play(); }));
}

}  // namespace
}  // namespace tov::platform
