#include "platform/linux/pulse_audio_input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/private_pulse.h"

namespace tov::platform {
namespace {

TEST(PulseAudioInput, NoServerIsAnErrorNotAHang) {
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "nobody-here").string());
  test::ScopedEnv runtime("PULSE_RUNTIME_PATH", dir.path().string());
  auto audio = make_pulse_audio_input();
  auto device = audio->default_input_device();
  ASSERT_FALSE(device);
  EXPECT_FALSE(device.error().message.empty());
}

TEST(PulseAudioInput, ReportsTheDefaultSourceFormat) {
  struct Case {
    test::PipeSourceSpec spec;
    SampleType type;
    uint32_t bits;
  };
  for (const Case& c : {Case{{"float32le", 48000, 2}, SampleType::F32, 32}, Case{{"s16le", 44100, 1}, SampleType::I16, 16},
                        Case{{"s24le", 96000, 2}, SampleType::Other, 24}}) {
    SCOPED_TRACE(c.spec.format);
    test::PrivatePulseServer server(c.spec);
    ASSERT_TRUE(server.ok()) << server.log();
    auto device = make_pulse_audio_input()->default_input_device();
    ASSERT_TRUE(device) << device.error().message;
    auto format = (*device)->input_format();
    ASSERT_TRUE(format);
    EXPECT_TRUE(format->linear_pcm);
    EXPECT_EQ(format->sample_type, c.type);
    EXPECT_EQ(format->bits_per_channel, c.bits);
    EXPECT_EQ(format->channels, c.spec.channels);
    EXPECT_EQ(format->sample_rate, c.spec.rate);
    EXPECT_TRUE((*device)->buffer_size_range());
  }
}

// Collects what the stream's callbacks deliver, on the audio thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> samples;
  std::vector<std::thread::id> threads;
  int errors = 0;

  AudioInputCallbacks callbacks() {
    AudioInputCallbacks cb;
    cb.f32 = [this](std::span<const float> s) {
      std::lock_guard l(mu);
      samples.insert(samples.end(), s.begin(), s.end());
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
    cb.error = [this](const AudioInputError&) {
      std::lock_guard l(mu);
      ++errors;
      cv.notify_all();
    };
    return cb;
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return pred(); });
  }
};

TEST(PulseAudioInput, RecordStreamDeliversTheSourceSamplesOnTheAudioThread) {
  test::PrivatePulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto device = make_pulse_audio_input()->default_input_device();
  ASSERT_TRUE(device) << device.error().message;
  Received got;
  auto stream = (*device)->build_input_stream({.channels = 2, .sample_rate = 48000}, SampleType::F32, got.callbacks());
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }));

  std::vector<float> ramp(48000 * 2);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 2000) / 2000.0f - 0.5f;
  std::string bytes(reinterpret_cast<const char*>(ramp.data()), ramp.size() * sizeof(float));
  ASSERT_TRUE(test::write_fifo(server.fifo(), bytes, 48000 * 2 * sizeof(float)));
  ASSERT_TRUE(got.wait([&] { return got.samples.size() >= ramp.size(); })) << got.samples.size();

  ASSERT_TRUE((*stream)->pause());
  stream->reset();
  std::lock_guard l(got.mu);
  // The server may put silence before the first written frame; after it the
  // samples arrive as written, whole frames only.
  auto first = std::find_if(got.samples.begin(), got.samples.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(first, got.samples.end());
  size_t lead = static_cast<size_t>(first - got.samples.begin());
  EXPECT_EQ(lead % 2, 0u);
  std::vector<float> body(first, std::min(got.samples.end(), first + static_cast<long>(ramp.size())));
  ASSERT_EQ(body.size(), ramp.size());
  EXPECT_EQ(body, ramp);
  for (auto id : got.threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(got.errors, 0);
}

TEST(PulseAudioInput, UnpluggedSourceOrDeadServerReachesTheErrorCallback) {
  for (bool kill_server : {false, true}) {
    SCOPED_TRACE(kill_server ? "server killed" : "source unplugged");
    test::PrivatePulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto device = make_pulse_audio_input()->default_input_device();
    ASSERT_TRUE(device) << device.error().message;
    Received got;
    auto stream =
        (*device)->build_input_stream({.channels = 2, .sample_rate = 48000}, SampleType::F32, got.callbacks());
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }));
    if (kill_server) server.kill();
    else ASSERT_TRUE(server.unplug_source());
    EXPECT_TRUE(got.wait([&] { return got.errors > 0; }));
    EXPECT_FALSE((*stream)->play()) << "a failed stream cannot be restarted";
    stream->reset();  // returns: nothing waits on the gone server
  }
}

}  // namespace
}  // namespace tov::platform
