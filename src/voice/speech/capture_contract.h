#pragma once
// What the microphone side of a capture shares with the Voice runtime: the
// sample batches and their bounded channel, the capture state byte and the
// microphone's failure status.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace tov::voice {

// Converted microphone samples: mono, 16 kHz, signed 16-bit.
using SampleBatch = std::vector<int16_t>;

// Batches waiting between the audio thread and the capture worker.
inline constexpr size_t kSampleChannelCapacity = 64;

std::pair<Sender<SampleBatch>, Receiver<SampleBatch>> sample_channel();

// Receives one converted batch on the audio thread; the batch is lent for the
// call only, and the sink must return at once.
using SampleSink = std::function<void(std::span<const int16_t>)>;

// Copies the batch and offers it without waiting; a full channel or a gone
// receiver drops the copy and raises `overflow`.
void forward_microphone_samples(Sender<SampleBatch>& samples, std::atomic<bool>& overflow,
                                std::span<const int16_t> batch);

// The sink handed to the microphone thread: forward_microphone_samples over
// its own sending end and the capture's shared overflow flag.
SampleSink make_sample_sink(Sender<SampleBatch> samples, std::shared_ptr<std::atomic<bool>> overflow);

// Why the microphone could not be used; every value received is a failure.
enum class MicrophoneStatus : uint8_t {
  PermissionDenied = 0,
  DeviceUnavailable = 1,  // no device, unusable format, or a stream error while running
  StreamFailed = 2,       // the stream could not be built or started
  Running = 4,            // never sent
};

enum class CaptureState : uint8_t {
  NoRequest = 0,
  CancelRequested = 2,
  InterruptRequested = 3,
};

// The byte shared by the runtime and the capture worker. A request is taken
// only from NoRequest, so the first one stays.
class SharedCaptureState {
 public:
  CaptureState load() const { return static_cast<CaptureState>(value_.load(std::memory_order_acquire)); }
  // True when this call set the state.
  bool request(CaptureState reason) {
    uint8_t expected = static_cast<uint8_t>(CaptureState::NoRequest);
    return value_.compare_exchange_strong(expected, static_cast<uint8_t>(reason), std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint8_t> value_{static_cast<uint8_t>(CaptureState::NoRequest)};
};

}  // namespace tov::voice
