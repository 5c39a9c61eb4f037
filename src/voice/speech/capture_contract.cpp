/*
 * Builds the bounded sample channel and the audio-thread sink that copies each converted batch
 * into it without waiting, touching the capture's shared overflow flag.
 */
#include "voice/speech/capture_contract.h"

namespace tov::voice {

std::pair<Sender<SampleBatch>, Receiver<SampleBatch>> sample_channel() {
  return bounded_channel<SampleBatch>(kSampleChannelCapacity);
}

void forward_microphone_samples(Sender<SampleBatch>& samples, std::atomic<bool>& overflow,
                                std::span<const int16_t> batch) {
  if (samples.try_send(SampleBatch(batch.begin(), batch.end()))) overflow.store(true, std::memory_order_release);
}

SampleSink make_sample_sink(Sender<SampleBatch> samples, std::shared_ptr<std::atomic<bool>> overflow) {
  // The lambda is mutable because sending goes through the captured sender by reference.
  return [samples = std::move(samples), overflow = std::move(overflow)](std::span<const int16_t> batch) mutable {
    forward_microphone_samples(samples, *overflow, batch);
  };
}

}  // namespace tov::voice
