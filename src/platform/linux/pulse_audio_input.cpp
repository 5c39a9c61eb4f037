/*
 * Records from the sound server's default source over a threaded mainloop connection.
 * PulseAudioInput opens a connection, asks for the default source's name and then that source's
 * format and channel map, and wraps them in a PulseDevice. The device builds a PulseStream in the
 * requested sample type, which connects corked and waits until the server reports it ready. Audio
 * arrives in on_read on the loop's thread, gathers in pending_, and is handed to the callbacks in
 * batches of at least a fragment, or by a timer when a partial batch has waited too long. Stream
 * calls from outside the loop hold the connection's lock.
 */
#include "platform/linux/pulse_audio_input.h"

#include "platform/linux/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tov::platform {

namespace {

// About 50 ms of audio per batch handed on: the runtime's sample channel
// holds 64 batches, so a main thread held up for up to about 3 s loses no
// audio.
constexpr pa_usec_t kFragmentUsec = 50'000;
// A shorter batch is handed on this long after its first sample when no more
// audio comes (a source that went quiet), so no audio waits for ever.
constexpr pa_usec_t kPartBatchUsec = 2 * kFragmentUsec;
// Divided by the frame size, this gives the largest buffer in frames: with 4-byte frames (stereo
// 16-bit), 4 MiB is 1,048,576 frames.
constexpr double kServerMaxBufferBytes = 4.0 * 1024 * 1024;

std::unexpected<AudioInputError> fail(std::string what) { return std::unexpected(AudioInputError{std::move(what)}); }

class PulseStream : public AudioInputStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> conn, SampleType type, AudioInputCallbacks callbacks)
      : conn_(std::move(conn)), type_(type), callbacks_(std::move(callbacks)) {}

  // A null stream_ means connect never made one. The timer and the callbacks are removed under the
  // lock, before disconnecting, so no server callback reaches an object being destroyed.
  ~PulseStream() override {
    if (!stream_) return;
    PulseConnection::Lock lock(*conn_);
    if (part_timer_) pa_threaded_mainloop_get_api(conn_->loop())->time_free(part_timer_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // With the loop locked.
  std::expected<void, AudioInputError> connect(const std::string& source, const pa_sample_spec& spec,
                                               const pa_channel_map& map) {
    stream_ = pa_stream_new(conn_->context(), "Voice", &spec, &map);
    if (!stream_) return fail("the input stream could not be made: " + conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // The timer is created disarmed (PA_USEC_INVALID); arm_part_timer restarts it when audio is
    // waiting.
    part_timer_ = pa_context_rttime_new(conn_->context(), PA_USEC_INVALID, &PulseStream::on_part_timer, this);
    if (!part_timer_) return fail("the input stream could not be made: " + conn_->last_error());
    pa_buffer_attr attr;
    // -1 leaves these fields to the server. Only fragsize is set: at 48000 Hz mono float, 50 ms is
    // 2400 frames × 4 bytes = 9600 bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // At least 1 so the modulo in deliver_pending can never divide by zero.
    frame_bytes_ = std::max<size_t>(pa_frame_size(&spec), 1);
    batch_bytes_ = std::max<size_t>(attr.fragsize, frame_bytes_);
    pending_.reserve(2 * batch_bytes_);
    // A stream that loses its source fails rather than moving to another one.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return fail("the input stream could not connect: " + conn_->last_error());
    // on_state signals the loop on every state change, and the predicate is checked again each
    // time, stopping at ready or at any failed state.
    bool done = conn_->wait([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!done) return fail("the sound server did not open the input stream");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return fail("the input stream could not connect: " + conn_->last_error());
    // Set only after connecting, so on_state reports only an end that comes after the stream was
    // ready. Failures while connecting come back as this method's result instead.
    ready_ = true;
    return {};
  }

  std::expected<void, AudioInputError> play() override { return cork(false); }
  std::expected<void, AudioInputError> pause() override { return cork(true); }

 private:
  // The cork callback writes the server's answer into success, and finish waits for the operation
  // to end. On pause, partial audio is dropped and the timer disarmed, so no stale audio is
  // delivered after a resume.
  std::expected<void, AudioInputError> cork(bool paused) {
    PulseConnection::Lock lock(*conn_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("the input stream is gone");
    int success = 0;
    auto* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int ok, void* out) { *static_cast<int*>(out) = ok; }, &success);
    if (!conn_->finish(op) || !success) return fail("the input stream did not change state: " + conn_->last_error());
    if (paused) {
      pending_.clear();
      arm_part_timer(false);
    }
    return {};
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto state = pa_stream_get_state(s);
    // failed_ makes the error reported once, even if both FAILED and TERMINATED follow. The signal
    // wakes a waiting connect or finish.
    if (self->ready_ && !self->failed_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->failed_ = true;
      self->report("the input stream ended: " + self->conn_->last_error());
    }
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  // Reads until nothing is readable. A zero size means the buffer is empty. A peek error reports
  // and returns without delivering what was gathered.
  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report("the input stream could not be read: " + self->conn_->last_error());
        return;
      }
      if (bytes == 0) break;
      if (data) self->gather(data, bytes);  // no data: a hole in the stream
      pa_stream_drop(s);
    }
    self->deliver_whole_batches();
  }

  static void on_part_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    // Marked disarmed before delivering, so that arm_part_timer's record matches the timer's
    // state.
    self->part_timer_armed_ = false;
    self->deliver_pending();
  }

  // The timer is restarted only on a change, so later reads do not push it back: the deadline
  // counts from when pending_ first held audio. With pieces every 10 ms and no full batch, audio
  // waits at most about 100 ms.
  void arm_part_timer(bool on) {
    if (on == part_timer_armed_) return;
    part_timer_armed_ = on;
    pa_context_rttime_restart(conn_->context(), part_timer_, on ? pa_rtclock_now() + kPartBatchUsec : PA_USEC_INVALID);
  }

  // The server hands over audio in whatever pieces its source reads (often
  // about 10 ms); they are gathered into batches of a fragment or more.
  void gather(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    pending_.insert(pending_.end(), p, p + bytes);
  }

  // Once a batch is reached, everything whole is delivered at once. For example, with a 9600-byte
  // batch and 4-byte frames, 9602 bytes pending gives 9600 delivered, and the 2 left keep the
  // timer armed.
  void deliver_whole_batches() {
    if (pending_.size() >= batch_bytes_) deliver_pending();
    arm_part_timer(!pending_.empty());
  }

  // Every whole frame gathered so far, as one batch.
  void deliver_pending() {
    // A trailing partial frame stays for the next piece: 10 bytes with 4-byte frames gives 8
    // delivered and 2 kept.
    const size_t whole = pending_.size() - pending_.size() % frame_bytes_;
    if (whole == 0) return;
    deliver(pending_.data(), whole);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  // The copy buffers are reused across batches, so the span is valid only during the callback.
  void deliver(const void* data, size_t bytes) {
    // Copied so the callback sees aligned samples; the buffers only grow.
    if (type_ == SampleType::F32) {
      size_t n = bytes / sizeof(float);
      if (f32_.size() < n) f32_.resize(n);
      std::memcpy(f32_.data(), data, n * sizeof(float));
      if (callbacks_.f32) callbacks_.f32(std::span<const float>(f32_.data(), n));
    } else {
      size_t n = bytes / sizeof(int16_t);
      if (i16_.size() < n) i16_.resize(n);
      std::memcpy(i16_.data(), data, n * sizeof(int16_t));
      if (callbacks_.i16) callbacks_.i16(std::span<const int16_t>(i16_.data(), n));
    }
  }

  void report(const std::string& message) {
    if (callbacks_.error) callbacks_.error(AudioInputError{message});
  }

  std::shared_ptr<PulseConnection> conn_;
  SampleType type_;
  AudioInputCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  // ready_ is true once connect succeeded; failed_ is true once an end has been reported.
  bool ready_ = false;
  bool failed_ = false;
  pa_time_event* part_timer_ = nullptr;
  // Mirrors whether part_timer_ has a deadline, so arm_part_timer can skip needless restarts.
  bool part_timer_armed_ = false;
  size_t frame_bytes_ = 1;
  size_t batch_bytes_ = 1;
  std::vector<uint8_t> pending_;
  std::vector<float> f32_;
  std::vector<int16_t> i16_;
};

