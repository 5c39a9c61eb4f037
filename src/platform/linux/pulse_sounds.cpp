/*
 * Makes the cue sounds in code and plays them on a shared PulseAudio connection. synthesize()
 * fills a mono 48 kHz buffer and scales it to a fixed peak. Player opens the connection on first
 * use and opens it again when it is no longer ready. Each play() creates a Playback that holds a
 * pointer to itself, feeds samples from write callbacks, drains, disconnects, and releases itself
 * once the stream's state is no longer good. PulseSound keeps only a weak pointer to its latest
 * Playback so that stop() can cut it off.
 */
#include "platform/linux/pulse_sounds.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "platform/linux/pulse_connection.h"

namespace tov::platform {

namespace {

// Target peak after scaling, half of full scale.
constexpr float kPeak = 0.5f;

std::vector<float> synthesize(double seconds, auto sample) {
  // Length in samples: 0.45 s gives 0.45 × 48000 = 21600.
  std::vector<float> out(static_cast<size_t>(seconds * kCueSampleRate));
  double phase = 0.0;
  // sample() gets the time in seconds and a phase it may accumulate across calls.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(sample(i / double(kCueSampleRate), phase));
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // Scales so the largest magnitude is exactly kPeak; an all-zero buffer stays as it is.
  if (peak > 0.0f)
    for (float& v : out) v *= kPeak / peak;
  return out;
}

// Linear rise over the first 3 ms: at t = 1.5 ms the gain is 0.5.
double attack(double t) { return std::min(1.0, t / 0.003); }

}  // namespace

std::vector<float> cue_waveform(std::string_view name) {
  constexpr double tau = 2.0 * std::numbers::pi;
  if (name == "Glass")  // a bright chime with a long ring
    return synthesize(0.45, [&](double t, double&) {
      return attack(t) * std::exp(-t / 0.12) *
             (std::sin(tau * 1568 * t) + 0.4 * std::sin(tau * 3136 * t) + 0.2 * std::sin(tau * 4704 * t));
    });
  if (name == "Tink")  // a short high tick
    return synthesize(0.08, [&](double t, double&) {
      return attack(t) * std::exp(-t / 0.015) * (std::sin(tau * 3000 * t) + 0.5 * std::sin(tau * 4500 * t));
    });
  if (name == "Pop")  // a falling drop
    return synthesize(0.12, [&](double t, double& phase) {
      // The frequency falls from 900 Hz at t = 0 to 300 Hz at t = 0.12 s. Adding it to the phase
      // sample by sample keeps the wave continuous as the pitch changes.
      phase += tau * (900.0 - 5000.0 * t) / kCueSampleRate;
      return attack(t) * std::exp(-t / 0.03) * std::sin(phase);
    });
  if (name == "Purr")  // a low pulsing hum
    return synthesize(0.4, [&](double t, double&) {
      // The smallest of a 50 ms fade-in and a 100 ms fade-out; at t = 0.35 s this is 0.05 / 0.1 =
      // 0.5.
      double fade = std::min({1.0, t / 0.05, (0.4 - t) / 0.1});
      // A 160 Hz tone whose amplitude swings between 0.2 and 1.0 at 25 Hz.
      return fade * (0.6 + 0.4 * std::sin(tau * 25 * t)) * std::sin(tau * 160 * t);
    });
  // An empty buffer makes sound_named() return null.
  return {};
}

namespace {

// The shared connection, made on demand and made again once it is lost.
class Player {
 public:
  explicit Player(PulseSoundsOptions options) : options_(std::move(options)) {}

  std::shared_ptr<PulseConnection> connection() {
    // Serializes checking and reopening across threads that play at the same time.
    std::lock_guard l(mu_);
    if (conn_) {
      // ready() needs the loop locked.
      PulseConnection::Lock lock(*conn_);
      if (conn_->ready()) return conn_;
    }
    // Sounds that already hold the lost connection keep it alive on their own.
    conn_.reset();
    auto conn = PulseConnection::open(options_.client_name, options_.timeout, "tov-sounds");
    if (conn) conn_ = *conn;
    // Null when opening failed; play() then returns false.
    return conn_;
  }

 private:
  PulseSoundsOptions options_;
  std::mutex mu_;
  std::shared_ptr<PulseConnection> conn_;
};

// One play: a playback stream fed from the samples; it keeps itself alive
// until the stream ends (drained, stopped, or the connection gone). Touched
// only with the loop locked.
struct Playback {
  pa_stream* stream = nullptr;
  std::shared_ptr<const std::vector<float>> samples;
  // Counts floats, not bytes.
  size_t written = 0;  // samples
  // This self-reference keeps the playback alive after play() returns; on_state drops it.
  std::shared_ptr<Playback> self;

