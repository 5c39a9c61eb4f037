#pragma once
// The live part's shortcut state: the working bindings and the key gesture
// in progress. Read and written by session event processing and shortcut
// capture; a session reset leaves it alone. Main thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "voice/pages/shortcut_binding.h"

namespace tov::voice {

struct ShortcutState {
  ShortcutBinding push_to_talk;
  ShortcutBinding toggle_dictation;
  uint32_t key_state = 0;                 // 0: no gesture in progress
  std::optional<std::string> held_chord;  // the push-to-talk chord whose key is down
  bool capture_in_progress = false;       // a shortcut capture is running
  bool toggle_latch = false;              // the toggle chord started a session its next press stops
  bool chord_down = false;
};

// Key state 0, every flag clear, no held chord.
inline void reset_shortcut_gesture(ShortcutState& s) {
  s.key_state = 0;
  s.held_chord.reset();
  s.capture_in_progress = false;
  s.toggle_latch = false;
  s.chord_down = false;
}

}  // namespace tov::voice
