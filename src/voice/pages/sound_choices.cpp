/*
 * Holds the fixed table of four dictation sounds and looks rows up by their exact id.
 */
#include "voice/pages/sound_choices.h"

#include <array>

namespace tov::voice {
namespace {

constexpr std::array<SoundChoice, 4> kSounds = {{
    {"glass", "Glass chime", "Glass"},
    {"tink", "Soft tick", "Tink"},
    {"pop", "Water drop", "Pop"},
    {"purr", "Gentle pulse", "Purr"},
}};

}  // namespace

std::span<const SoundChoice> sound_choices() { return kSounds; }

// Linear scan that answers the first row whose id matches byte for byte.
std::optional<SoundChoice> find_sound(std::string_view id) {
  for (const auto& s : kSounds)
    if (s.id == id) return s;
  return std::nullopt;
}

}  // namespace tov::voice
