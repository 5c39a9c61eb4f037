/*
 * Runs the microphone on its own thread and converts each device buffer to 16 kHz mono signed
 * 16-bit samples. run_microphone_thread checks authorization, the default device, its format and
 * its buffer range. It then builds a stream whose data callbacks feed a shared MicrophoneResampler
 * and whose error callback queues statuses on an unbounded channel. The thread polls for a stop
 * command and forwards at most one queued stream error per poll. It pauses and releases the stream
 * on a command or when the command sender is gone. The resampler keeps its position across
 * buffers, so output stays continuous.
 */
#include "voice/speech/audio_tympan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace tov::voice {

namespace {

// Each wait for a stop command lasts this long before the loop looks for stream errors again.
constexpr auto kCommandPoll = std::chrono::milliseconds(20);

int16_t to_i16(float v) {
  v = std::clamp(v, -1.0f, 1.0f);
  // std::clamp passes NaN through unchanged, so this check, not the clamp, turns NaN into 0. For
  // example, 0.5 scales to 16383.5, which rounds to 16384.
  if (std::isnan(v)) return 0;
  float s = std::round(v * 32767.0f);
  if (s >= 32767.0f) return 32767;
  if (s <= -32768.0f) return -32768;
  return static_cast<int16_t>(s);
}

// A float rate to whole Hz the way a saturating cast does it: NaN and
// negatives give 0, anything too large the largest value.
uint32_t truncate_rate(double rate) {
  // The negated comparison also sends NaN to 0. A rate of 44100.7 truncates to 44100.
  if (!(rate > 0.0)) return 0;
  if (rate >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rate);
}

// Only linear PCM as 32-bit float or 16-bit integer has a callback here; any other format is
// reported as an unavailable device.
bool usable_format(const platform::AudioFormat& f) {
  if (!f.linear_pcm) return false;
  return (f.sample_type == platform::SampleType::F32 && f.bits_per_channel == 32) ||
         (f.sample_type == platform::SampleType::I16 && f.bits_per_channel == 16);
}

}  // namespace

MicrophoneAuthorization microphone_authorization() { return MicrophoneAuthorization::Granted; }

float i16_sample_to_f32(int16_t sample) { return static_cast<float>(sample) / 32767.0f; }

MicrophoneResampler::MicrophoneResampler(double rate, uint64_t channels, SampleSink sink)
    : MicrophoneResampler(ResamplerState{.rate = rate, .channels = channels}, std::move(sink)) {}

MicrophoneResampler::MicrophoneResampler(ResamplerState state, SampleSink sink) : s_(state), sink_(std::move(sink)) {
  // Rate and channel count are forced to at least 1, so the step and the per-frame divisor are
  // never zero.
  s_.rate = std::max(s_.rate, 1.0);
  s_.channels = std::max<uint64_t>(s_.channels, 1);
}

ResamplerState MicrophoneResampler::state() const {
  std::lock_guard l(mu_);
  return s_;
}

template <class T, class Convert>
void MicrophoneResampler::render(std::span<const T> samples, Convert convert) {
  std::lock_guard l(mu_);
  const uint64_t channels = s_.channels;
  const uint64_t frames = samples.size() / channels;  // a trailing part frame is ignored
  if (frames == 0) return;
  // This is the number of input frames per output sample: 48000 Hz gives 3, and 44100 Hz gives
  // 2.75625.
  const double step = s_.rate / kOutputRate;
  const float divisor = static_cast<float>(channels);
  SampleBatch batch;
  batch.reserve(static_cast<size_t>(static_cast<double>(frames) / step) + 2);
  const T* frame = samples.data();
  for (uint64_t i = 0; i < frames; ++i, frame += channels) {
    float sum = -0.0f;
    // The frame's channels are averaged into one mono value.
    for (uint64_t c = 0; c < channels; ++c) sum += convert(frame[c]);
    const float cur = sum / divisor;
    // The very first frame has no predecessor, so it interpolates against itself.
    const float base = s_.have_prev ? s_.prev : cur;
    const double index = static_cast<double>(s_.frame_index);
    // Emits every output sample whose position falls in (index-1, index], interpolating from the
    // previous frame to the current one. At 48000 Hz, frame 0 emits at position 0 and moves the
    // position to 3. Frames 1 and 2 emit nothing. Frame 3 emits with frac 1, which is its own
    // value.
    while (s_.position <= index) {
      const float frac = static_cast<float>(std::clamp(s_.position - (index - 1.0), 0.0, 1.0));
      batch.push_back(to_i16(base + (cur - base) * frac));
      const double next = s_.position + step;
      // Far out (near a saturated index) the step no longer moves the
      // position: one sample per frame instead of an endless loop.
      if (next == s_.position) break;
      s_.position = next;
    }
    s_.have_prev = true;
    s_.prev = cur;
    // Saturating here keeps a very long stream from wrapping back to frame 0.
    if (s_.frame_index != std::numeric_limits<uint64_t>::max()) ++s_.frame_index;
  }
  // A buffer that produced no output sample sends nothing to the sink.
  if (!batch.empty() && sink_) sink_(batch);
}

