#pragma once
// The audio input layer: the default input device, its format, and an input
// stream whose data and error callbacks run on the audio system's own thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tov::platform {

enum class SampleType : uint8_t { F32, I16, Other };

// What the device delivers. Only linear PCM in 32-bit float or signed 16-bit
// (native byte order) can be taken by the microphone.
struct AudioFormat {
  bool linear_pcm = true;
  SampleType sample_type = SampleType::Other;
  uint32_t bits_per_channel = 0;
  uint32_t channels = 0;
  double sample_rate = 0.0;
};

// Frames per device buffer the device allows.
struct BufferSizeRange {
  double minimum = 0.0;
  double maximum = 0.0;
};

// The stream to open: the device's channel count and its rate in whole Hz; the
// buffer size is the layer's default.
struct AudioStreamConfig {
  uint32_t channels = 1;
  uint32_t sample_rate = 0;
};

struct AudioInputError {
  std::string message;
};

// Called on the audio thread with one device buffer of interleaved samples;
// the span is valid for the call only. Only the callback of the stream's
// sample type is used. `error` reports a failure of the running stream (the
// device went away, the sound server was lost); it may be called more than once.
struct AudioInputCallbacks {
  std::function<void(std::span<const float>)> f32;
  std::function<void(std::span<const int16_t>)> i16;
  std::function<void(const AudioInputError&)> error;
};

// A built stream, not yet running. Destroying it stops it; no callback runs
// once the destructor has returned.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual std::expected<void, AudioInputError> play() = 0;
  virtual std::expected<void, AudioInputError> pause() = 0;
};

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual std::expected<AudioFormat, AudioInputError> input_format() = 0;
  virtual std::expected<BufferSizeRange, AudioInputError> buffer_size_range() = 0;
  virtual std::expected<std::unique_ptr<AudioInputStream>, AudioInputError> build_input_stream(
      const AudioStreamConfig& config, SampleType type, AudioInputCallbacks callbacks) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Fails when the system has no default input device (or cannot be reached).
  virtual std::expected<std::unique_ptr<AudioInputDevice>, AudioInputError> default_input_device() = 0;
};

}  // namespace tov::platform
