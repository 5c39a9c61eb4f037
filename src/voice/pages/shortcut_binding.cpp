/*
 * Parses and prints the chords bound to the two voice actions, and decides whether a candidate
 * chord may be bound. A chord text is split on "+". Every part but the last must be a distinct
 * modifier word, and the last is an ASCII letters-and-digits key stored upper-case; chord_text
 * prints the canonical form back. find_shortcut_conflict tries, in order, the other action's
 * binding, the reserved system chords and the chord entries written in the page texts.
 * shortcut_refusal_message turns the first conflict found into the sentence shown to the user. All
 * tables are constants, so nothing here keeps state; the one side effect is the abort when a
 * shipped chord fails to parse.
 */
#include "voice/pages/shortcut_binding.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/format.h"

namespace tov::voice {
namespace {

// These are compared with chord_text output ignoring letter case, because chord_text upper-cases
// every key: "Mod+Space" here matches a parsed chord printed as "Mod+SPACE". An entry must list
// its modifiers in chord_text's order (Mod, Shift, Alt, Control), or it can never match.
constexpr std::array<ReservedChord, 9> kReserved = {{
    {"Mod+Space", "Spotlight"},
    {"Mod+Tab", "App switcher"},
    {"Mod+Shift+3", "Screenshot"},
    {"Mod+Shift+4", "Screenshot selection"},
    {"Mod+Shift+5", "Screenshot and recording"},
    {"Mod+Control+Space", "Character Viewer"},
    {"Mod+Control+Q", "Lock Screen"},
    {"Mod+Alt+Esc", "Force Quit"},
    {"Mod+Shift+Q", "Log out"},
}};

// Stand-ins for the two page modules that declare chords. Only the entries
// matter to the search; everything else is searched too, as in the real texts.
constexpr std::string_view kStandingBindings = R"js(// Keyboard bindings the pages answer outside the command registry.
export const standingKeyBindings = [
  { id: 'format.bold', chord: 'Mod+B', scope: 'editor' },
  { id: 'clipboard.copy', chord: 'Mod+C', scope: 'global' },
  { id: 'format.code', chord: 'Mod+E', scope: 'editor' },
  { id: 'format.italic', chord: 'Mod+I', scope: 'editor' },
  { id: 'link.insert', chord: 'Mod+K', scope: 'editor' },
  { id: 'clipboard.paste', chord: 'Mod+V', scope: 'global' },
  { id: 'clipboard.cut', chord: 'Mod+X', scope: 'global' },
  { id: 'format.strike', chord: 'Mod+Shift+S', scope: 'editor' },
  { id: 'format.underline', chord: 'Mod+Shift+U', scope: 'editor' },
  { id: 'block.submit', chord: 'Mod+Enter', scope: 'editor' },
  { id: 'block.moveUp', chord: 'Mod+ArrowUp', scope: 'editor' },
  { id: 'block.softBreak', chord: 'Shift+Enter', scope: 'editor' },
  { id: 'overlay.close', chord: 'Escape', scope: 'global' },
  { id: 'comment.toggle', chord: 'Mod+/', scope: 'editor' },
  { id: 'block.outdent', chord: 'Mod+[', scope: 'editor' },
];
)js";

// find_shortcut_conflict searches this as plain text, so only the exact form chord: 'TEXT' or
// chord: "TEXT" counts, wherever it appears in the text.
constexpr std::string_view kWorkspaceCommands = R"js(// Workspace commands and their chords.
export const workspaceCommands = [
  { id: 'view.resetZoom', title: 'Reset zoom', chord: 'Mod+0' },
  { id: 'palette.open', title: 'Open command palette', chord: 'Mod+K' },
  { id: 'page.new', title: 'New page', chord: 'Mod+N' },
  { id: 'graph.open', title: 'Open graph', chord: 'Mod+Shift+G' },
  { id: 'space.new', title: 'New space', chord: 'Mod+Shift+N' },
  { id: 'history.open', title: 'Open history', chord: 'Mod+Shift+Y' },
  { id: 'settings.open', title: 'Open settings', chord: 'Mod+,' },
  { id: 'page.openInSplit', title: 'Open in split', chord: 'Mod+Shift+Enter' },
];
)js";

