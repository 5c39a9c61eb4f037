#pragma once
// The dictation sounds the settings page may name: a fixed table of four
// named system sounds.
#include <optional>
#include <span>
#include <string_view>

namespace tov::voice {

struct SoundChoice {
  std::string_view id;           // what settings store and requests name
  std::string_view label;        // shown by the settings page
  std::string_view system_name;  // the named system sound to play
};

// glass, tink, pop, purr, in this order.
std::span<const SoundChoice> sound_choices();

// The row whose id is exactly `id` (letter case counts), or nothing.
std::optional<SoundChoice> find_sound(std::string_view id);

}  // namespace tov::voice
