#pragma once
// The dictation cue sounds: the session's start and stop sounds, and playing
// the table's sounds. The session sounds and
// the last played sound are per thread; everything runs on the main thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sounds.h"
#include "voice/pages/sound_choices.h"

namespace tov::voice {

// Cue kinds: 0 start, 1 tick, 2 and above stop.
enum CueKind : uint8_t { kCueStart = 0, kCueTick = 1, kCueStop = 2 };

inline constexpr float kCueVolume = 0.65f;  // start and stop cues, previews
inline constexpr float kTickVolume = 0.16f;

// Both ids must be in the table; otherwise the previous pair stays
// (glass and purr until first set).
void remember_session_sounds(std::string_view start_id, std::string_view stop_id);
// The session's start and stop sound ids.
std::pair<std::string_view, std::string_view> session_sounds();

enum class SoundOutcome : uint8_t { Played, NotInTable, CouldNotOpen, CouldNotPlay };
// play_sound without the messages.
SoundOutcome play_sound_outcome(const std::shared_ptr<platform::Sounds>& sounds, std::string_view id, float volume);

// Plays the sound `id` at `volume` (restarting it when it still sounds)
// without waiting for it to end, or answers "Choose a dictation sound.",
// "This sound could not be opened." or "This sound could not be played.
// Check your audio output.". A missing sound service cannot open anything.
std::expected<void, std::string> play_sound(const std::shared_ptr<platform::Sounds>& sounds, std::string_view id, float volume);

// Plays a cue: the tick at its own volume whatever the settings say, the
// session's start or stop sound otherwise. Failures are silent.
void play_cue_sound(const std::shared_ptr<platform::Sounds>& sounds, uint8_t kind);

// "tovalmere.voice.sound.preview": the sound at the cue volume; null or the message.
std::expected<std::nullptr_t, std::string> preview_sound(const std::shared_ptr<platform::Sounds>& sounds, std::string_view id);

}  // namespace tov::voice
