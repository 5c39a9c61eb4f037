#pragma once
// The microphone: the thread that opens the default input device's stream,
// and the resampler that turns each device buffer into 16 kHz mono signed
// 16-bit samples on the audio thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "base/channel.h"
#include "platform/audio_input.h"
#include "voice/speech/capture_contract.h"

namespace tov::voice {

enum class MicrophoneAuthorization : uint8_t { Granted = 0, Denied = 1, Undetermined = 2 };

// Linux puts no system gate in front of the microphone.
MicrophoneAuthorization microphone_authorization();

// A device's 16-bit sample as a float: s / 32767 (-32768 gives slightly below -1).
float i16_sample_to_f32(int16_t sample);

inline constexpr double kOutputRate = 16000.0;

struct ResamplerState {
  bool have_prev = false;
  float prev = 0.0f;
  double rate = 1.0;       // device rate in Hz, at least 1
  uint64_t channels = 1;   // at least 1
  uint64_t frame_index = 0;  // next input frame; saturates
  double position = 0.0;   // input-frame position of the next output sample
};

// One stream's conversion state. The data callbacks lock it for a whole
// buffer, sink call included.
class MicrophoneResampler {
 public:
  MicrophoneResampler(double rate, uint64_t channels, SampleSink sink);
  MicrophoneResampler(ResamplerState state, SampleSink sink);

  void render_f32_input(std::span<const float> samples);
  void render_i16_input(std::span<const int16_t> samples);

  ResamplerState state() const;

 private:
  template <class T, class Convert>
  void render(std::span<const T> samples, Convert convert);

  mutable std::mutex mu_;
  ResamplerState s_;
  SampleSink sink_;
};

// Stop request to the microphone thread; dropping the sending end stops it too.
struct MicrophoneCommand {};

// Sends DeviceUnavailable for a stream error and discards the error.
void send_stream_error(Sender<MicrophoneStatus>& errors, const platform::AudioInputError& error);

// Takes at most one stream error without waiting and passes it on as the
// status. A full status channel already holds a failure the runtime has not
// read, so the new one is dropped instead of waiting.
void forward_stream_error(Receiver<MicrophoneStatus>& errors, Sender<MicrophoneStatus>& status);

// The thread body: opens the default input device's stream and keeps it
// running until a command arrives or the command sender is gone. It sends a
// status only on failure (at start, or for each stream error while running)
// and never waits on a full status channel. The sink is dropped when it ends.
void run_microphone_thread(Receiver<MicrophoneCommand> commands, Sender<MicrophoneStatus> status, SampleSink sink,
                           platform::AudioInput& audio,
                           std::function<MicrophoneAuthorization()> authorization =
                               static_cast<MicrophoneAuthorization (*)()>(microphone_authorization));

}  // namespace tov::voice
