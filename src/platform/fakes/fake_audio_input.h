/*
 * All of the fake's state lives in one Shared block. The FakeAudioInput, every Device it hands out
 * and every Stream a device builds hold that block by shared pointer, so the test's view and the
 * code under test see the same state. Every method takes Shared's mutex, and each state change
 * goes through Shared::set, which wakes wait_for. A build stores the config and callbacks and
 * marks the stream Built, play and pause move it to Playing or Paused, and destroying it clears
 * the callbacks and marks it Dropped.
 */
#pragma once
// An in-process audio input for tests: a scripted default device whose stream
// the test drives by hand, from its own thread standing in for the audio thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/audio_input.h"

namespace tov::platform {

// Each fail_ flag makes the matching call return an error instead of its usual result. format is
// what input_format returns, stereo 32-bit float at 48000 Hz unless the test changes it.
struct FakeAudioScript {
  bool fail_device = false;
  bool fail_format = false;
  bool fail_buffer_range = false;
  bool fail_build = false;
  bool fail_play = false;
  bool fail_pause = false;
  AudioFormat format{.linear_pcm = true, .sample_type = SampleType::F32, .bits_per_channel = 32, .channels = 2,
                     .sample_rate = 48000.0};
};

class FakeAudioInput : public AudioInput {
 public:
  // The state is None until a stream is built and becomes Dropped once a built stream is
  // destroyed.
  enum class StreamState { None, Built, Playing, Paused, Dropped };

  explicit FakeAudioInput(FakeAudioScript script = {}) : shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
  }

  std::expected<std::unique_ptr<AudioInputDevice>, AudioInputError> default_input_device() override {
    std::lock_guard l(shared_->mu);
    if (shared_->script.fail_device) return std::unexpected(AudioInputError{"no default input device"});
    // Every device shares this object's Shared block, so the streams it builds can be watched
    // through state, config and wait_for.
    return std::make_unique<Device>(shared_);
  }

  // The stream as the last build left it.
  StreamState state() const {
    std::lock_guard l(shared_->mu);
    return shared_->state;
  }
  std::optional<AudioStreamConfig> config() const {
    std::lock_guard l(shared_->mu);
    return shared_->config;
  }
  // Waits for the stream to reach `want`; false when the wait ran out.
  bool wait_for(StreamState want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock l(shared_->mu);
    // The predicate is checked again on each notification from set() and on spurious wakeups. A
    // stream already at want returns true at once.
    return shared_->cv.wait_for(l, timeout, [&] { return shared_->state == want; });
  }

  // Delivers one device buffer as the audio thread would; false when no
  // stream is playing.
  bool deliver_f32(std::span<const float> buffer) {
    std::lock_guard l(shared_->mu);
    // Both checks matter: a stream built for I16 has its f32 callback cleared, so deliver_f32
    // returns false for it even while it is Playing.
    if (shared_->state != StreamState::Playing || !shared_->callbacks.f32) return false;
    // The callback runs with the mutex held, so it cannot overlap the Stream destructor, which
    // takes the same lock before clearing the callbacks.
    shared_->callbacks.f32(buffer);
    return true;
  }
  bool deliver_i16(std::span<const int16_t> buffer) {
    std::lock_guard l(shared_->mu);
    if (shared_->state != StreamState::Playing || !shared_->callbacks.i16) return false;
    shared_->callbacks.i16(buffer);
    return true;
  }
  // Reports a stream error through the stream's error callback.
  bool raise_error(const std::string& message) {
    std::lock_guard l(shared_->mu);
    // Built and Paused streams can still report errors; only a missing stream or a destroyed one
    // refuses.
    if (shared_->state == StreamState::None || shared_->state == StreamState::Dropped) return false;
    shared_->callbacks.error(AudioInputError{message});
    return true;
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    FakeAudioScript script;
    StreamState state = StreamState::None;
    std::optional<AudioStreamConfig> config;
    AudioInputCallbacks callbacks;
    // Every state change goes through here so that threads blocked in wait_for are woken.
    void set(StreamState s) {
      state = s;
      cv.notify_all();
    }
  };

  class Stream : public AudioInputStream {
   public:
    explicit Stream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~Stream() override {
      std::lock_guard l(s_->mu);
      // The callbacks are cleared under the lock, so any deliver_* call that starts after this
      // finds nothing to run and returns false.
      s_->callbacks = {};
      s_->set(StreamState::Dropped);
    }
    std::expected<void, AudioInputError> play() override {
      std::lock_guard l(s_->mu);
      if (s_->script.fail_play) return std::unexpected(AudioInputError{"play failed"});
      s_->set(StreamState::Playing);
      return {};
    }
    std::expected<void, AudioInputError> pause() override {
      std::lock_guard l(s_->mu);
      if (s_->script.fail_pause) return std::unexpected(AudioInputError{"pause failed"});
      s_->set(StreamState::Paused);
      return {};
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Device : public AudioInputDevice {
   public:
    explicit Device(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::expected<AudioFormat, AudioInputError> input_format() override {
      std::lock_guard l(s_->mu);
      if (s_->script.fail_format) return std::unexpected(AudioInputError{"no stream format"});
      return s_->script.format;
    }
    std::expected<BufferSizeRange, AudioInputError> buffer_size_range() override {
      std::lock_guard l(s_->mu);
      if (s_->script.fail_buffer_range) return std::unexpected(AudioInputError{"no buffer size range"});
      // The range is fixed at 64 to 4096 frames whatever the format.
      return BufferSizeRange{64.0, 4096.0};
    }
    std::expected<std::unique_ptr<AudioInputStream>, AudioInputError> build_input_stream(
        const AudioStreamConfig& config, SampleType type, AudioInputCallbacks callbacks) override {
      std::lock_guard l(s_->mu);
      if (s_->script.fail_build) return std::unexpected(AudioInputError{"build failed"});
      // The requested config is kept as given, so tests can read back exactly what the code under
      // test asked for.
      s_->config = config;
      // Only the callback matching type is kept, which matches the interface's rule that only the
      // callback of the stream's sample type is used.
      if (type != SampleType::F32) callbacks.f32 = nullptr;
      if (type != SampleType::I16) callbacks.i16 = nullptr;
      s_->callbacks = std::move(callbacks);
      s_->set(StreamState::Built);
      return std::make_unique<Stream>(s_);
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace tov::platform