  static void on_write(pa_stream* s, size_t bytes, void* userdata) {
    auto* p = static_cast<Playback*>(userdata);
    size_t left = (p->samples->size() - p->written) * sizeof(float);
    // Rounds down to whole floats: with 10 bytes requested and plenty left, 8 are written.
    size_t n = std::min(bytes, left) / sizeof(float) * sizeof(float);
    if (n > 0) {
      pa_stream_write(s, p->samples->data() + p->written, n, nullptr, 0, PA_SEEK_RELATIVE);
      p->written += n / sizeof(float);
    }
    // Once everything is written, further write requests are ignored. Draining and then
    // disconnecting moves the stream to TERMINATED, which on_state handles.
    if (p->written == p->samples->size()) {
      pa_stream_set_write_callback(s, nullptr, nullptr);
      if (pa_operation* op = pa_stream_drain(
              s, [](pa_stream* st, int, void*) { pa_stream_disconnect(st); }, nullptr))
        pa_operation_unref(op);
    }
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* p = static_cast<Playback*>(userdata);
    // Only FAILED or TERMINATED get past this line.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    p->stream = nullptr;
    // Nothing touches p after this line.
    p->self.reset();  // may delete p
  }
};

class PulseSound : public Sound {
 public:
  PulseSound(std::shared_ptr<Player> player, std::shared_ptr<const std::vector<float>> samples)
      : player_(std::move(player)), samples_(std::move(samples)) {}

  void set_volume(float volume) override { volume_ = std::clamp(volume, 0.0f, 1.0f); }

  void stop() override {
    // Nothing has been played yet.
    if (!conn_) return;
    PulseConnection::Lock lock(*conn_);
    // The weak pointer is empty once the playback has released itself, so an ended sound is not
    // touched.
    if (auto p = current_.lock(); p && p->stream && PA_STREAM_IS_GOOD(pa_stream_get_state(p->stream)))
      pa_stream_disconnect(p->stream);
  }

  bool play() override {
    auto conn = player_->connection();
    if (!conn) return false;
    // stop() locks the connection this playback uses, even after Player has opened a new one.
    conn_ = conn;
    PulseConnection::Lock lock(*conn);
    // Mono native-endian float at 48 kHz, matching the buffers cue_waveform() makes.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kCueSampleRate, 1};
    pa_stream* s = pa_stream_new(conn->context(), "Cue", &spec, nullptr);
    if (!s) return false;
    auto p = std::make_shared<Playback>();
    p->stream = s;
    p->samples = samples_;
    p->self = p;
    pa_stream_set_state_callback(s, &Playback::on_state, p.get());
    pa_stream_set_write_callback(s, &Playback::on_write, p.get());
    pa_cvolume volume;
    // Maps the linear volume 0..1 to a software volume for the single channel.
    pa_cvolume_set(&volume, 1, pa_sw_volume_from_linear(volume_));
    if (pa_stream_connect_playback(s, nullptr, nullptr, PA_STREAM_NOFLAGS, &volume, nullptr) < 0) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      return false;
    }
    // Only the latest playback is tracked; an earlier one keeps playing until it ends.
    current_ = p;
    return true;
  }

 private:
  std::shared_ptr<Player> player_;
  std::shared_ptr<const std::vector<float>> samples_;
  std::shared_ptr<PulseConnection> conn_;
  std::weak_ptr<Playback> current_;
  float volume_ = 1.0f;
};

class PulseSounds : public Sounds {
 public:
  // All sounds share one Player and so one connection.
  explicit PulseSounds(PulseSoundsOptions options) : player_(std::make_shared<Player>(std::move(options))) {}

  std::unique_ptr<Sound> sound_named(std::string_view name) override {
    // The samples are synthesized once per sound and shared by every play of it.
    auto samples = cue_waveform(name);
    if (samples.empty()) return nullptr;
    return std::make_unique<PulseSound>(player_, std::make_shared<const std::vector<float>>(std::move(samples)));
  }

 private:
  std::shared_ptr<Player> player_;
};

}  // namespace

std::unique_ptr<Sounds> make_pulse_sounds(PulseSoundsOptions options) {
  return std::make_unique<PulseSounds>(std::move(options));
}

}  // namespace tov::platform
