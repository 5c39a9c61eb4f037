/*
 * Checks the Voice shortcut rules. parse_chord turns text into a chord whose canonical text lists
 * the modifiers as Mod, Shift, Alt, Control and then the key. find_shortcut_conflict checks a
 * candidate binding against the other voice action, the reserved system chords and the page
 * chords. The refusal message and reason helpers turn a conflict into user text and a short reason
 * word. Most tests are tables run in a loop, with bindings built from text by the chord helper.
 */
#include <gtest/gtest.h>

#include "voice/pages/shortcut_binding.h"

namespace tov::voice {
namespace {

using Kind = ShortcutConflict::Kind;
constexpr auto PTT = ShortcutAction::PushToTalk;
constexpr auto TOGGLE = ShortcutAction::ToggleDictation;

// Builds a binding from chord text. A parse failure is recorded as a non-fatal failure and yields
// a disabled binding, so a typo in a table case shows up as a named failure and does not
// dereference an empty optional.
ShortcutBinding chord(std::string_view text) {
  auto c = parse_chord(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c ? ShortcutBinding::of(*c) : ShortcutBinding::disabled();
}

// Modifier order and key case don't matter; the canonical text fixes both, so "Shift+Mod+k" gives
// "Mod+Shift+K". Stray spaces, empty parts, repeated or unknown modifiers, a punctuation or
// non-ASCII key, and a lowercase modifier word are refused, as are both texts that
// legacy_shipped_chord_text returns.
TEST(ShortcutBindingTest, ParseChordTable) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical;  // nothing: ChordError
  } cases[] = {
      {"Mod+Shift+K", "Mod+Shift+K"},
      {"Shift+Mod+k", "Mod+Shift+K"},
      {"Control+Alt+Shift+Mod+a", "Mod+Shift+Alt+Control+A"},
      {"Mod+F5", "Mod+F5"},
      {"Control+F12", "Control+F12"},
      {"Mod+Shift", "Mod+SHIFT"},  // the last part is always the key
      {"Mod+HELLO", "Mod+HELLO"},
      {"Mod+Space", "Mod+SPACE"},
      {"Mod+Enter", "Mod+ENTER"},
      {"Alt+0", "Alt+0"},
      {"shift+Mod+K", std::nullopt},  // modifier words are case-sensitive
      {"Mod+Mod+K", std::nullopt},
      {"K", std::nullopt},
      {"", std::nullopt},
      {"Mod+", std::nullopt},
      {"+K", std::nullopt},
      {"Mod++", std::nullopt},
      {"Mod+K+", std::nullopt},
      {"Mod + K", std::nullopt},
      {"Mod+.", std::nullopt},
      {"Mod+Shift+K ", std::nullopt},
      {"Mod+\xC3\xA9", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Hold Fn", std::nullopt},
      {"Press Fn twice", std::nullopt},
      {"mod+space", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_chord(c.text);
    // ASSERT stops the test at the first mismatch in presence, so the dereference below only runs
    // on a parsed chord.
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(chord_text(*parsed), *c.canonical) << c.text;
    }
  }
}

// Equality is on the modifier set plus the key, so order and key case drop out. A disabled binding
// equals another disabled binding but not a chord.
TEST(ShortcutBindingTest, ChordsCompareAsSets) {
  EXPECT_EQ(*parse_chord("Shift+Mod+k"), *parse_chord("Mod+Shift+K"));
  EXPECT_EQ(chord("Shift+Mod+k"), shipped_chord(PTT));
  EXPECT_NE(*parse_chord("Mod+K"), *parse_chord("Mod+Shift+K"));
  EXPECT_EQ(ShortcutBinding::disabled(), ShortcutBinding::disabled());
  EXPECT_NE(ShortcutBinding::disabled(), shipped_chord(PTT));
}

TEST(ShortcutBindingTest, ShippedBindings) {
  EXPECT_EQ(chord_text(*shipped_chord(PTT).chord), "Mod+Shift+K");
  EXPECT_EQ(chord_text(*shipped_chord(TOGGLE).chord), "Mod+Alt+K");
  auto [ptt, toggle] = shipped_voice_shortcuts();
  EXPECT_EQ(ptt, shipped_chord(PTT));
  EXPECT_EQ(toggle, shipped_chord(TOGGLE));
  // normalize_shortcut_binding keeps a valid chord that isn't the shipped one as given.
  EXPECT_EQ(normalize_shortcut_binding(PTT, chord("Mod+J")), chord("Mod+J"));
  EXPECT_EQ(clone_shortcut_binding(toggle), toggle);
  EXPECT_EQ(legacy_shipped_chord_text(PTT), "Hold Fn");
  EXPECT_EQ(legacy_shipped_chord_text(TOGGLE), "Press Fn twice");
}

// Checks run in a fixed order: the other action's binding, then the reserved system chords, then
// the page chords. For example, candidate "Mod+Space" with the other action also on "Mod+Space"
// reports OtherAction with reason "voice-action". The same candidate with a disabled other action
// reports a Label conflict with reason "reserved".
TEST(ShortcutBindingTest, ConflictTable) {
  struct Case {
    ShortcutAction action;
    ShortcutBinding candidate;
    ShortcutBinding other;
    std::optional<Kind> kind;
    std::string_view message;
    std::string_view reason;
  } cases[] = {
      // The other action's chord.
      {PTT, chord("Mod+Alt+K"), chord("Alt+Mod+k"), Kind::OtherAction,
       "That shortcut is already used for Toggle dictation.", "voice-action"},
      {TOGGLE, chord("Mod+Shift+K"), chord("Mod+Shift+K"), Kind::OtherAction,
       "That shortcut is already used for Push to talk.", "voice-action"},
      // The other action's chord wins over a reserved chord.
      {PTT, chord("Mod+Space"), chord("Mod+Space"), Kind::OtherAction,
       "That shortcut is already used for Toggle dictation.", "voice-action"},
      // Reserved system chords, compared without regard to letter case.
      {PTT, chord("Mod+Space"), ShortcutBinding::disabled(), Kind::Label,
       "That shortcut is already used by Spotlight.", "reserved"},
      {PTT, chord("Mod+tab"), shipped_chord(TOGGLE), Kind::Label, "That shortcut is already used by App switcher.",
       "reserved"},
      {TOGGLE, chord("Shift+Mod+3"), shipped_chord(PTT), Kind::Label, "That shortcut is already used by Screenshot.",
       "reserved"},
      {TOGGLE, chord("Mod+Shift+4"), shipped_chord(PTT), Kind::Label,
       "That shortcut is already used by Screenshot selection.", "reserved"},
      {TOGGLE, chord("Mod+Shift+5"), shipped_chord(PTT), Kind::Label,
       "That shortcut is already used by Screenshot and recording.", "reserved"},
      {PTT, chord("Control+Mod+space"), shipped_chord(TOGGLE), Kind::Label,
       "That shortcut is already used by Character Viewer.", "reserved"},
      {PTT, chord("Control+Mod+Q"), shipped_chord(TOGGLE), Kind::Label,
       "That shortcut is already used by Lock Screen.", "reserved"},
      {PTT, chord("Mod+Alt+Esc"), shipped_chord(TOGGLE), Kind::Label, "That shortcut is already used by Force Quit.",
       "reserved"},
      {PTT, chord("Mod+Shift+Q"), shipped_chord(TOGGLE), Kind::Label, "That shortcut is already used by Log out.",
       "reserved"},
      // Page chords, searched case-sensitively on the canonical text.
      {PTT, chord("Mod+K"), shipped_chord(TOGGLE), Kind::Label,
       "That shortcut is already used by Another Tovalmere shortcut.", "reserved"},
      {PTT, chord("Mod+b"), shipped_chord(TOGGLE), Kind::Label,
       "That shortcut is already used by Another Tovalmere shortcut.", "reserved"},
      {TOGGLE, chord("Shift+Mod+U"), shipped_chord(PTT), Kind::Label,
       "That shortcut is already used by Another Tovalmere shortcut.", "reserved"},
      {TOGGLE, chord("Mod+0"), shipped_chord(PTT), Kind::Label,
       "That shortcut is already used by Another Tovalmere shortcut.", "reserved"},
      {TOGGLE, chord("Mod+Shift+y"), shipped_chord(PTT), Kind::Label,
       "That shortcut is already used by Another Tovalmere shortcut.", "reserved"},
      // Multi-letter keys never meet the pages' mixed-case key names.
      {PTT, chord("Mod+Enter"), shipped_chord(TOGGLE), std::nullopt, "", ""},
      {PTT, chord("Mod+ArrowUp"), shipped_chord(TOGGLE), std::nullopt, "", ""},
      {PTT, chord("Shift+Enter"), shipped_chord(TOGGLE), std::nullopt, "", ""},
      // Free chords; the candidate's own action is never compared.
      {PTT, shipped_chord(PTT), shipped_chord(TOGGLE), std::nullopt, "", ""},
      {PTT, chord("Mod+Alt+K"), ShortcutBinding::disabled(), std::nullopt, "", ""},
      {TOGGLE, chord("Mod+J"), chord("Mod+Shift+J"), std::nullopt, "", ""},
      // A disabled candidate never conflicts.
      {PTT, ShortcutBinding::disabled(), ShortcutBinding::disabled(), std::nullopt, "", ""},
      {TOGGLE, ShortcutBinding::disabled(), shipped_chord(PTT), std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // A disabled candidate has no chord to print, so the failure text names it "disabled".
    std::string name = c.candidate.chord ? chord_text(*c.candidate.chord) : "disabled";
    auto conflict = find_shortcut_conflict(c.action, c.candidate, c.other);
    ASSERT_EQ(conflict.has_value(), c.kind.has_value()) << name;
    // With no conflict there is nothing to compare; the empty message and reason strings of those
    // cases are never read.
    if (!conflict) continue;
    EXPECT_EQ(conflict->kind, *c.kind) << name;
    EXPECT_EQ(shortcut_refusal_message(*conflict), c.message) << name;
    EXPECT_EQ(shortcut_conflict_reason(*conflict), c.reason) << name;
  }
}

// The explicit-texts overload finds a chord written after "chord: " in single or double quotes
// with exactly one space; two spaces are not found. "Alt+Mod+j" matches "Mod+Alt+J" because the
// search uses the canonical text.
TEST(ShortcutBindingTest, PageTextsAreSearchedWithBothQuoteForms) {
  std::string_view single = "x chord: 'Mod+Alt+J' y";
  std::string_view dbl = "x chord: \"Mod+Alt+J\" y";
  std::string_view spaced = "x chord:  'Mod+Alt+J' y";
  for (auto text : {single, dbl}) {
    std::array<std::string_view, 1> texts{text};
    auto conflict = find_shortcut_conflict(PTT, chord("Alt+Mod+j"), ShortcutBinding::disabled(), texts);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->label, kPageShortcutLabel);
  }
  std::array<std::string_view, 1> texts{spaced};
  EXPECT_FALSE(find_shortcut_conflict(PTT, chord("Mod+Alt+J"), ShortcutBinding::disabled(), texts));
  // The compiled texts are what the two-argument form searches.
  EXPECT_EQ(page_shortcut_texts().size(), 2u);
  // The nine reserved chords are the nine labels the conflict table checks one by one.
  EXPECT_EQ(reserved_system_chords().size(), 9u);
}

// Labels are shown as given up to 120 characters. A longer or empty label, or one holding a slash,
// a backslash or a line break, falls back to the generic "another shortcut" text. Invalid has its
// own message and the reason word "invalid".
TEST(ShortcutBindingTest, RefusalLabels) {
  struct Case {
    std::string label;
    std::string_view message;
  } cases[] = {
      {"Spotlight", "That shortcut is already used by Spotlight."},
      {std::string(120, 'a'), ""},
      {std::string(121, 'a'), "That shortcut is already used by another shortcut."},
      {"", "That shortcut is already used by another shortcut."},
      {"a/b", "That shortcut is already used by another shortcut."},
      {"a\\b", "That shortcut is already used by another shortcut."},
      {"see https://x", "That shortcut is already used by another shortcut."},
      {"line\nbreak", "That shortcut is already used by another shortcut."},
  };
  for (const auto& c : cases) {
    // An empty message means the label itself is expected inside the sentence, which keeps the
    // 120-character case short to write.
    std::string expected =
        c.message.empty() ? "That shortcut is already used by " + c.label + "." : std::string(c.message);
    EXPECT_EQ(shortcut_refusal_message({Kind::Label, PTT, c.label}), expected) << c.label;
  }
  EXPECT_EQ(shortcut_refusal_message({Kind::Invalid, PTT, {}}), "That Voice shortcut is not valid.");
  EXPECT_EQ(shortcut_conflict_reason({Kind::Invalid, PTT, {}}), "invalid");
}

// Action words are lowercase and hyphenated, and parsing them is case-sensitive, so "Push-to-talk"
// is refused.
TEST(ShortcutBindingTest, Actions) {
  EXPECT_EQ(shortcut_action_word(PTT), "push-to-talk");
  EXPECT_EQ(shortcut_action_word(TOGGLE), "toggle-dictation");
  EXPECT_EQ(parse_shortcut_action("toggle-dictation"), TOGGLE);
  EXPECT_FALSE(parse_shortcut_action("Push-to-talk"));
  EXPECT_EQ(other_shortcut_action(PTT), TOGGLE);
}

}  // namespace
}  // namespace tov::voice
