// The microphone and the capture worker together, as the runtime joins them:
// a private PulseAudio server plays a spoken fixture at 48 kHz stereo, and the
// capture ends as a 16 kHz mono WAV whose transcript has the spoken words.
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/pulse_audio_input.h"
#include "support/private_pulse.h"
#include "voice/speech/capture_worker_run.h"
#include "voice/speech/microphone_run.h"
#include "voice/speech/speech_fixtures.h"

namespace tov::voice {
namespace {

TEST(CaptureMicrophone, SpokenAudioThroughThePulseBackendBecomesTheTranscript) {
  const std::string spoken = "the weather is nice today. we should go outside";
  test::TempDir dir;
  auto fixture = test::make_speech_fixture(dir.path(), spoken);
  ASSERT_TRUE(fixture);
  test::PrivatePulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();

  testing::Env env(testing::read_bytes(testing::built_model_archive()), false);
  testing::WorkerRun worker(env, env.plan(false), "mic");
  ASSERT_EQ(worker.report.recv(), CaptureStartReport::Started);

  auto audio = platform::make_pulse_audio_input();
  testing::MicrophoneRun mic(*audio);
  ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }, std::chrono::seconds(20)));
  std::thread feeder([&] { test::write_fifo(server.fifo(), fixture->device_f32, 48000 * 2 * sizeof(float)); });

  // The runtime's part: every microphone batch goes on to the worker.
  const size_t expected = fixture->device_f32.size() / (2 * sizeof(float)) / 3;
  std::vector<int16_t> forwarded;
  while (forwarded.size() < expected) {
    auto batch = mic.samples.recv_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(batch.has_value()) << forwarded.size() << " of " << expected;
    forwarded.insert(forwarded.end(), batch->begin(), batch->end());
    worker.send(std::move(*batch));
  }
  feeder.join();
  ASSERT_TRUE(mic.stop());
  auto t = worker.stop_transcribed();
  ASSERT_TRUE(t);
  EXPECT_TRUE(testing::heard(spoken, t->final_text));
  EXPECT_EQ(testing::wav_samples(env.wav("mic")), forwarded) << "16 kHz mono, as the microphone gave it";
  EXPECT_FALSE(mic.overflow->load());
}

}  // namespace
}  // namespace tov::voice
