/*
 * Keeps a per-thread pair of session start and stop sound ids and a cache of opened system sounds,
 * and plays sounds from the sound table through a platform sound service. play_sound_outcome looks
 * the id up in the table. It reuses the cached object for that row's system name or opens one,
 * then stops and replays it. play_sound turns each outcome into a user message, and both
 * play_cue_sound and preview_sound go through it. The cache belongs to one service instance, and
 * handing in a different one empties it first.
 */
#include "voice/runtime/sounds.h"

#include <map>
#include <memory>

namespace tov::voice {
namespace {

// Until remember_session_sounds succeeds, the ids come from the first and fourth rows of the sound
// table.
struct SoundState {
  std::string_view start_id = sound_choices()[0].id;
  std::string_view stop_id = sound_choices()[3].id;
  // Each named sound once, as the system hands out one object per name, so
  // that a play restarts the same sound when it still sounds.
  std::weak_ptr<platform::Sounds> source;
  std::map<std::string_view, std::unique_ptr<platform::Sound>> named;
};

// Because the state is thread_local, each thread gets its own ids and its own cache.
SoundState& sound_state() {
  thread_local SoundState state;
  return state;
}

}  // namespace

void remember_session_sounds(std::string_view start_id, std::string_view stop_id) {
  auto start = find_sound(start_id);
  auto stop = find_sound(stop_id);
  if (!start || !stop) return;
  // The table's own ids: the caller's text may not outlive the call.
  sound_state().start_id = start->id;
  sound_state().stop_id = stop->id;
}

std::pair<std::string_view, std::string_view> session_sounds() {
  return {sound_state().start_id, sound_state().stop_id};
}

SoundOutcome play_sound_outcome(const std::shared_ptr<platform::Sounds>& sounds, std::string_view id, float volume) {
  auto row = find_sound(id);
  if (!row) return SoundOutcome::NotInTable;
  if (!sounds) return SoundOutcome::CouldNotOpen;
  auto& state = sound_state();
  // A different or destroyed service makes every cached object stale, because they were opened
  // from the old one.
  if (state.source.expired() || state.source.lock() != sounds) {
    state.named.clear();
    state.source = sounds;
  }
  // On first use operator[] inserts an empty slot. A failed open leaves the slot empty, so the
  // next play tries to open it again.
  auto& sound = state.named[row->system_name];
  if (!sound) sound = sounds->sound_named(row->system_name);
  if (!sound) return SoundOutcome::CouldNotOpen;
  sound->set_volume(volume);
  // Stopping first means that a play of an object that is still sounding starts it over.
  sound->stop();
  return sound->play() ? SoundOutcome::Played : SoundOutcome::CouldNotPlay;
}

std::expected<void, std::string> play_sound(const std::shared_ptr<platform::Sounds>& sounds, std::string_view id,
                                            float volume) {
  switch (play_sound_outcome(sounds, id, volume)) {
    case SoundOutcome::Played:
      return {};
    case SoundOutcome::NotInTable:
      return std::unexpected(std::string("Choose a dictation sound."));
    case SoundOutcome::CouldNotOpen:
      return std::unexpected(std::string("This sound could not be opened."));
    case SoundOutcome::CouldNotPlay:
      break;
  }
  return std::unexpected(std::string("This sound could not be played. Check your audio output."));
}

void play_cue_sound(const std::shared_ptr<platform::Sounds>& sounds, uint8_t kind) {
  auto& s = sound_state();
  // The tick always uses the fixed tink id. Any kind other than tick or start takes the stop
  // sound, so a kind of 5 also plays the stop sound.
  std::string_view id = kind == kCueTick ? std::string_view("tink") : kind == kCueStart ? s.start_id : s.stop_id;
  (void)play_sound(sounds, id, kind == kCueTick ? kTickVolume : kCueVolume);
}

std::expected<std::nullptr_t, std::string> preview_sound(const std::shared_ptr<platform::Sounds>& sounds, std::string_view id) {
  if (auto r = play_sound(sounds, id, kCueVolume); !r) return std::unexpected(std::move(r.error()));
  return nullptr;
}

}  // namespace tov::voice
