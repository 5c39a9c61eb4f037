#pragma once
// A microphone thread started the way the runtime starts it, with the
// runtime's ends of its channels kept by the test.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "voice/speech/audio_tympan.h"

namespace tov::voice::testing {

struct MicrophoneRun {
  explicit MicrophoneRun(platform::AudioInput& audio,
                         std::function<MicrophoneAuthorization()> authorization = microphone_authorization) {
    auto [ctx, crx] = bounded_channel<MicrophoneCommand>(1);
    auto [stx, srx] = bounded_channel<MicrophoneStatus>(1);
    auto [btx, brx] = sample_channel();
    commands = std::move(ctx);
    status = std::move(srx);
    samples = std::move(brx);
    thread = std::thread(run_microphone_thread, std::move(crx), std::move(stx),
                         make_sample_sink(std::move(btx), overflow), std::ref(audio), std::move(authorization));
  }
  ~MicrophoneRun() {
    commands.reset();
    if (thread.joinable()) thread.join();
  }
  // Sends the stop command and waits for the thread's end.
  bool stop() {
    bool sent = !commands.try_send(MicrophoneCommand{});
    thread.join();
    return sent;
  }
  std::optional<MicrophoneStatus> next_status() {
    auto s = status.recv_timeout(std::chrono::seconds(20));
    if (!s) return std::nullopt;
    return *s;
  }
  // Takes batches until `count` samples have come; false when 30 s pass first.
  bool collect(std::vector<int16_t>& out, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < count) {
      auto b = samples.recv_until(end);
      if (!b) return false;
      out.insert(out.end(), b->begin(), b->end());
    }
    return true;
  }

  Sender<MicrophoneCommand> commands;
  Receiver<MicrophoneStatus> status;
  Receiver<SampleBatch> samples;
  std::shared_ptr<std::atomic<bool>> overflow = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

}  // namespace tov::voice::testing