class PulseDevice : public AudioInputDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> conn, std::string source, pa_sample_spec spec, pa_channel_map map)
      : conn_(std::move(conn)), source_(std::move(source)), spec_(spec), map_(map) {}

  // What the server offers this client, as a device's virtual format: the
  // source's rate and channels, signed 16-bit samples as they are, and every
  // other sample format converted by the server to 32-bit float.
  std::expected<AudioFormat, AudioInputError> input_format() override {
    AudioFormat f;
    f.linear_pcm = true;
    // Only native signed 16-bit passes as I16; any other source format is offered as F32.
    f.sample_type = spec_.format == PA_SAMPLE_S16NE ? SampleType::I16 : SampleType::F32;
    f.bits_per_channel = f.sample_type == SampleType::I16 ? 16 : 32;
    f.channels = spec_.channels;
    f.sample_rate = spec_.rate;
    return f;
  }

  // The server picks the buffer size; it is bounded by its largest buffer.
  std::expected<BufferSizeRange, AudioInputError> buffer_size_range() override {
    double frame = static_cast<double>(pa_frame_size(&spec_));
    // A zero frame size, from a format the server rejects, would make the division meaningless.
    if (frame <= 0) return fail("the input format has no frame size");
    return BufferSizeRange{1.0, kServerMaxBufferBytes / frame};
  }

  std::expected<std::unique_ptr<AudioInputStream>, AudioInputError> build_input_stream(
      const AudioStreamConfig& config, SampleType type, AudioInputCallbacks callbacks) override {
    pa_sample_spec spec{};
    if (type == SampleType::F32) spec.format = PA_SAMPLE_FLOAT32NE;
    else if (type == SampleType::I16) spec.format = PA_SAMPLE_S16NE;
    else return fail("the sample type is not supported");
    spec.rate = config.sample_rate;
    // The check below uses config.channels, not the narrowed copy, so a count too large for
    // uint8_t is still rejected.
    spec.channels = static_cast<uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail("the input stream format is not valid");
    // The source's own map is kept when the channel counts match; otherwise a default map for the
    // requested count is built, for example mono from a stereo source.
    pa_channel_map map = map_;
    if (map.channels != spec.channels && !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
      return fail("the input stream has no channel map");
    auto stream = std::make_unique<PulseStream>(conn_, type, std::move(callbacks));
    // The lock is held for the whole of connect, which waits on the loop with it held.
    PulseConnection::Lock lock(*conn_);
    if (auto ok = stream->connect(source_, spec, map); !ok) return std::unexpected(ok.error());
    return stream;
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
};

class PulseAudioInput : public AudioInput {
 public:
  explicit PulseAudioInput(PulseAudioOptions options) : options_(std::move(options)) {}

  // Each call opens a fresh connection. The device and its streams keep it, so it lives as long as
  // any of them.
  std::expected<std::unique_ptr<AudioInputDevice>, AudioInputError> default_input_device() override {
    auto conn = PulseConnection::open(options_.client_name, options_.timeout, "tov-audio-in");
    if (!conn) return fail(conn.error());
    PulseConnection& c = **conn;
    PulseConnection::Lock lock(c);

    std::string source;
    auto* info_op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* i, void* out) {
          // source stays empty when the server names no default source, which is reported just
          // below.
          if (i && i->default_source_name) *static_cast<std::string*>(out) = i->default_source_name;
        },
        &source);
    if (!c.finish(info_op)) return fail("the sound server did not name its default source");
    if (source.empty()) return fail("there is no default input device");

    struct Found {
      bool found = false;
      pa_sample_spec spec{};
      pa_channel_map map{};
    } found;
    auto* source_op = pa_context_get_source_info_by_name(
        c.context(), source.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* out) {
          auto* f = static_cast<Found*>(out);
          // The last call has eol set and no entry; found stays false when no source has that
          // name.
          if (eol == 0 && i) {
            f->found = true;
            f->spec = i->sample_spec;
            f->map = i->channel_map;
          }
        },
        &found);
    if (!c.finish(source_op) || !found.found) return fail("the default input device is gone");
    return std::make_unique<PulseDevice>(*conn, source, found.spec, found.map);
  }

 private:
  PulseAudioOptions options_;
};

}  // namespace

std::unique_ptr<AudioInput> make_pulse_audio_input(PulseAudioOptions options) {
  return std::make_unique<PulseAudioInput>(std::move(options));
}

}  // namespace tov::platform
