// The microphone thread over the real PulseAudio backend, against a private
// server whose pipe source plays a spoken fixture at 48 kHz stereo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "platform/linux/pulse_audio_input.h"
#include "support/private_pulse.h"
#include "voice/speech/audio_tympan.h"
#include "voice/speech/microphone_run.h"

namespace tov::voice {
namespace {

using testing::MicrophoneRun;

double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

struct Alignment {
  size_t shift = 0;
  double correlation = -1;
};

// Where `ref` sits in `got`: the shift with the best normalised correlation.
Alignment align(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, size_t max_shift) {
  Alignment best;
  for (size_t shift = 0; shift <= max_shift && shift + ref.size() <= got.size(); ++shift) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      double x = got[shift + i], y = ref[i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1;
    if (c > best.correlation) best = {shift, c};
  }
  return best;
}

TEST(MicrophonePulse, RecordsSpokenAudioAsSixteenKilohertzMono) {
  test::TempDir dir;
  auto fixture = test::make_speech_fixture(dir.path(), "the quick brown fox jumps over the lazy dog");
  ASSERT_TRUE(fixture);
  test::PrivatePulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto audio = platform::make_pulse_audio_input();
  MicrophoneRun mic(*audio);
  ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }, std::chrono::seconds(20)));

  const size_t device_frames = fixture->device_f32.size() / (2 * sizeof(float));
  const size_t expected = device_frames / 3;
  std::thread feeder([&] { test::write_fifo(server.fifo(), fixture->device_f32, 48000 * 2 * sizeof(float)); });
  std::vector<int16_t> got;
  bool complete = mic.collect(got, expected);
  feeder.join();
  ASSERT_TRUE(complete) << got.size() << " of " << expected << (mic.overflow->load() ? ", batches dropped" : "");
  EXPECT_EQ(mic.status.try_recv().error(), RecvError::Empty) << "a working microphone sends no status";
  ASSERT_TRUE(mic.stop());

  // The server may put silence before the fixture; the fixture itself comes
  // whole, at 16 kHz, close to the offline resampling of the same speech.
  const auto& ref = fixture->reference_16k;
  ASSERT_GE(got.size(), ref.size());
  Alignment at = align(got, ref, std::min<size_t>(got.size() - ref.size(), 8000));
  EXPECT_GT(at.correlation, 0.95) << "the recording follows the fixture resampled offline";
  for (size_t i = 0; i < at.shift; ++i) ASSERT_EQ(got[i], 0) << "only silence before the fixture";
  EXPECT_GT(rms(std::span(got).subspan(at.shift, ref.size())), 1000.0) << "speech has energy";
  EXPECT_NEAR(double(ref.size()) / 16000.0, double(device_frames) / 48000.0, 0.01) << "duration";
  EXPECT_FALSE(mic.overflow->load());
}

// Nobody takes batches while 1.5 s of sound come in (a main thread held up
// on a busy machine): the sample channel still holds all of it.
TEST(MicrophonePulse, ABusyMainThreadLosesNoAudio) {
  test::PrivatePulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto audio = platform::make_pulse_audio_input();
  MicrophoneRun mic(*audio);
  ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }, std::chrono::seconds(20)));

  // 1.5 s of a tone at 48 kHz stereo, played at the pace of a microphone.
  constexpr size_t kFrames = 48000 * 3 / 2;
  std::string device(kFrames * 2 * sizeof(float), '\0');
  for (size_t i = 0; i < kFrames; ++i) {
    float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    std::memcpy(device.data() + (2 * i) * sizeof(float), &v, sizeof v);
    std::memcpy(device.data() + (2 * i + 1) * sizeof(float), &v, sizeof v);
  }
  ASSERT_TRUE(test::write_fifo(server.fifo(), device, 48000 * 2 * sizeof(float)));

  std::vector<int16_t> got;
  size_t batches = 0;
  const size_t expected = kFrames / 3 - 16000 / 10;  // all but what the server may still hold
  while (got.size() < expected) {
    auto b = mic.samples.recv_timeout(std::chrono::seconds(10));
    if (!b) break;
    got.insert(got.end(), b->begin(), b->end());
    ++batches;
  }
  EXPECT_FALSE(mic.overflow->load()) << "batches were dropped";
  EXPECT_GE(got.size(), expected) << "in " << batches << " batches";
  ASSERT_TRUE(mic.stop());
}

TEST(MicrophonePulse, LostMicrophoneReportsStatusOneAndStillStops) {
  for (bool kill_server : {false, true}) {
    SCOPED_TRACE(kill_server ? "sound server killed" : "microphone unplugged");
    test::PrivatePulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto audio = platform::make_pulse_audio_input();
    MicrophoneRun mic(*audio);
    ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }, std::chrono::seconds(20)));
    if (kill_server) server.kill();
    else ASSERT_TRUE(server.unplug_source());
    EXPECT_EQ(mic.next_status(), MicrophoneStatus::DeviceUnavailable);
    mic.commands.reset();  // the runtime lets go of the thread
    mic.thread.join();
    EXPECT_EQ(mic.samples.try_recv().error(), RecvError::Disconnected);
  }
}

TEST(MicrophonePulse, NoSoundServerReportsStatusOne) {
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "nobody-here").string());
  auto audio = platform::make_pulse_audio_input();
  MicrophoneRun mic(*audio);
  auto status = mic.status.recv_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, MicrophoneStatus::DeviceUnavailable);
  mic.thread.join();
}

}  // namespace
}  // namespace tov::voice
