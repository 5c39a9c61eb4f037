/*
 * Tests the settings page store: reading a page, or creating it from the defaults when it is
 * missing; parsing front matter into VoiceSettings; rendering changed settings into an existing
 * page's text; and saving against a revision. Parse and render are driven by tables, and every
 * rendered page is parsed again to check that it gives back the settings that produced it. Save
 * tests install a HookedFs through ScopedHistoryFs to edit the page just before the temporary file
 * opens, to fail or slow the rename, or to list opened files, then check the page's bytes and, in
 * several, that only the page is left in its folder. Writers racing in threads and in forked
 * processes from one revision must end with exactly one winner.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "voice/pages/page_store_test_util.h"
#include "voice/pages/settings_store.h"
#include "base/sha256.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::folder_names;
using testing::HookedFs;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Kind = SettingsError::Kind;

// This is the model the defaults name; kDefaultPage quotes the same text, and the two must agree
// for a created page to equal it.
constexpr std::string_view kModel = "voxtral-mini-4b-realtime-2602-q4-k-m";
constexpr std::string_view kDefaultPage =
    "---\ntype: Page\ntitle: \"Voice settings\"\nprovider: \"local\"\n"
    "model: \"voxtral-mini-4b-realtime-2602-q4-k-m\"\n---\n";
// Checked against sha256_hex(kDefaultPage) below, so any change to a created page's bytes shows up
// as a different revision.
constexpr std::string_view kDefaultRevision = "cbc1e299ea6db388ce494f877068678c4e53fe8a5273696180fc52964090a635";

VoiceSettings defaults() { return default_voice_settings("local", kModel); }

// Dereferences the parse result without checking it, so callers pass only chord texts that parse.
ShortcutBinding chord(std::string_view text) { return ShortcutBinding::of(*parse_chord(text)); }

// The body goes between the model line and the closing line, so it must end with its own line
// break; provider "local" and model "m" match the base settings the tables build.
std::string page(std::string_view body) {
  return "---\ntype: Page\ntitle: \"Voice settings\"\nprovider: \"local\"\nmodel: \"m\"\n" + std::string(body) +
         "---\n";
}

TEST(SettingsStoreTest, MissingPageIsCreatedFromDefaults) {
  TempDir dir;
  fs::path path = dir.path() / "home" / "voice-history" / "settings.md";
  // Neither the page nor its two parent folders exist yet; the read creates them and writes the
  // page from the defaults.
  auto r = read_voice_settings(path, defaults());
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind);
  EXPECT_EQ(read_bytes(path), kDefaultPage);
  EXPECT_EQ(r->revision, kDefaultRevision);
  EXPECT_EQ(r->revision, sha256_hex(kDefaultPage));
  EXPECT_EQ(r->settings, defaults());
  // Only the page is left in the folder.
  EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"settings.md"});
  // A later read keeps the page and gives the same revision.
  auto again = read_voice_settings(path, default_voice_settings("remote", "x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, kDefaultRevision);
  EXPECT_EQ(again->settings.provider, "local");
}

// Pins each value of the defaults, so changing any of them fails here before it alters the pages
// that get created.
TEST(SettingsStoreTest, DefaultsAreTheTable) {
  VoiceSettings d = defaults();
  EXPECT_EQ(d.mode, CaptureMode::AfterRecording);
  EXPECT_EQ(d.language, "automatic");
  EXPECT_EQ(d.provider, "local");
  EXPECT_EQ(d.model, kModel);
  EXPECT_TRUE(d.sounds);
  EXPECT_EQ(d.start_sound, "glass");
  EXPECT_EQ(d.stop_sound, "purr");
  EXPECT_EQ(d.audio_limit_mb, 2048u);
  EXPECT_TRUE(d.copy_final_text_to_clipboard);
  EXPECT_TRUE(d.paste_at_cursor);
  EXPECT_EQ(d.push_to_talk, chord("Mod+Shift+K"));
  EXPECT_EQ(d.toggle_dictation, chord("Mod+Alt+K"));
}

// Each case is a page text plus either the edit that turns the defaults for "local" and "m" into
// the expected settings, or nothing when the page must be refused.
TEST(SettingsStoreTest, ParseTable) {
  using Change = std::function<void(VoiceSettings&)>;
  // The table fixes the value syntax: values may be plain, apostrophe-quoted with doubled
  // apostrophes, or JSON-quoted with escapes; there is no comment syntax; a key counts only when
  // its colon follows it directly; limits run from 128 to 65536 inclusive, with a leading plus
  // allowed; booleans and sound names must be lowercase; a repeated mode line is refused; and
  // lines after the closing marker are never read.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Change> change;  // nothing: invalid
  } cases[] = {
      {"minimal", page(""), Change([](VoiceSettings&) {})},
      {"every key",
       page("mode: while-speaking\nlanguage: \"de\"\nsounds: false\nstartSound: 'tink'\nstopSound: pop\n"
            "audioLimitMb: +512\ncopyFinalTextToClipboard: 'false'\npasteAtCursor: \"false\"\n"),
       Change([](VoiceSettings& s) {
         s.mode = CaptureMode::WhileSpeaking;
         s.language = "de";
         s.sounds = false;
         s.start_sound = "tink";
         s.stop_sound = "pop";
         s.audio_limit_mb = 512;
         s.copy_final_text_to_clipboard = false;
         s.paste_at_cursor = false;
       })},
      {"apostrophes doubled", page("language: 'it''s'\n"), Change([](VoiceSettings& s) { s.language = "it's"; })},
      {"lone apostrophe is literal", page("language: 'en\n"), Change([](VoiceSettings& s) { s.language = "'en"; })},
      {"json escapes", page("language: \"e\\u006e\"\n"), Change([](VoiceSettings& s) { s.language = "en"; })},
      {"no comment syntax", page("language: en # note\n"),
       Change([](VoiceSettings& s) { s.language = "en # note"; })},
      {"space before colon is no key line", page("language : fr\n"), Change([](VoiceSettings&) {})},
      {"longer key is no key line", page("languages: fr\n"), Change([](VoiceSettings&) {})},
      {"limits at the edges", page("audioLimitMb: 128\n"),
       Change([](VoiceSettings& s) { s.audio_limit_mb = 128; })},
      {"upper limit", page("audioLimitMb: 65536\n"), Change([](VoiceSettings& s) { s.audio_limit_mb = 65536; })},
      {"crlf page", "---\r\ntype: Page\r\nprovider: local\r\nmodel: m\r\nsounds: false\r\n---\r\n",
       Change([](VoiceSettings& s) { s.sounds = false; })},
      {"free text is never read", page("") + "mode: nonsense\nvoice-shortcuts: x\n",
       Change([](VoiceSettings&) {})},
      {"language auto", page("language: auto\n"), std::nullopt},
      {"language empty", page("language: ''\n"), std::nullopt},
      {"no provider", "---\nmodel: m\n---\n", std::nullopt},
      {"empty model", "---\nprovider: local\nmodel: \"\"\n---\n", std::nullopt},
      {"limit too low", page("audioLimitMb: 127\n"), std::nullopt},
      {"limit too high", page("audioLimitMb: 65537\n"), std::nullopt},
      {"limit not a number", page("audioLimitMb: 1e3\n"), std::nullopt},
      {"limit overflow", page("audioLimitMb: 99999999999999999999999\n"), std::nullopt},
      {"unknown sound", page("startSound: basso\n"), std::nullopt},
      {"sound letter case", page("stopSound: Glass\n"), std::nullopt},
      {"capitalised boolean", page("sounds: False\n"), std::nullopt},
      {"unknown mode", page("mode: live\n"), std::nullopt},
      {"two mode lines", page("mode: while-speaking\nmode: while-speaking\n"), std::nullopt},
      {"indented continuation", "---\nprovider: local\n  more\nmodel: m\n---\n", std::nullopt},
      {"broken json", page("language: \"en\" x\n"), std::nullopt},
      {"no front matter", "provider: local\nmodel: m\n", std::nullopt},
      {"unclosed front matter", "---\nprovider: local\nmodel: m\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_voice_settings(c.text);
    // A valid page must parse and an invalid one must fail, and every failure in this table is
    // Invalid, never Io or Changed.
    ASSERT_EQ(r.has_value(), c.change.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Invalid) << c.name;
      continue;
    }
    // page() fixes provider "local" and model "m", so these defaults are the base that every valid
    // case edits.
    VoiceSettings expected = default_voice_settings("local", "m");
    (*c.change)(expected);
    EXPECT_EQ(*r, expected) << c.name;
  }
}

// With no block, both actions keep their shipped chords, and an action left out keeps its own. A
// repeated header, or a header carrying a value, turns both actions off. A malformed entry turns
// only its own action off: no type, a repeated field, an unknown type, a missing chord field, a
// chord ending in a plus, or two entries for one action. Unknown fields are ignored, and the block
// ends at the first unindented line. Chords compare after normalising, so "Control+Mod+j" equals
// "Mod+Control+J".
TEST(SettingsStoreTest, ShortcutBlockTable) {
  const ShortcutBinding off = ShortcutBinding::disabled();
  // "Hold Fn" under push-to-talk and "Press Fn twice" under toggle-dictation read as these shipped
  // chords, while "Press Fn twice" under push-to-talk turns it off.
  const ShortcutBinding ptt = chord("Mod+Shift+K"), toggle = chord("Mod+Alt+K");
  struct Case {
    const char* name;
    std::string block;
    ShortcutBinding push_to_talk;
    ShortcutBinding toggle_dictation;
  } cases[] = {
      {"no header", "", ptt, toggle},
      {"both set",
       "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Control+Mod+j\"\n"
       "  toggle-dictation:\n    type: disabled\n",
       chord("Mod+Control+J"), off},
      {"missing action keeps its shipped chord", "voice-shortcuts:\n  toggle-dictation:\n    type: disabled\n", ptt,
       off},
      {"two headers", "voice-shortcuts:\n  push-to-talk:\n    type: disabled\nvoice-shortcuts:\n", off, off},
      {"header with a value", "voice-shortcuts: none\n", off, off},
      {"chord ending in a plus", "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+\"\n", off,
       toggle},
      {"legacy push-to-talk text",
       "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Hold Fn\"\n"
       "  toggle-dictation:\n    type: chord\n    chord: \"Press Fn twice\"\n",
       ptt, toggle},
      {"legacy text under the other action",
       "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Press Fn twice\"\n", off, toggle},
      {"no type field", "voice-shortcuts:\n  push-to-talk:\n    chord: \"Mod+J\"\n", off, toggle},
      {"type repeated", "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    type: chord\n    chord: Mod+J\n",
       off, toggle},
      {"chord repeated", "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: Mod+J\n    chord: Mod+J\n",
       off, toggle},
      {"chord without a chord field", "voice-shortcuts:\n  push-to-talk:\n    type: chord\n", off, toggle},
      {"unknown type", "voice-shortcuts:\n  push-to-talk:\n    type: gesture\n    chord: Mod+J\n", off, toggle},
      {"two action lines",
       "voice-shortcuts:\n  push-to-talk:\n    type: disabled\n  push-to-talk:\n    type: disabled\n", off, toggle},
      {"plain and apostrophe values", "voice-shortcuts:\n  push-to-talk:\n    type: 'chord'\n    chord: Mod+J\n",
       chord("Mod+J"), toggle},
      {"other fields are ignored",
       "voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n    note: mine\n", chord("Mod+J"),
       toggle},
      {"block ends at an unindented line",
       "voice-shortcuts:\nother: 1\n  push-to-talk:\n    type: disabled\n", ptt, toggle},
  };
  // Every block parses: a shortcut fault changes only the bindings and never makes the page
  // Invalid.
  for (const auto& c : cases) {
    auto r = parse_voice_settings(page(c.block));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->push_to_talk, c.push_to_talk) << c.name;
    EXPECT_EQ(r->toggle_dictation, c.toggle_dictation) << c.name;
  }
}

TEST(SettingsStoreTest, RenderTable) {
  using Change = std::function<void(VoiceSettings&)>;
  struct Case {
    const char* name;
    std::string existing;
    Change change;
    std::optional<std::string> expected;  // nothing: invalid
  } cases[] = {
      {"default limit removes the line", page("audioLimitMb: 4096\n"),
       [](VoiceSettings& s) { s.audio_limit_mb = 2048; }, page("")},
      {"a changed limit goes before the closing line", page(""),
       [](VoiceSettings& s) { s.audio_limit_mb = 4096; }, page("audioLimitMb: 4096\n")},
      {"default values already present stay", page("sounds: true\nlanguage: automatic\n"),
       [](VoiceSettings& s) { s.paste_at_cursor = false; },
       page("sounds: true\nlanguage: automatic\npasteAtCursor: false\n")},
      {"replaced in place", page("language: 'en'\nextra: kept\n"), [](VoiceSettings& s) { s.language = "fr"; },
       page("language: \"fr\"\nextra: kept\n")},
      {"key order of insertion", page(""),
       [](VoiceSettings& s) {
         // The fields are set in this order, yet the output lists mode, stopSound, sounds and then
         // pasteAtCursor.
         s.paste_at_cursor = false;
         s.mode = CaptureMode::WhileSpeaking;
         s.stop_sound = "tink";
         s.sounds = false;
       },
       page("mode: while-speaking\nstopSound: \"tink\"\nsounds: false\npasteAtCursor: false\n")},
      {"json escapes in text values", page(""), [](VoiceSettings& s) { s.language = "a\"b\\c\n\x01/\xC3\xA9"; },
       page("language: \"a\\\"b\\\\c\\n\\u0001/\xC3\xA9\"\n")},
      {"crlf and no final line end", "---\r\nprovider: local\r\nmodel: m\r\n---",
       [](VoiceSettings& s) {
         // The model is written JSON-quoted in its own place, the added line takes the page's
         // CRLF, and the page still has no line break after the closing marker.
         s.sounds = false;
         s.model = "n";
       },
       "---\r\nprovider: local\r\nmodel: \"n\"\r\nsounds: false\r\n---"},
      {"free text survives", page("") + "\n# Notes\nmode: x\n", [](VoiceSettings& s) { s.sounds = false; },
       page("sounds: false\n") + "\n# Notes\nmode: x\n"},
      {"language auto", page(""), [](VoiceSettings& s) { s.language = "auto"; }, std::nullopt},
      {"empty provider", page(""), [](VoiceSettings& s) { s.provider = ""; }, std::nullopt},
      {"foreign keys kept", page("extra: 1\n"), [](VoiceSettings& s) { s.sounds = false; },
       page("extra: 1\nsounds: false\n")},
      {"unknown sound never reaches the page", page(""), [](VoiceSettings& s) { s.start_sound = "basso"; },
       std::nullopt},
      {"limit out of range never reaches the page", page(""), [](VoiceSettings& s) { s.audio_limit_mb = 100; },
       std::nullopt},
      {"malformed chord never reaches the page", page(""),
       [](VoiceSettings& s) { s.push_to_talk = ShortcutBinding::of(ShortcutChord{0, "k"}); }, std::nullopt},
      {"only push-to-talk changed", page(""), [](VoiceSettings& s) { s.push_to_talk = chord("Mod+J"); },
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n"
            "  toggle-dictation:\n    type: chord\n    chord: \"Mod+Alt+K\"\n")},
      {"both disabled", page(""),
       [](VoiceSettings& s) {
         // Any shortcut change writes a block naming both actions, with the unchanged action at
         // its current binding.
         s.push_to_talk = ShortcutBinding::disabled();
         s.toggle_dictation = ShortcutBinding::disabled();
       },
       page("voice-shortcuts:\n  push-to-talk:\n    type: disabled\n  toggle-dictation:\n    type: disabled\n")},
      {"entry replaced, other lines kept",
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n    \n"
            "  toggle-dictation:\n    type: disabled\nafter: 1\n"),
       [](VoiceSettings& s) {
         // The chord is normalised to Mod+Alt+X, and the whole old entry, including its
         // whitespace-only line, is replaced, while the line after the block stays.
         s.push_to_talk = chord("Alt+Mod+x");
         s.toggle_dictation = ShortcutBinding::disabled();
       },
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+Alt+X\"\n"
            "  toggle-dictation:\n    type: disabled\nafter: 1\n")},
      {"a further field blocks a change",
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n    note: mine\n"),
       [](VoiceSettings& s) { s.push_to_talk = chord("Mod+L"); }, std::nullopt},
      {"a further field allows other changes",
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n    note: mine\n"),
       [](VoiceSettings& s) {
         // push_to_talk keeps the chord it already had, so its entry with the extra field stays as
         // written and only toggle-dictation is added; changing that chord instead is Invalid, as
         // the case before shows.
         s.push_to_talk = chord("Mod+J");
         s.toggle_dictation = ShortcutBinding::disabled();
       },
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n    note: mine\n"
            "  toggle-dictation:\n    type: disabled\n")},
      {"malformed entry replaced", page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+\"\n"),
       [](VoiceSettings& s) { s.push_to_talk = chord("Mod+J"); },
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+J\"\n"
            "  toggle-dictation:\n    type: chord\n    chord: \"Mod+Alt+K\"\n")},
      {"two headers and both disabled: nothing written",
       page("voice-shortcuts:\nvoice-shortcuts:\n"),
       [](VoiceSettings& s) {
         // The page already reads as both actions off, so the shortcuts are unchanged and neither
         // header is touched; only sounds is added.
         s.push_to_talk = ShortcutBinding::disabled();
         s.toggle_dictation = ShortcutBinding::disabled();
         s.sounds = false;
       },
       page("voice-shortcuts:\nvoice-shortcuts:\nsounds: false\n")},
      {"two headers and a chord", page("voice-shortcuts:\nvoice-shortcuts:\n"),
       [](VoiceSettings& s) {
         // A real chord cannot be written under two headers, so this render is Invalid.
         s.push_to_talk = chord("Mod+J");
         s.toggle_dictation = ShortcutBinding::disabled();
       },
       std::nullopt},
      {"back to shipped keeps explicit entries",
       page("voice-shortcuts:\n  push-to-talk:\n    type: disabled\n"),
       [](VoiceSettings& s) { s.push_to_talk = chord("Mod+Shift+K"); },
       page("voice-shortcuts:\n  push-to-talk:\n    type: chord\n    chord: \"Mod+Shift+K\"\n"
            "  toggle-dictation:\n    type: chord\n    chord: \"Mod+Alt+K\"\n")},
  };
  for (const auto& c : cases) {
    auto old = parse_voice_settings(c.existing);
    ASSERT_TRUE(old) << c.name;
    // Edits start from the existing page's own settings, so only the changed fields differ from
    // it.
    VoiceSettings next = *old;
    c.change(next);
    auto r = render_voice_settings(c.existing, next);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Invalid) << c.name;
      continue;
    }
    EXPECT_EQ(*r, *c.expected) << c.name;
    // Every rendered page must parse back to exactly the settings that were rendered, which keeps
    // render and parse in step.
    auto back = parse_voice_settings(*r);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, next) << c.name;
  }
}

TEST(SettingsStoreTest, SaveRoundTripAndRevisions) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  VoiceSettings s = first->settings;
  s.audio_limit_mb = 4096;
  // The save checks the page against the revision returned by the read.
  auto saved = save_voice_settings(path, s, first->revision);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings, s);
  std::string text = read_bytes(path);
  // The returned revision is the hash of the bytes actually written.
  EXPECT_EQ(saved->revision, sha256_hex(text));
  EXPECT_NE(text.find("audioLimitMb: 4096\n---\n"), std::string::npos);
  // Back to the default: the page is the default page again.
  s.audio_limit_mb = 2048;
  // Setting the limit back to 2048 drops its line, so the page's bytes and revision equal those of
  // a freshly created page.
  auto back = save_voice_settings(path, s, saved->revision);
  ASSERT_TRUE(back);
  EXPECT_EQ(read_bytes(path), kDefaultPage);
  EXPECT_EQ(back->revision, kDefaultRevision);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

TEST(SettingsStoreTest, StaleRevisionNeverWrites) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  VoiceSettings s = first->settings;
  s.sounds = false;
  // Revisions that are not exactly the page's own, including the right one without its first
  // character, are refused as Changed.
  for (const std::string& stale : {std::string(), std::string(64, '0'), std::string(kDefaultRevision).substr(1)}) {
    auto r = save_voice_settings(path, s, stale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Changed);
  }
  // A person edits the page; the old revision is stale now.
  std::string edited = std::string(kDefaultPage) + "note\n";
  // A hand edit changes the page's hash, so the revision from the first read no longer matches,
  // and the edit stays on disk untouched.
  write_bytes(path, edited);
  auto r = save_voice_settings(path, s, first->revision);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Changed);
  EXPECT_EQ(read_bytes(path), edited);
}

TEST(SettingsStoreTest, PageChangedBetweenTheTwoReads) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  std::string edited = std::string(kDefaultPage) + "edited by hand\n";
  HookedFs hooked;
  // Fires when the save creates its temporary file beside the page, and writes a hand edit into
  // the page at that moment.
  hooked.before_open = [&](const fs::path& p, int flags) {
    if ((flags & O_CREAT) && p.filename().string().starts_with("settings.md.")) write_bytes(path, edited);
  };
  VoiceSettings s = first->settings;
  s.sounds = false;
  {
    ScopedHistoryFs scoped(hooked);
    // The save checks the page again after its temporary exists, sees the edit and stops with
    // Changed; the edit survives and the temporary is removed.
    auto r = save_voice_settings(path, s, first->revision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Changed);
  }
  EXPECT_EQ(read_bytes(path), edited);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

TEST(SettingsStoreTest, FailedRenameLeavesPageAndNoTemporary) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  HookedFs hooked;
  // Every rename fails, so the finished temporary can never replace the page.
  hooked.fail_rename = [](const fs::path&, const fs::path&) { return true; };
  VoiceSettings s = first->settings;
  s.sounds = false;
  {
    ScopedHistoryFs scoped(hooked);
    auto r = save_voice_settings(path, s, first->revision);
    ASSERT_FALSE(r);
    // The error is Io, not Changed, because the revision matched; the page keeps its old bytes and
    // the temporary is gone.
    EXPECT_EQ(r.error().kind, Kind::Io);
  }
  EXPECT_EQ(read_bytes(path), kDefaultPage);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

TEST(SettingsStoreTest, TemporaryNamesUseProcessAndCounter) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  HookedFs hooked;
  VoiceSettings s = first->settings;
  std::string revision = first->revision;
  {
    ScopedHistoryFs scoped(hooked);
    // Makes two saves that each change the page, each carrying the revision the previous save
    // returned.
    for (bool sounds : {false, true}) {
      s.sounds = sounds;
      auto r = save_voice_settings(path, s, revision);
      ASSERT_TRUE(r);
      revision = r->revision;
    }
  }
  std::vector<uint64_t> counters;
  // Temporary names follow settings.md.<pid>.<counter>.next, and any opened file not of that shape
  // is skipped.
  std::string prefix = "settings.md." + std::to_string(::getpid()) + ".";
  for (const auto& p : hooked.opened) {
    std::string name = p.filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".next")) continue;
    // stoull reads the counter's digits and stops at the dot before "next".
    counters.push_back(std::stoull(name.substr(prefix.size())));
  }
  ASSERT_EQ(counters.size(), 2u);
  // Consecutive saves in one process take consecutive counters.
  EXPECT_EQ(counters[1], counters[0] + 1);
}

TEST(SettingsStoreTest, InvalidPagesAreNeverRepaired) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  // One page breaks a value rule and the other carries a 0xFF byte after the closing marker; each
  // is Invalid when read, and a save refuses it even with the matching revision, leaving its bytes
  // as they were.
  for (std::string bad : {page("language: auto\n"), std::string(page("")) + "\xFF\n"}) {
    write_bytes(path, bad);
    auto r = read_voice_settings(path, defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Invalid);
    auto saved = save_voice_settings(path, defaults(), sha256_hex(bad));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, Kind::Invalid);
    EXPECT_EQ(read_bytes(path), bad);
  }
}

TEST(SettingsStoreTest, FifoAtThePageNeverHangs) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  // A plain open for reading on a FIFO blocks until a writer appears; here both read and save must
  // fail with Io instead of waiting.
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  auto r = read_voice_settings(path, defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  auto saved = save_voice_settings(path, defaults(), kDefaultRevision);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, Kind::Io);
}

TEST(SettingsStoreTest, SymbolicLinkToThePageReads) {
  TempDir dir;
  fs::path real = dir.path() / "real.md";
  fs::path path = dir.path() / "settings.md";
  write_bytes(real, std::string(kDefaultPage));
  // The page is a symbolic link to another file; the read follows it, and the differing defaults
  // show that the settings came from the linked file.
  fs::create_symlink(real, path);
  auto r = read_voice_settings(path, default_voice_settings("other", "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision, kDefaultRevision);
  EXPECT_EQ(r->settings, defaults());
}

TEST(SettingsStoreTest, PageCreatedMeanwhileWins) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  std::string theirs = page("sounds: false\n");
  HookedFs hooked;
  // When the read finds no page and opens its temporary to create one, another writer's page
  // appears first.
  hooked.before_open = [&](const fs::path& p, int flags) {
    if ((flags & O_CREAT) && p.filename().string().starts_with("settings.md.")) write_bytes(path, theirs);
  };
  ScopedHistoryFs scoped(hooked);
  // The read keeps that page and returns its settings, with sounds off, instead of the defaults,
  // and leaves no temporary behind.
  auto r = read_voice_settings(path, defaults());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->settings.sounds);
  EXPECT_EQ(read_bytes(path), theirs);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

// Widens the window between a writer's second read and its rename.
struct SlowRename {
  HookedFs hooked;
  SlowRename() {
    // A 20 ms pause before each rename, so that writers which have all read the page overlap at
    // the rename.
    hooked.before_rename = [](const fs::path&, const fs::path&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
  }
};

// Writers that all read the same revision: exactly one wins, every other one
// is told the page changed, and the page is the winner's whole text.
TEST(SettingsStoreTest, ConcurrentWritersInThreads) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  constexpr int kWriters = 8;
  SlowRename slow;
  ScopedHistoryFs scoped(slow.hooked);
  // Three rounds, each racing from the revision left by the previous round's winner.
  for (int round = 0; round < 3; ++round) {
    auto current = read_voice_settings(path, defaults());
    ASSERT_TRUE(current);
    // Slots start empty and each thread fills only its own index, so no two threads write the same
    // element.
    std::vector<std::optional<SettingsResult<RevisedSettings>>> results(kWriters);
    std::vector<VoiceSettings> wanted(kWriters, current->settings);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // Distinct limits identify the winner; round 2, writer 3 asks for 1019, and all values lie
      // within 128 to 65536.
      wanted[i].audio_limit_mb = 1000 + static_cast<uint64_t>(round * kWriters + i);
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = save_voice_settings(path, wanted[i], current->revision);
      });
    }
    // Releases every thread at once, after all of them have been started.
    go = true;
    for (auto& t : threads) t.join();
    int wins = 0, winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      // After the joins every slot holds a result, so dereferencing the optional is defined.
      if (*results[i]) {
        ++wins;
        winner = i;
      } else {
        EXPECT_EQ(results[i]->error().kind, Kind::Changed);
      }
    }
    ASSERT_EQ(wins, 1);
    auto now = read_voice_settings(path, defaults());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->settings, wanted[winner]);
    // The page holds the winner's settings and the revision the winner was given back.
    EXPECT_EQ(now->revision, (*results[winner])->revision);
  }
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

TEST(SettingsStoreTest, ConcurrentWritersInProcesses) {
  TempDir dir;
  fs::path path = dir.path() / "settings.md";
  auto first = read_voice_settings(path, defaults());
  ASSERT_TRUE(first);
  constexpr int kWriters = 6;
  SlowRename slow;
  ScopedHistoryFs scoped(slow.hooked);
  // Children block reading this pipe; once every write end is closed the read returns end of file,
  // and all of them start together.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[1]);
      char c;
      (void)!::read(ready[0], &c, 1);  // every child starts when the pipe closes
      VoiceSettings s = first->settings;
      s.audio_limit_mb = 3000 + static_cast<uint64_t>(i);
      // Exit status 0 means a win, 1 means Changed and 2 means any other error; _exit ends the
      // child without running exit handlers or static destructors inherited from the test process.
      auto r = save_voice_settings(path, s, first->revision);
      ::_exit(r ? 0 : (r.error().kind == Kind::Changed ? 1 : 2));
    }
    children.push_back(pid);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  int wins = 0, changed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 2 counts toward neither total, so it makes the checks below fail.
    if (WEXITSTATUS(status) == 0) ++wins;
    if (WEXITSTATUS(status) == 1) ++changed;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(changed, kWriters - 1);
  auto now = read_voice_settings(path, defaults());
  ASSERT_TRUE(now);
  // Some child's limit, between 3000 and 3005, is now on the page.
  EXPECT_GE(now->settings.audio_limit_mb, 3000u);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

}  // namespace
}  // namespace tov::voice
