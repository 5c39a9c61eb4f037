#pragma once
// The sound layer on the PulseAudio client API: the four cue sounds are made
// in code and played as short playback streams on one shared connection, so
// that a play returns at once and never waits for the sound to end.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sounds.h"

namespace tov::platform {

struct PulseSoundsOptions {
  std::string client_name = "Tovalmere";
  // Bound on connecting to the server (done on the first play, and again
  // after the server was lost).
  std::chrono::milliseconds timeout{2000};
};

std::unique_ptr<Sounds> make_pulse_sounds(PulseSoundsOptions options = {});

inline constexpr unsigned kCueSampleRate = 48000;
// The mono float samples of a cue sound at full volume; empty for an unknown name.
std::vector<float> cue_waveform(std::string_view name);

}  // namespace tov::platform