// Searched in this order; the three-argument find_shortcut_conflict uses this list through
// page_shortcut_texts.
constexpr std::array<std::string_view, 2> kPageTexts = {kStandingBindings, kWorkspaceCommands};

// Matches each modifier's printed word exactly, case included, so "shift" is not a modifier and
// parse_chord refuses it.
std::optional<ShortcutModifier> modifier_from_word(std::string_view word) {
  for (auto m : kShortcutModifiers)
    if (shortcut_modifier_word(m) == word) return m;
  return std::nullopt;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only ASCII letters are folded, so any other byte must match exactly. Texts of different lengths
// are unequal without a scan.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The label a refusal may show: short, one line, nothing that looks like a path or address.
bool is_showable_label(std::string_view label) {
  // Refuses an empty label or one over 120 bytes before scanning, and refuses any byte below 0x20,
  // which covers newlines and tabs.
  if (label.empty() || label.size() > 120) return false;
  if (label.find('/') != std::string_view::npos || label.find('\\') != std::string_view::npos ||
      label.find("://") != std::string_view::npos)
    return false;
  for (unsigned char c : label)
    if (c < 0x20) return false;
  return true;
}

// Used only for chord literals written in this file, so a failed parse means the literal is wrong.
// The message goes to stderr and the process aborts instead of answering a disabled binding.
ShortcutBinding parse_shipped(std::string_view text, const char* failure) {
  auto chord = parse_chord(text);
  if (!chord) {
    std::fputs(failure, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  return ShortcutBinding::of(std::move(*chord));
}

}  // namespace

std::string_view shortcut_action_word(ShortcutAction action) {
  return action == ShortcutAction::PushToTalk ? "push-to-talk" : "toggle-dictation";
}

std::string_view shortcut_action_label(ShortcutAction action) {
  return action == ShortcutAction::PushToTalk ? "Push to talk" : "Toggle dictation";
}

std::optional<ShortcutAction> parse_shortcut_action(std::string_view word) {
  if (word == "push-to-talk") return ShortcutAction::PushToTalk;
  if (word == "toggle-dictation") return ShortcutAction::ToggleDictation;
  return std::nullopt;
}

ShortcutAction other_shortcut_action(ShortcutAction action) {
  return action == ShortcutAction::PushToTalk ? ShortcutAction::ToggleDictation : ShortcutAction::PushToTalk;
}

std::string_view shortcut_modifier_word(ShortcutModifier modifier) {
  switch (modifier) {
    case ShortcutModifier::Mod: return "Mod";
    case ShortcutModifier::Shift: return "Shift";
    case ShortcutModifier::Alt: return "Alt";
    case ShortcutModifier::Control: return "Control";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

ShortcutBinding clone_shortcut_binding(const ShortcutBinding& binding) { return binding; }

// Example: "Shift+Mod+k" splits into Shift, Mod and k. The modifiers set two bits whatever their
// order, and the key becomes "K", so chord_text answers "Mod+Shift+K". An empty part ("Mod++K",
// "Mod+K+") or a repeated modifier ("Mod+Mod+K") is refused.
std::expected<ShortcutChord, ChordError> parse_chord(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    // When no "+" is left, npos as the length takes the rest of the text as the last part.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A lone key with no modifier is refused.
  if (parts.size() < 2) return std::unexpected(ChordError{});
  for (auto p : parts)
    if (p.empty()) return std::unexpected(ChordError{});
  ShortcutChord chord;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier_from_word(parts[i]);
    if (!m || chord.has(*m)) return std::unexpected(ChordError{});
    chord.add(*m);
  }
  // The key may be several characters long, such as "Space" or "F5". Each character must be an
  // ASCII letter or digit, and lower-case letters are stored upper-case.
  for (char c : parts.back()) {
    if (!is_ascii_alnum(c)) return std::unexpected(ChordError{});
    chord.key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return chord;
}

// Iterating kShortcutModifiers instead of the stored bits fixes the printed order, so equal chords
// always print the same text; parse_chord reads any text printed here for a chord it made back to
// an equal chord.
std::string chord_text(const ShortcutChord& chord) {
  std::string out;
  for (auto m : kShortcutModifiers) {
    if (!chord.has(m)) continue;
    out += shortcut_modifier_word(m);
    out += '+';
  }
  out += chord.key;
  return out;
}

ShortcutBinding shipped_chord(ShortcutAction action) {
  if (action == ShortcutAction::PushToTalk)
    return parse_shipped("Mod+Shift+K", "the shipped push-to-talk chord is a chord");
  return parse_shipped("Mod+Alt+K", "the shipped dictation chord is a chord");
}

std::pair<ShortcutBinding, ShortcutBinding> shipped_voice_shortcuts() {
  return {shipped_chord(ShortcutAction::PushToTalk), shipped_chord(ShortcutAction::ToggleDictation)};
}

ShortcutBinding normalize_shortcut_binding(ShortcutAction, const ShortcutBinding& binding) { return binding; }

std::string_view legacy_shipped_chord_text(ShortcutAction action) {
  return action == ShortcutAction::PushToTalk ? "Hold Fn" : "Press Fn twice";
}

std::string_view shortcut_conflict_reason(const ShortcutConflict& conflict) {
  switch (conflict.kind) {
    case ShortcutConflict::Kind::OtherAction: return "voice-action";
    case ShortcutConflict::Kind::Label: return "reserved";
    case ShortcutConflict::Kind::Invalid: return "invalid";
  }
  // Fallback for a kind outside the enumerators, answered the same as Invalid.
  return "invalid";
}

std::span<const ReservedChord> reserved_system_chords() { return kReserved; }

std::span<const std::string_view> page_shortcut_texts() { return kPageTexts; }

std::optional<ShortcutConflict> find_shortcut_conflict(ShortcutAction action, const ShortcutBinding& candidate,
                                                       const ShortcutBinding& other) {
  return find_shortcut_conflict(action, candidate, other, page_shortcut_texts());
}

// The first check that hits is answered. A disabled candidate never conflicts. A chord equal to
// the other action's enabled binding is an OtherAction conflict naming that other action. After
// that come the reserved system chords and then the page entries, both answered as Label conflicts
// that name the candidate's own action.
std::optional<ShortcutConflict> find_shortcut_conflict(ShortcutAction action, const ShortcutBinding& candidate,
                                                       const ShortcutBinding& other,
                                                       std::span<const std::string_view> page_texts) {
  if (candidate.is_disabled()) return std::nullopt;
  if (!other.is_disabled() && *candidate.chord == *other.chord)
    return ShortcutConflict{ShortcutConflict::Kind::OtherAction, other_shortcut_action(action), {}};
  // Reserved chords are compared ignoring case because this text carries an upper-cased key, for
  // example "Mod+Alt+ESC" against "Mod+Alt+Esc".
  std::string text = chord_text(*candidate.chord);
  for (const auto& r : kReserved)
    if (ascii_equal_ignoring_case(text, r.chord))
      return ShortcutConflict{ShortcutConflict::Kind::Label, action, std::string(r.label)};
  // The closing quote is part of the pattern, so "Mod+K" does not match an entry for "Mod+KP".
  // Both quote styles are tried because either can delimit a chord entry in the page texts.
  std::string single = "chord: '" + text + "'";
  std::string dbl = "chord: \"" + text + "\"";
  for (auto page : page_texts)
    if (page.find(single) != std::string_view::npos || page.find(dbl) != std::string_view::npos)
      return ShortcutConflict{ShortcutConflict::Kind::Label, action, std::string(kPageShortcutLabel)};
  return std::nullopt;
}

std::string shortcut_refusal_message(const ShortcutConflict& conflict) {
  switch (conflict.kind) {
    case ShortcutConflict::Kind::OtherAction:
      return format_braces("That shortcut is already used for {}.", shortcut_action_label(conflict.action));
    case ShortcutConflict::Kind::Label:
      // A label that fails is_showable_label is replaced by "another shortcut" instead of being
      // shown.
      return format_braces("That shortcut is already used by {}.",
                           is_showable_label(conflict.label) ? std::string_view(conflict.label)
                                                             : std::string_view("another shortcut"));
    case ShortcutConflict::Kind::Invalid:
      return "That Voice shortcut is not valid.";
  }
  return "That Voice shortcut is not valid.";
}

}  // namespace tov::voice
