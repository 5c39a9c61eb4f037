/*
 * Tests the PulseAudio input backend against private servers started per case. It checks that a
 * missing server gives an error rather than a wait, that the default source's format is reported,
 * that a record stream delivers exactly the written samples on a thread other than the test's, and
 * that a lost source or server reaches the error callback. Each case builds a device through
 * make_pulse_audio_input, then a stream whose callbacks a Received collects under its mutex. The
 * test thread waits on its condition variable with a bound before it reads what was collected.
 */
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
  // The client is pointed at a socket path inside an empty temporary directory, so no server can
  // answer, and the runtime path is moved into the same directory.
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
  // Only float32le and s16le are expected to keep their own sample type; the 24-bit and μ-law
  // sources are expected to be reported as 32-bit float.
  for (const Case& c : {Case{{"float32le", 48000, 2}, SampleType::F32, 32}, Case{{"s16le", 44100, 1}, SampleType::I16, 16},
                        Case{{"s24le", 96000, 2}, SampleType::F32, 32}, Case{{"ulaw", 8000, 1}, SampleType::F32, 32}}) {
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

// Collects what the stream's callbacks deliver, as bytes, on the audio thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  std::vector<std::thread::id> threads;
  int errors = 0;

  // Appends the raw bytes of each delivered span and the calling thread's id under the lock, then
  // wakes any waiter, so each buffer adds exactly one thread id.
  template <class T>
  void take(std::span<const T> s) {
    std::lock_guard l(mu);
    bytes.append(reinterpret_cast<const char*>(s.data()), s.size_bytes());
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  AudioInputCallbacks callbacks() {
    AudioInputCallbacks cb;
    cb.f32 = [this](std::span<const float> s) { take(s); };
    cb.i16 = [this](std::span<const int16_t> s) { take(s); };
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
    // Returns false after 20 seconds without the predicate holding; the predicate runs with the
    // mutex held, so it may read bytes or errors directly.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return pred(); });
  }
};

// noexcept: with a throwing path through the cases' initializer g++ 12 -O3
// takes their strings for maybe-uninitialized in the clean-up.
template <class T>
std::string ramp_bytes(size_t samples, T low, T span) noexcept {
  std::vector<T> v(samples);
  // Sample i is low + span * (i mod 2000) / 2000; for int16 with low -1000 and span 2000, sample 0
  // is -1000 and sample 1000 is 0, so the first frame is never zero.
  for (size_t i = 0; i < samples; ++i) v[i] = static_cast<T>(low + span * static_cast<T>(i % 2000) / static_cast<T>(2000));
  return std::string(reinterpret_cast<const char*>(v.data()), samples * sizeof(T));
}

TEST(PulseAudioInput, RecordStreamDeliversTheSourceSamplesOnTheAudioThread) {
  struct Case {
    test::PipeSourceSpec spec;
    SampleType type;
    std::string sent;  // one second, never zero in its first frame
  };
  // Each case is one second of audio: 96000 floats are 48000 stereo frames, and 16000 int16 values
  // are 16000 mono frames.
  const std::vector<Case> cases = {
      {{"float32le", 48000, 2}, SampleType::F32, ramp_bytes<float>(96000, -0.5f, 1.0f)},
      {{"s16le", 16000, 1}, SampleType::I16, ramp_bytes<int16_t>(16000, -1000, 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.format);
    test::PrivatePulseServer server(c.spec);
    ASSERT_TRUE(server.ok()) << server.log();
    auto device = make_pulse_audio_input()->default_input_device();
    ASSERT_TRUE(device) << device.error().message;
    Received got;
    auto stream = (*device)->build_input_stream({.channels = c.spec.channels, .sample_rate = c.spec.rate},
                                                c.type, got.callbacks());
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE((*stream)->play());
    // The bytes are written to the FIFO only once the server reports a running record stream for
    // this client.
    ASSERT_TRUE(test::wait_until([&] { return server.has_running_record_stream(); }));
    ASSERT_TRUE(test::write_fifo(server.fifo(), c.sent, c.sent.size()));
    ASSERT_TRUE(got.wait([&] { return got.bytes.size() >= c.sent.size(); })) << got.bytes.size();

    // The stream is paused and destroyed before the lock is taken, so the callbacks are finished
    // before the collected bytes are compared.
    ASSERT_TRUE((*stream)->pause());
    stream->reset();
    std::lock_guard l(got.mu);
    // The server may put silent frames before the first written one; after
    // it the samples arrive as written.
    const size_t frame = (c.type == SampleType::F32 ? 4 : 2) * c.spec.channels;
    size_t lead = 0;
    while (lead + frame <= got.bytes.size() && got.bytes.find_first_not_of('\0', lead) >= lead + frame) lead += frame;
    ASSERT_EQ(got.bytes.substr(lead, c.sent.size()), c.sent);
    // Every callback must have run on a thread other than the test's.
    for (auto id : got.threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(got.errors, 0);
  }
}

TEST(PulseAudioInput, UnpluggedSourceOrDeadServerReachesTheErrorCallback) {
  // Runs once with the source unplugged and once with the server killed, each time against a fresh
  // server.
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
    // Either kind of loss must reach the error callback within the 20-second wait.
    EXPECT_TRUE(got.wait([&] { return got.errors > 0; }));
    EXPECT_FALSE((*stream)->play()) << "a failed stream cannot be restarted";
    stream->reset();  // returns: nothing waits on the gone server
  }
}

}  // namespace
}  // namespace tov::platform
