#pragma once
// The dictation shortcut's vocabulary: the two actions, chords and their
// canonical text, the shipped bindings, and the check that refuses a chord
// something else already answers. Pure functions over constant tables.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tov::voice {

enum class ShortcutAction : uint8_t { PushToTalk, ToggleDictation };

// "push-to-talk" / "toggle-dictation".
std::string_view shortcut_action_word(ShortcutAction action);
// "Push to talk" / "Toggle dictation".
std::string_view shortcut_action_label(ShortcutAction action);
std::optional<ShortcutAction> parse_shortcut_action(std::string_view word);
ShortcutAction other_shortcut_action(ShortcutAction action);

// In this order, which is also their order inside a set.
enum class ShortcutModifier : uint8_t { Mod, Shift, Alt, Control };
inline constexpr std::array<ShortcutModifier, 4> kShortcutModifiers = {
    ShortcutModifier::Mod, ShortcutModifier::Shift, ShortcutModifier::Alt, ShortcutModifier::Control};
std::string_view shortcut_modifier_word(ShortcutModifier modifier);

struct ShortcutChord {
  uint8_t modifiers = 0;  // bit (1 << ShortcutModifier)
  std::string key;        // ASCII letters and digits, letters upper case

  bool has(ShortcutModifier m) const { return modifiers & (1u << static_cast<unsigned>(m)); }
  void add(ShortcutModifier m) { modifiers |= static_cast<uint8_t>(1u << static_cast<unsigned>(m)); }
  bool operator==(const ShortcutChord&) const = default;
};

// A chord text that does not parse; each reader answers with its own words.
struct ChordError {
  bool operator==(const ChordError&) const = default;
};

// One action's binding: a chord, or disabled (no chord).
struct ShortcutBinding {
  std::optional<ShortcutChord> chord;

  static ShortcutBinding disabled() { return {}; }
  static ShortcutBinding of(ShortcutChord c) { return ShortcutBinding{std::move(c)}; }
  bool is_disabled() const { return !chord.has_value(); }
  bool operator==(const ShortcutBinding&) const = default;
};

ShortcutBinding clone_shortcut_binding(const ShortcutBinding& binding);

std::expected<ShortcutChord, ChordError> parse_chord(std::string_view text);
// Modifiers in the order Mod, Shift, Alt, Control, then the key, joined by "+".
std::string chord_text(const ShortcutChord& chord);

// "Mod+Shift+K" for push-to-talk, "Mod+Alt+K" for toggle-dictation.
ShortcutBinding shipped_chord(ShortcutAction action);
// Push-to-talk first, then toggle-dictation.
std::pair<ShortcutBinding, ShortcutBinding> shipped_voice_shortcuts();
// Every binding read from settings passes through here; the shipped bindings
// are chords, so the binding comes back unchanged.
ShortcutBinding normalize_shortcut_binding(ShortcutAction action, const ShortcutBinding& binding);

// The old texts that stand for an action's shipped chord when read back:
// "Hold Fn" (push-to-talk), "Press Fn twice" (toggle-dictation).
std::string_view legacy_shipped_chord_text(ShortcutAction action);

struct ShortcutConflict {
  enum class Kind : uint8_t { OtherAction, Label, Invalid };
  Kind kind = Kind::Invalid;
  ShortcutAction action = ShortcutAction::PushToTalk;  // OtherAction: whose binding it already is
  std::string label;                                  // Label: what already uses the chord
  bool operator==(const ShortcutConflict&) const = default;
};

// "voice-action", "reserved" or "invalid".
std::string_view shortcut_conflict_reason(const ShortcutConflict& conflict);

struct ReservedChord {
  std::string_view chord;
  std::string_view label;
};
std::span<const ReservedChord> reserved_system_chords();

// The pages' shortcut texts searched for chord entries: the standing
// keyboard bindings, then the workspace command list.
std::span<const std::string_view> page_shortcut_texts();

inline constexpr std::string_view kPageShortcutLabel = "Another Tovalmere shortcut";

std::optional<ShortcutConflict> find_shortcut_conflict(ShortcutAction action, const ShortcutBinding& candidate,
                                                       const ShortcutBinding& other);
// The same check against other page texts (tests).
std::optional<ShortcutConflict> find_shortcut_conflict(ShortcutAction action, const ShortcutBinding& candidate,
                                                       const ShortcutBinding& other,
                                                       std::span<const std::string_view> page_texts);

std::string shortcut_refusal_message(const ShortcutConflict& conflict);

}  // namespace tov::voice
