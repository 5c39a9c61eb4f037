#pragma once
// Recognising our own posted keystrokes in the key tap.
//
// Raw XInput2 events carry nothing like a per-event user-data marker, and our
// XTest events arrive from the same "XTEST" slave device as those of any other
// XTest client (xdotool, on-screen keyboards). So the poster notes each key
// transition here just before posting it, and the tap, for every event from an
// XTEST device, consumes the oldest matching note (same key code, same
// direction) that has not expired. Notes expire after a short while so that a
// keystroke the server dropped never swallows a later one. A matching
// transition from another XTest client inside that window is taken as ours;
// events from real keyboards are never matched.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace tov::platform {

class OwnKeyLedger {
 public:
  explicit OwnKeyLedger(std::function<uint64_t()> now_ms, uint64_t expiry_ms = 5000);
  void note_posted(uint32_t x_keycode, bool press);
  // True (and the note consumed) when this transition is one we posted.
  bool take_own(uint32_t x_keycode, bool press);

 private:
  struct Note {
    uint32_t keycode;
    bool press;
    uint64_t expires_at;
  };
  std::mutex mu_;
  std::function<uint64_t()> now_ms_;
  uint64_t expiry_ms_;
  std::deque<Note> notes_;
};

}  // namespace tov::platform
