#pragma once
// The keyboard listener's tap: a listen-only view of every key press and
// release in the session, delivered on the tap's own thread. Key codes and
// modifier flags use the identities the shortcut logic names keys by.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tov::platform {

enum class KeyEventType : uint32_t {
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,  // a modifier key went down or up; flags hold the new state
  // The tap's thread ended by itself (its display went away): the tap's last
  // event, and it hears nothing more. A tap that is destroyed does not say it.
  TapEnded = 0xFFFFFFFD,
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// Modifier flag bits.
inline constexpr uint64_t kKeyFlagShift = 0x20000;
inline constexpr uint64_t kKeyFlagControl = 0x40000;
inline constexpr uint64_t kKeyFlagAlt = 0x80000;      // Alt / Option
inline constexpr uint64_t kKeyFlagCommand = 0x100000;  // Super, named "Mod"
inline constexpr uint64_t kKeyFlagFn = 0x800000;
inline constexpr uint64_t kKeyFlagModifierMask = 0x1E0000;

// Key codes: the letter, digit and function keys keep the codes of the
// shortcut table (A 0, S 1, ..., F12 111, period 47, Escape 53, fn 63).
// A key without a code in that table reports kKeyCodeUnnamed.
inline constexpr uint16_t kKeyCodeEscape = 53;
inline constexpr uint16_t kKeyCodeFn = 63;
inline constexpr uint16_t kKeyCodeV = 9;
inline constexpr uint16_t kKeyCodeUnnamed = 0xFFFF;

struct KeyTapEvent {
  KeyEventType type = KeyEventType::KeyDown;
  uint64_t flags = 0;  // modifier state after this event
  uint16_t key_code = kKeyCodeUnnamed;
  bool autorepeat = false;
  // Posted by this process's own key poster; the listener ignores these.
  bool own_event = false;
};

// A chord to take from other applications: a key of the shortcut table and
// the modifier flags held with it (exactly these, no others).
struct TakenChord {
  uint16_t key_code = kKeyCodeUnnamed;
  uint64_t flags = 0;
  auto operator<=>(const TakenChord&) const = default;
};

struct KeyTapError {
  std::string message;
};

// A running tap. Destroying it stops the tap thread and waits for it; the
// callback never runs once the destructor has returned.
class KeyTapHandle {
 public:
  virtual ~KeyTapHandle() = default;
  virtual bool is_enabled() = 0;
  // Asks for the tap to be enabled again; answers whether it now is.
  virtual bool enable() = 0;
  // Takes these chords from the focused application, in place of the ones
  // taken before: their presses still reach the tap, and no longer the
  // application. Answers the chords that could not be taken (another program
  // holds one, or the keyboard cannot make it); the tap still hears those.
  virtual std::vector<TakenChord> take_chords(const std::vector<TakenChord>& chords) { return chords; }
};

class KeyTap {
 public:
  virtual ~KeyTap() = default;
  // Whether listening to the keyboard can work at all (no prompt).
  virtual bool preflight_listen_access() = 0;
  // Installs the tap and starts its thread (named `thread_name`). Returns once
  // the tap is listening, or with the reason it could not be installed. The
  // callback runs on the tap thread for every event, in order, and must not block.
  virtual std::expected<std::unique_ptr<KeyTapHandle>, KeyTapError> create(
      std::string thread_name, std::function<void(const KeyTapEvent&)> callback) = 0;
};

}  // namespace tov::platform
