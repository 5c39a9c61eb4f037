/*
 * Tests the microphone path end to end. MicrophoneResampler mixes each device frame to mono,
 * resamples to 16 kHz by linear interpolation, and converts to 16-bit, passing each device
 * buffer's output to a SampleSink as at most one batch. The sample channel drops a batch and
 * raises an overflow flag when full or closed, and SharedCaptureState keeps only its first
 * request. A microphone thread, driven through FakeAudioInput and MicrophoneRun, reports a start
 * failure as one status and then ends. It forwards each stream error without blocking and stops
 * when told to or when its command sender is dropped.
 */
#include "voice/speech/audio_tympan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <variant>

#include "platform/fakes/fake_audio_input.h"
#include "voice/speech/microphone_run.h"

namespace tov::voice {
namespace {

using platform::FakeAudioInput;
using platform::FakeAudioScript;
using platform::SampleType;
using Samples = std::vector<int16_t>;
using testing::MicrophoneRun;

// Builds an authorization provider that always returns the given answer.
std::function<MicrophoneAuthorization()> answer(MicrophoneAuthorization a) {
  return [a] { return a; };
}

// Runs the resampler over the buffers and answers every sample the sink got.
struct Collected {
  // Each sink call is kept as its own entry, so tests can count batches as well as read the joined
  // samples.
  std::vector<Samples> batches;
  Samples all() const {
    Samples out;
    for (auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

SampleSink collect_into(Collected& c) {
  // The sink captures c by reference, so it must not be called after that Collected is gone.
  return [&c](std::span<const int16_t> b) { c.batches.emplace_back(b.begin(), b.end()); };
}

std::vector<float> interleave(const std::vector<std::pair<float, float>>& frames) {
  std::vector<float> out;
  for (auto [l, r] : frames) {
    out.push_back(l);
    out.push_back(r);
  }
  return out;
}

std::vector<float> repeated(size_t n, float v) { return std::vector<float>(n, v); }

// start is the resampler's initial state, so a row can begin mid-stream, for example with a
// saturated frame index. expected is left empty where only the count is fixed. end_frame_index is
// state().frame_index after the input.
struct ResampleCase {
  const char* name;
  ResamplerState start;
  std::variant<std::vector<float>, std::vector<int16_t>> input;
  std::optional<Samples> expected;  // exact output, when the row fixes it
  size_t expected_count;
  uint64_t end_frame_index;
};

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(MicrophoneResampler, PartExamples) {
  const std::vector<ResampleCase> cases = {
      {"stereo 48 kHz takes the mean of every third frame",
       {.rate = 48000, .channels = 2},
       interleave({{0.5f, 0.25f}, {9, 9}, {9, 9}, {-0.5f, 0.0f}, {9, 9}, {9, 9}, {0.1f, 0.1f}}),
       Samples{12288, -8192, 3277}, 3, 7},
      {"stereo 48 kHz: 480 frames give 160 samples", {.rate = 48000, .channels = 2}, repeated(960, 0.25f),
       Samples(160, 8192), 160, 480},
      {"mono 16 kHz: one sample per frame", {.rate = 16000, .channels = 1},
       std::vector<float>{0.25f, -0.5f, 1.0f, 0.0f}, Samples{8192, -16384, 32767, 0}, 4, 4},
      {"44.1 kHz: one second gives 16,000 samples", {.rate = 44100, .channels = 1}, repeated(44100, 0.0f),
       std::nullopt, 16000, 44100},
      {"8 kHz: the first frame once, later frames a midpoint and their value", {.rate = 8000, .channels = 1},
       std::vector<float>{0.5f, -0.5f, 0.25f}, Samples{16384, 0, -16384, -4096, 8192}, 5, 3},
      {"clipping and rounding away from zero", {.rate = 16000, .channels = 1},
       std::vector<float>{1.5f, -1.0f, 0.5f, -0.5f, -1.5f}, Samples{32767, -32767, 16384, -16384, -32767}, 5, 5},
      {"16-bit samples: -32768 gives -32767", {.rate = 16000, .channels = 1},
       std::vector<int16_t>{-32768, 32767, 0, 16384, -1}, Samples{-32767, 32767, 0, 16384, -1}, 5, 5},
      {"a partial frame is ignored", {.rate = 16000, .channels = 2},
       std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f, 0.9f}, Samples{16384, 16384}, 2, 2},
      {"1,001 stereo samples use 500 frames", {.rate = 48000, .channels = 2}, repeated(1001, 0.5f),
       Samples(167, 16384), 167, 500},
      {"no whole frame produces nothing", {.rate = 48000, .channels = 2}, std::vector<float>{0.5f}, Samples{}, 0, 0},
      {"0 channels and a rate below 1 Hz count as 1", {.rate = 0.25, .channels = 0},
       std::vector<float>{0.5f, 0.5f}, std::nullopt, 1 + 16000, 2},
      {"a saturated frame index stays and yields one sample per frame",
       {.have_prev = true, .prev = 0.0f, .rate = 48000, .channels = 1, .frame_index = kMax - 1,
        .position = 18446744073709551616.0},
       std::vector<float>{0.25f, 0.5f, 1.0f}, Samples{0, 8192, 16384}, 3, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    MicrophoneResampler r(c.start, collect_into(got));
    if (auto* f = std::get_if<std::vector<float>>(&c.input)) r.render_f32_input(*f);
    else r.render_i16_input(std::get<std::vector<int16_t>>(c.input));
    Samples out = got.all();
    // Each render call passes its output to the sink at most once, and never as an empty batch.
    EXPECT_LE(got.batches.size(), 1u) << "one batch per device buffer";
    if (out.empty()) {
      EXPECT_TRUE(got.batches.empty()) << "an empty batch is never handed over";
    }
    if (c.expected) {
      EXPECT_EQ(out, *c.expected);
    }
    EXPECT_EQ(out.size(), c.expected_count);
    EXPECT_EQ(r.state().frame_index, c.end_frame_index);
  }
}

TEST(MicrophoneResampler, SixteenBitConversion) {
  // 32767 maps to exactly 1.0, while -32768 maps just below -1.0. Clipping then turns it into
  // -32767 in the 16-bit row above.
  EXPECT_EQ(i16_sample_to_f32(32767), 1.0f);
  EXPECT_LT(i16_sample_to_f32(-32768), -1.0f);
  EXPECT_EQ(i16_sample_to_f32(0), 0.0f);
}

TEST(MicrophoneResampler, NotANumberBecomesSilence) {
  Collected got;
  MicrophoneResampler r(16000, 1, collect_into(got));
  r.render_f32_input(std::vector<float>{std::nanf(""), 0.25f, 0.25f});
  // At 16 kHz each output takes the whole weight of its own frame. Even so, base + (cur - base) *
  // frac is NaN when base is NaN, so the second output is silent too. The third uses two finite
  // frames and gives 8192.
  EXPECT_EQ(got.all(), (Samples{0, 0, 8192})) << "the frame after it interpolates against it too";

}

// Output k lies at input position k * step, between the frames around it;
// computed directly in double precision.
Samples reference_resample(const std::vector<double>& mono, double rate) {
  // i is the first frame at or after position p, base is the frame before it, and frac is p's
  // distance past that earlier frame. For example, at step 2.75625 and k = 1: i = 3, base =
  // mono[2], frac = 0.75625. The loop stops at the first k whose frame lies past the input.
  const double step = rate / 16000.0;
  Samples out;
  for (uint64_t k = 0;; ++k) {
    double p = static_cast<double>(k) * step;
    auto i = static_cast<uint64_t>(std::ceil(p));
    if (i >= mono.size()) break;
    double cur = mono[i];
    double base = i == 0 ? cur : mono[i - 1];
    double frac = std::clamp(p - (static_cast<double>(i) - 1.0), 0.0, 1.0);
    double v = std::clamp(base + (cur - base) * frac, -1.0, 1.0);
    out.push_back(static_cast<int16_t>(std::round(v * 32767.0)));
  }
  return out;
}

TEST(MicrophoneResampler, LongRandomSignalMatchesDoublePrecisionReference) {
  struct Device {
    double rate;
    uint64_t channels;
    bool sixteen_bit;
  };
  // The devices cover float and 16-bit input, mono through six channels, and rates both above and
  // below 16 kHz.
  for (Device d : {Device{48000, 2, false}, Device{44100, 2, false}, Device{22050, 1, true}, Device{8000, 1, false},
                   Device{96000, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << d.rate << " Hz, " << d.channels << " channels");
    // Seeding from rate and channels gives each device its own fixed random sequence, so a failure
    // can be reproduced.
    std::mt19937_64 rng(static_cast<uint64_t>(d.rate) * 31 + d.channels);
    std::uniform_real_distribution<float> sample(-1.2f, 1.2f);  // some clip
    std::uniform_int_distribution<int> i16(-32768, 32767);
    const size_t frames = static_cast<size_t>(d.rate) * 20;  // 20 seconds
    std::vector<float> f32;
    std::vector<int16_t> s16;
    std::vector<double> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
      double sum = 0;
      for (uint64_t c = 0; c < d.channels; ++c) {
        if (d.sixteen_bit) {
          s16.push_back(static_cast<int16_t>(i16(rng)));
          // The reference scales 16-bit input by 1/32767, matching i16_sample_to_f32.
          sum += s16.back() / 32767.0;
        } else {
          f32.push_back(sample(rng));
          sum += f32.back();
        }
      }
      mono[i] = sum / static_cast<double>(d.channels);
    }
    Collected got;
    MicrophoneResampler r(d.rate, d.channels, collect_into(got));
    // Random buffer sizes from 1 to 2048 frames check that position and the previous frame carry
    // correctly across every buffer boundary.
    std::uniform_int_distribution<size_t> buffer_frames(1, 2048);
    for (size_t at = 0; at < frames;) {
      size_t n = std::min(buffer_frames(rng), frames - at);
      if (d.sixteen_bit) r.render_i16_input(std::span(s16).subspan(at * d.channels, n * d.channels));
      else r.render_f32_input(std::span(f32).subspan(at * d.channels, n * d.channels));
      at += n;
    }
    Samples ours = got.all();
    Samples ref = reference_resample(mono, d.rate);
    ASSERT_EQ(ours.size(), ref.size());
    int worst = 0;
    for (size_t k = 0; k < ref.size(); ++k) worst = std::max(worst, std::abs(ours[k] - ref[k]));
    EXPECT_LE(worst, 1) << "single precision may differ from the reference by one step";
  }
}

TEST(SampleChannel, FullOrClosedChannelDropsTheBatchAndRaisesTheFlag) {
  auto [tx, rx] = sample_channel();
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  SampleSink sink = make_sample_sink(tx, overflow);
  // Dropping the test's sender leaves the sink still able to send, so the sink must hold a sender
  // of its own.
  tx.reset();
  const Samples batch{1, -2, 3};
  for (size_t i = 0; i < kSampleChannelCapacity; ++i) sink(batch);
  EXPECT_FALSE(overflow->load());
  sink(Samples{9});
  EXPECT_TRUE(overflow->load());
  // The kept batches arrive in order and the ninth never arrives, so a full channel drops the
  // newest batch.
  for (size_t i = 0; i < kSampleChannelCapacity; ++i) EXPECT_EQ(rx.try_recv().value(), batch);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "the dropped batch never arrives";

  // The flag stays raised until cleared, so it is reset here before checking the closed-receiver
  // case.
  overflow->store(false);
  rx.reset();
  sink(batch);
  EXPECT_TRUE(overflow->load()) << "a gone receiver counts as full";
}

TEST(CaptureState, TheFirstRequestStays) {
  SharedCaptureState s;
  EXPECT_EQ(s.load(), CaptureState::NoRequest);
  // request returns true only when nothing was requested before. Later requests return false and
  // leave the first in place.
  EXPECT_TRUE(s.request(CaptureState::InterruptRequested));
  EXPECT_FALSE(s.request(CaptureState::CancelRequested));
  EXPECT_EQ(s.load(), CaptureState::InterruptRequested);
}

TEST(MicrophoneThread, StartFailuresReportTheirStatusAndEnd) {
  using State = FakeAudioInput::StreamState;
  struct Case {
    const char* name;
    MicrophoneAuthorization auth;
    FakeAudioScript script;
    MicrophoneStatus status;
    State stream;
  };
  auto format = [](SampleType t, uint32_t bits, bool linear = true) {
    FakeAudioScript s;
    s.format.sample_type = t;
    s.format.bits_per_channel = bits;
    s.format.linear_pcm = linear;
    return s;
  };
  const std::vector<Case> cases = {
      {"permission denied", MicrophoneAuthorization::Denied, {}, MicrophoneStatus::PermissionDenied, State::None},
      {"no default device", MicrophoneAuthorization::Granted, {.fail_device = true},
       MicrophoneStatus::DeviceUnavailable, State::None},
      {"unreadable format", MicrophoneAuthorization::Granted, {.fail_format = true},
       MicrophoneStatus::DeviceUnavailable, State::None},
      {"24-bit samples", MicrophoneAuthorization::Granted, format(SampleType::Other, 24),
       MicrophoneStatus::DeviceUnavailable, State::None},
      {"float type with 16 bits", MicrophoneAuthorization::Granted, format(SampleType::F32, 16),
       MicrophoneStatus::DeviceUnavailable, State::None},
      {"not linear PCM", MicrophoneAuthorization::Granted, format(SampleType::I16, 16, false),
       MicrophoneStatus::DeviceUnavailable, State::None},
      {"no buffer size range", MicrophoneAuthorization::Granted, {.fail_buffer_range = true},
       MicrophoneStatus::DeviceUnavailable, State::None},
      {"stream cannot be built", MicrophoneAuthorization::Granted, {.fail_build = true},
       MicrophoneStatus::StreamFailed, State::None},
      {"stream cannot start", MicrophoneAuthorization::Granted, {.fail_play = true}, MicrophoneStatus::StreamFailed,
       State::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioInput audio(c.script);
    MicrophoneRun run(audio, answer(c.auth));
    EXPECT_EQ(run.next_status(), c.status);
    run.thread.join();
    // After join, both channels report Disconnected. The status and sample senders went away with
    // the thread after a single status.
    EXPECT_EQ(run.status.try_recv().error(), RecvError::Disconnected) << "one status, then the thread is gone";
    EXPECT_EQ(run.samples.try_recv().error(), RecvError::Disconnected) << "the sink is dropped";
    EXPECT_EQ(audio.state(), c.stream);
  }
}

TEST(MicrophoneThread, UndeterminedPermissionStillOpensTheStream) {
  FakeAudioInput audio;
  MicrophoneRun run(audio, answer(MicrophoneAuthorization::Undetermined));
  // Undetermined permission is not treated as denied, so the stream reaches Playing.
  EXPECT_TRUE(audio.wait_for(FakeAudioInput::StreamState::Playing));
  ASSERT_TRUE(run.stop());
}

TEST(MicrophoneThread, RunsUntilStoppedAndHandsBatchesToTheSink) {
  FakeAudioInput audio;  // 48 kHz stereo float
  MicrophoneRun run(audio);
  ASSERT_TRUE(audio.wait_for(FakeAudioInput::StreamState::Playing));
  EXPECT_EQ(audio.config()->channels, 2u);
  EXPECT_EQ(audio.config()->sample_rate, 48000u);
  // Each buffer holds 960 floats, which is 480 stereo frames. At step 3 that gives 160 samples,
  // and 0.5 and -0.5 become 16384 and -16384.
  ASSERT_TRUE(audio.deliver_f32(std::vector<float>(960, 0.5f)));
  ASSERT_TRUE(audio.deliver_f32(std::vector<float>(960, -0.5f)));
  auto first = run.samples.recv_timeout(std::chrono::seconds(10));
  auto second = run.samples.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Samples(160, 16384));
  EXPECT_EQ(*second, Samples(160, -16384)) << "the stream's position runs on across buffers";
  EXPECT_EQ(run.status.try_recv().error(), RecvError::Empty) << "a running stream sends no status";

  ASSERT_TRUE(run.stop());
  EXPECT_EQ(audio.state(), FakeAudioInput::StreamState::Dropped);
  // After stop the stream is dropped, so a later delivery is refused and the sample channel
  // reports Disconnected.
  EXPECT_FALSE(audio.deliver_f32(std::vector<float>(2, 0.5f)));
  EXPECT_EQ(run.samples.try_recv().error(), RecvError::Disconnected);
  EXPECT_FALSE(run.overflow->load());
}

TEST(MicrophoneThread, SixteenBitDeviceWithFractionalRate) {
  FakeAudioScript script;
  script.format = {.linear_pcm = true, .sample_type = SampleType::I16, .bits_per_channel = 16, .channels = 1,
                   .sample_rate = 16000.9};
  FakeAudioInput audio(script);
  MicrophoneRun run(audio);
  ASSERT_TRUE(audio.wait_for(FakeAudioInput::StreamState::Playing));
  EXPECT_EQ(audio.config()->sample_rate, 16000u) << "the rate is truncated";
  // With the rate cut to 16000, each frame passes through once. Only -32768 changes, becoming
  // -32767.
  ASSERT_TRUE(audio.deliver_i16(std::vector<int16_t>{100, -200, -32768}));
  EXPECT_EQ(run.samples.recv_timeout(std::chrono::seconds(10)).value(), (Samples{100, -200, -32767}));
  ASSERT_TRUE(run.stop());
}

TEST(MicrophoneThread, StreamErrorIsForwardedAndTheStreamKeepsRunning) {
  FakeAudioInput audio;
  MicrophoneRun run(audio);
  ASSERT_TRUE(audio.wait_for(FakeAudioInput::StreamState::Playing));
  ASSERT_TRUE(audio.raise_error("device went away"));
  EXPECT_EQ(run.next_status(), MicrophoneStatus::DeviceUnavailable);
  // A stream error is reported as DeviceUnavailable but does not stop the stream.
  EXPECT_EQ(audio.state(), FakeAudioInput::StreamState::Playing);
  ASSERT_TRUE(audio.raise_error("again"));
  EXPECT_EQ(run.next_status(), MicrophoneStatus::DeviceUnavailable) << "each error is reported";
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(audio.state(), FakeAudioInput::StreamState::Dropped);
}

// The runtime may leave a status unread; forwarding another must not wait, or
// the thread could no longer see its stop.
TEST(MicrophoneThread, ForwardingAnErrorNeverWaitsOnAFullStatusChannel) {
  auto [status_tx, status_rx] = bounded_channel<MicrophoneStatus>(1);
  auto [error_tx, error_rx] = unbounded_channel<MicrophoneStatus>();
  // try_send answers an empty result on success, so this fills the one-slot status channel before
  // any error is forwarded.
  ASSERT_FALSE(status_tx.try_send(MicrophoneStatus::DeviceUnavailable));
  send_stream_error(error_tx, platform::AudioInputError{"lost"});
  send_stream_error(error_tx, platform::AudioInputError{"lost again"});
  forward_stream_error(error_rx, status_tx);
  forward_stream_error(error_rx, status_tx);
  EXPECT_EQ(error_rx.try_recv().error(), RecvError::Empty) << "both errors were taken";
  // Only the status sent beforehand is there. Both forwarded statuses were dropped rather than
  // waited on.
  EXPECT_EQ(status_rx.try_recv().value(), MicrophoneStatus::DeviceUnavailable);
  EXPECT_EQ(status_rx.try_recv().error(), RecvError::Empty);
  forward_stream_error(error_rx, status_tx);  // nothing waiting: nothing sent
  EXPECT_EQ(status_rx.try_recv().error(), RecvError::Empty);
}

TEST(MicrophoneThread, DroppedCommandSenderStopsIt) {
  FakeAudioScript script;
  script.fail_pause = true;  // a failed pause is ignored
  FakeAudioInput audio(script);
  MicrophoneRun run(audio);
  ASSERT_TRUE(audio.wait_for(FakeAudioInput::StreamState::Playing));
  // Dropping the command sender ends the thread. The stream is dropped even though pausing it
  // failed.
  run.commands.reset();
  run.thread.join();
  EXPECT_EQ(audio.state(), FakeAudioInput::StreamState::Dropped);
  EXPECT_EQ(run.status.try_recv().error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace tov::voice
