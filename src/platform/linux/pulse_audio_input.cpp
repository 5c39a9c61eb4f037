#include "platform/linux/pulse_audio_input.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <vector>

namespace tov::platform {

namespace {

constexpr pa_usec_t kFragmentUsec = 10'000;  // about 10 ms of audio per buffer
constexpr double kServerMaxBufferBytes = 4.0 * 1024 * 1024;

std::unexpected<AudioInputError> fail(std::string what) { return std::unexpected(AudioInputError{std::move(what)}); }

void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// One client connection with its own audio thread. Every call that touches the
// context runs with the loop locked; every wait is bounded.
class Connection {
 public:
  static std::expected<std::shared_ptr<Connection>, AudioInputError> open(const PulseAudioOptions& options) {
    auto conn = std::shared_ptr<Connection>(new Connection(options.timeout));
    conn->loop_ = pa_threaded_mainloop_new();
    if (!conn->loop_) return fail("the sound server client could not start");
    pa_threaded_mainloop_set_name(conn->loop_, "tov-audio-in");
    conn->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(conn->loop_), options.client_name.c_str());
    if (!conn->ctx_) return fail("the sound server client could not start");
    pa_context_set_state_callback(
        conn->ctx_, [](pa_context*, void* loop) { signal_loop(loop); }, conn->loop_);
    if (pa_context_connect(conn->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(std::string("no sound server: ") + pa_strerror(pa_context_errno(conn->ctx_)));
    if (pa_threaded_mainloop_start(conn->loop_) < 0) return fail("the sound server client could not start");
    conn->started_ = true;
    Lock lock(*conn);
    bool done = conn->wait([&] {
      auto s = pa_context_get_state(conn->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!done) return fail("the sound server did not answer");
    if (pa_context_get_state(conn->ctx_) != PA_CONTEXT_READY)
      return fail(std::string("no sound server: ") + pa_strerror(pa_context_errno(conn->ctx_)));
    return conn;
  }

  ~Connection() {
    if (ctx_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the loop locked: waits until done() holds or the timeout passes.
  template <class Done>
  bool wait(Done done) {
    if (done()) return true;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
          auto* me = static_cast<Timer*>(t);
          me->fired = true;
          pa_threaded_mainloop_signal(me->loop, 0);
        },
        &timer);
    if (!ev) return false;
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return done();
  }

  // With the loop locked: waits for an operation to finish; false when it
  // could not be started or ran out of time (it is cancelled then).
  bool finish(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* loop) { signal_loop(loop); }, loop_);
    bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
  }

  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }
  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }

 private:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

class PulseStream : public AudioInputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, SampleType type, AudioInputCallbacks callbacks)
      : conn_(std::move(conn)), type_(type), callbacks_(std::move(callbacks)) {}

  ~PulseStream() override {
    if (!stream_) return;
    Connection::Lock lock(*conn_);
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
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // A stream that loses its source fails rather than moving to another one.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return fail("the input stream could not connect: " + conn_->last_error());
    bool done = conn_->wait([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!done) return fail("the sound server did not open the input stream");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return fail("the input stream could not connect: " + conn_->last_error());
    ready_ = true;
    return {};
  }

  std::expected<void, AudioInputError> play() override { return cork(false); }
  std::expected<void, AudioInputError> pause() override { return cork(true); }

 private:
  std::expected<void, AudioInputError> cork(bool paused) {
    Connection::Lock lock(*conn_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("the input stream is gone");
    int success = 0;
    auto* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int ok, void* out) { *static_cast<int*>(out) = ok; }, &success);
    if (!conn_->finish(op) || !success) return fail("the input stream did not change state: " + conn_->last_error());
    return {};
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto state = pa_stream_get_state(s);
    if (self->ready_ && !self->failed_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->failed_ = true;
      self->report("the input stream ended: " + self->conn_->last_error());
    }
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report("the input stream could not be read: " + self->conn_->last_error());
        return;
      }
      if (bytes == 0) return;
      if (data) self->deliver(data, bytes);  // no data: a hole in the stream
      pa_stream_drop(s);
    }
  }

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

  std::shared_ptr<Connection> conn_;
  SampleType type_;
  AudioInputCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<float> f32_;
  std::vector<int16_t> i16_;
};

class PulseDevice : public AudioInputDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, std::string source, pa_sample_spec spec, pa_channel_map map)
      : conn_(std::move(conn)), source_(std::move(source)), spec_(spec), map_(map) {}

  // What the server offers this client, as a device's virtual format: the
  // source's rate and channels, signed 16-bit samples as they are, and every
  // other sample format converted by the server to 32-bit float.
  std::expected<AudioFormat, AudioInputError> input_format() override {
    AudioFormat f;
    f.linear_pcm = true;
    f.sample_type = spec_.format == PA_SAMPLE_S16NE ? SampleType::I16 : SampleType::F32;
    f.bits_per_channel = f.sample_type == SampleType::I16 ? 16 : 32;
    f.channels = spec_.channels;
    f.sample_rate = spec_.rate;
    return f;
  }

  // The server picks the buffer size; it is bounded by its largest buffer.
  std::expected<BufferSizeRange, AudioInputError> buffer_size_range() override {
    double frame = static_cast<double>(pa_frame_size(&spec_));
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
    spec.channels = static_cast<uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail("the input stream format is not valid");
    pa_channel_map map = map_;
    if (map.channels != spec.channels && !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
      return fail("the input stream has no channel map");
    auto stream = std::make_unique<PulseStream>(conn_, type, std::move(callbacks));
    Connection::Lock lock(*conn_);
    if (auto ok = stream->connect(source_, spec, map); !ok) return std::unexpected(ok.error());
    return stream;
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
};

class PulseAudioInput : public AudioInput {
 public:
  explicit PulseAudioInput(PulseAudioOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<AudioInputDevice>, AudioInputError> default_input_device() override {
    auto conn = Connection::open(options_);
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    Connection::Lock lock(c);

    std::string source;
    auto* info_op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* i, void* out) {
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
