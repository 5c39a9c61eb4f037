#pragma once
// The audio input layer on the PulseAudio client API (PipeWire serves it too):
// the server's default source, its sample format, and a record stream whose read
// callback runs on the client's own audio thread.
#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_input.h"

namespace tov::platform {

struct PulseAudioOptions {
  std::string client_name = "Tovalmere";
  // Bound on every wait for the server (connect, queries, stream changes).
  std::chrono::milliseconds timeout{5000};
};

// Connects on each default_input_device(); the device and its stream share
// that connection. The server is never spawned.
std::unique_ptr<AudioInput> make_pulse_audio_input(PulseAudioOptions options = {});

}  // namespace tov::platform