void MicrophoneResampler::render_f32_input(std::span<const float> samples) {
  render(samples, [](float s) { return s; });
}

void MicrophoneResampler::render_i16_input(std::span<const int16_t> samples) {
  render(samples, i16_sample_to_f32);
}

void send_stream_error(Sender<MicrophoneStatus>& errors, const platform::AudioInputError&) {
  (void)errors.try_send(MicrophoneStatus::DeviceUnavailable);
}

void forward_stream_error(Receiver<MicrophoneStatus>& errors, Sender<MicrophoneStatus>& status) {
  if (auto error = errors.try_recv()) (void)status.try_send(*error);
}

void run_microphone_thread(Receiver<MicrophoneCommand> commands, Sender<MicrophoneStatus> status, SampleSink sink,
                           platform::AudioInput& audio, std::function<MicrophoneAuthorization()> authorization) {
  // The status channel holds one message and every status means the same to
  // the runtime, so a full channel drops the new one rather than block the
  // thread where it could no longer see a stop.
  auto report = [&](MicrophoneStatus s) { (void)status.try_send(s); };

  // A missing authorization function is treated as granted.
  if (authorization && authorization() == MicrophoneAuthorization::Denied)
    return report(MicrophoneStatus::PermissionDenied);
  auto device = audio.default_input_device();
  if (!device || !*device) return report(MicrophoneStatus::DeviceUnavailable);
  auto format = (*device)->input_format();
  if (!format || !usable_format(*format)) return report(MicrophoneStatus::DeviceUnavailable);
  if (!(*device)->buffer_size_range()) return report(MicrophoneStatus::DeviceUnavailable);

  // The channel count is capped to 16 bits and the rate is truncated to whole Hz, so 44100.5 Hz
  // becomes 44100.
  const platform::AudioStreamConfig config{
      .channels = std::min<uint32_t>(format->channels, std::numeric_limits<uint16_t>::max()),
      .sample_rate = truncate_rate(format->sample_rate)};
  auto resampler = std::make_shared<MicrophoneResampler>(static_cast<double>(std::max<uint32_t>(config.sample_rate, 1)),
                                                         std::max<uint64_t>(config.channels, 1), std::move(sink));

  // The channel is unbounded so the error callback never waits; the polling loop drains it.
  auto [error_tx, error_rx] = unbounded_channel<MicrophoneStatus>();
  platform::AudioInputCallbacks callbacks;
  callbacks.f32 = [resampler](std::span<const float> s) { resampler->render_f32_input(s); };
  callbacks.i16 = [resampler](std::span<const int16_t> s) { resampler->render_i16_input(s); };
  callbacks.error = [tx = std::move(error_tx)](const platform::AudioInputError& e) mutable { send_stream_error(tx, e); };
  resampler.reset();  // the stream's callbacks own it from here

  auto stream = (*device)->build_input_stream(config, format->sample_type, std::move(callbacks));
  if (!stream || !*stream) return report(MicrophoneStatus::StreamFailed);
  if (!(*stream)->play()) return report(MicrophoneStatus::StreamFailed);

  for (;;) {
    auto command = commands.recv_timeout(kCommandPoll);
    // A timeout just loops. A received command or a dropped sender ends capture.
    if (command || command.error() == RecvError::Disconnected) break;
    forward_stream_error(error_rx, status);
  }

  (void)(*stream)->pause();
  stream->reset();
}

}  // namespace tov::voice
