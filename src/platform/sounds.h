#pragma once
// The sound layer: short named system sounds played at a volume.
#include <memory>
#include <string_view>

namespace tov::platform {

class Sound {
 public:
  virtual ~Sound() = default;
  // A fraction of full scale, 0 to 1, for the next play.
  virtual void set_volume(float volume) = 0;
  // Stops a play of this sound that still sounds; nothing when none does.
  virtual void stop() = 0;
  // Starts playing without waiting for the end; false when it cannot be
  // played (no audio output).
  virtual bool play() = 0;
};

class Sounds {
 public:
  virtual ~Sounds() = default;
  // The system sound of that name ("Glass", "Tink", "Pop", "Purr"), or null.
  virtual std::unique_ptr<Sound> sound_named(std::string_view name) = 0;
};

}  // namespace tov::platform
