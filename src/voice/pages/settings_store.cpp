/*
 * Reads, edits and stores the Voice settings page: a front matter of key lines plus a
 * voice-shortcuts block with one entry per action. parse_voice_settings turns the front matter
 * into VoiceSettings and fills defaults for absent keys. render_voice_settings edits only the
 * lines whose values changed, then re-parses and refuses any text that would not read back as the
 * wanted settings. read_voice_settings seeds a missing page and returns the settings with a sha256
 * revision of the bytes; save_voice_settings requires that revision and writes through
 * replace_page. SettingsPageCache keeps one read keyed by path and file identity.
 */
#include "voice/pages/settings_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "voice/history/history_codec.h"
#include "voice/pages/page_store.h"
#include "voice/pages/sound_choices.h"
#include "base/sha256.h"

namespace tov::voice {
namespace {

using Kind = SettingsError::Kind;
using Lines = std::vector<std::string>;

constexpr std::string_view kShortcutsKey = "voice-shortcuts";
// Fixes the order of the two actions; read_shortcuts and render_shortcuts index both this array
// and their own results by the same k.
constexpr std::array<ShortcutAction, 2> kActions = {ShortcutAction::PushToTalk, ShortcutAction::ToggleDictation};

// Shared by every write in the process so that successive temporary sibling names differ.
std::atomic<uint64_t> temporary_counter{1};

std::unexpected<SettingsError> fail(Kind kind) { return std::unexpected(SettingsError::of(kind)); }

// ---- Page format ---------------------------------------------------------------

// The index of the closing "---" when the first line opens a front matter.
std::optional<size_t> front_matter_close(const Lines& lines) {
  // The front matter must open on the first line; with no opening "---" there, or no closing one,
  // there is no front matter and parsing fails as Invalid.
  if (lines.empty() || strip_trailing_cr(lines[0]) != "---") return std::nullopt;
  for (size_t i = 1; i < lines.size(); ++i)
    if (strip_trailing_cr(lines[i]) == "---") return i;
  return std::nullopt;
}

bool starts_with_space(std::string_view line) { return begins_with_white_space(strip_trailing_cr(line)); }

bool is_key_line(std::string_view line, std::string_view key) {
  if (starts_with_space(line)) return false;
  std::string_view t = strip_trailing_cr(line);
  // A key line starts at column 0 with the key followed directly by a colon: "mode: x" matches
  // mode, while "modes: x" and " mode: x" do not.
  return t.size() > key.size() && t.starts_with(key) && t[key.size()] == ':';
}

std::string_view key_value(std::string_view line, std::string_view key) {
  // The value is whatever follows the colon, trimmed of Unicode white space after the CR of a CR
  // LF line is removed.
  return trim_white_space(strip_trailing_cr(line).substr(key.size() + 1));
}

// Key lines of `key` inside the front matter that closes at `close`.
std::vector<size_t> key_lines(const Lines& lines, size_t close, std::string_view key) {
  std::vector<size_t> out;
  // Searches only between the opening and closing dashes, so keys in the body never count.
  for (size_t i = 1; i < close; ++i)
    if (is_key_line(lines[i], key)) out.push_back(i);
  return out;
}

// Apostrophes (doubled inside), one JSON string literal, or literal text.
std::optional<std::string> decode_scalar(std::string_view v) {
  // Single-quoted form: a doubled quote inside becomes one, so 'it''s' gives it's, and a lone
  // inner quote is kept as it is.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  // A value starting with a double quote must parse as a JSON string or it is rejected; any other
  // value is taken literally.
  if (!v.empty() && v.front() == '"') {
    auto j = json_parse(v);
    if (!j || !j->is_string()) return std::nullopt;
    return j->get<std::string>();
  }
  return std::string(v);
}

// A scalar key's decoded value, nothing when absent, or invalid.
SettingsResult<std::optional<std::string>> scalar(const Lines& lines, size_t close, std::string_view key) {
  auto found = key_lines(lines, close, key);
  // An absent key yields an empty optional so callers apply their default; a key given twice is
  // Invalid.
  if (found.empty()) return std::optional<std::string>{};
  if (found.size() > 1) return fail(Kind::Invalid);
  size_t i = found[0];
  // An indented line right after the key means a block value, which a scalar key does not accept.
  if (i + 1 < close && starts_with_space(lines[i + 1])) return fail(Kind::Invalid);
  auto decoded = decode_scalar(key_value(lines[i], key));
  if (!decoded) return fail(Kind::Invalid);
  return decoded;
}

SettingsResult<bool> boolean(const Lines& lines, size_t close, std::string_view key) {
  auto v = scalar(lines, close, key);
  if (!v) return std::unexpected(v.error());
  // An absent boolean key reads as true, which is why key_edits writes only false values.
  if (!*v) return true;
  if (**v == "true") return true;
  if (**v == "false") return false;
  return fail(Kind::Invalid);
}

std::optional<uint64_t> parse_audio_limit(std::string_view v) {
  // One leading plus sign is allowed; the loop stops before n*10+d can overflow, and the result
  // must lie within the allowed megabyte range.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !is_ascii_digits(v)) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n < kMinAudioLimitMb || n > kMaxAudioLimitMb) return std::nullopt;
  return n;
}

// ---- The shortcuts block ----------------------------------------------------------

struct ShortcutBlock {
  // Every voice-shortcuts key line; the remaining fields are filled only when there is exactly
  // one.
  std::vector<size_t> headers;
  bool header_has_value = false;
  size_t header = 0;     // with exactly one header
  size_t block_end = 0;  // the block is (header, block_end)
};

ShortcutBlock find_shortcut_block(const Lines& lines, size_t close) {
  ShortcutBlock b;
  b.headers = key_lines(lines, close, kShortcutsKey);
  if (b.headers.size() != 1) return b;
  b.header = b.headers[0];
  // A value on the header line itself, such as "voice-shortcuts: x", is not a block;
  // read_shortcuts then disables both actions.
  b.header_has_value = !key_value(lines[b.header], kShortcutsKey).empty();
  b.block_end = b.header + 1;
  while (b.block_end < close) {
    const std::string& l = lines[b.block_end];
    // The block runs over lines indented with a space or tab and stops at the first blank line,
    // the first unindented line, or the closing dashes.
    if (strip_trailing_cr(l).empty() || (l[0] != ' ' && l[0] != '\t')) break;
    ++b.block_end;
  }
  return b;
}

std::string action_line_text(ShortcutAction action) {
  // Entry lines must equal this text exactly, two spaces, the action word and a colon, so other
  // indentation or a trailing value is not an entry.
  return "  " + std::string(shortcut_action_word(action)) + ":";
}

struct ActionEntry {
  size_t count = 0;  // action lines in the block
  size_t line = 0;   // the action line, with exactly one
  size_t end = 0;    // entry lines are (line, end)
};

ActionEntry find_action_entry(const Lines& lines, const ShortcutBlock& b, ShortcutAction action) {
  ActionEntry e;
  std::string wanted = action_line_text(action);
  for (size_t i = b.header + 1; i < b.block_end; ++i) {
    if (strip_trailing_cr(lines[i]) != wanted) continue;
    // count records duplicates, and line keeps the first match.
    if (e.count++ == 0) e.line = i;
  }
  if (e.count == 1) {
    e.end = e.line + 1;
    while (e.end < b.block_end && lines[e.end].starts_with("    ")) ++e.end;
  }
  return e;
}

struct EntryReading {
  ShortcutBinding binding;
  bool malformed = false;
  bool foreign_line = false;  // a non-blank line that is no type or chord field
};

EntryReading read_entry(const Lines& lines, const ActionEntry& e, ShortcutAction action) {
  EntryReading r;
  std::vector<std::string_view> types, chords;
  for (size_t i = e.line + 1; i < e.end; ++i) {
    std::string_view t = strip_trailing_cr(lines[i]);
    // Field values are whatever follows the prefix, trimmed; other non-blank lines are noted as
    // foreign but do not by themselves make the entry malformed.
    if (t.starts_with("    type:")) {
      types.push_back(trim_white_space(t.substr(9)));
    } else if (t.starts_with("    chord:")) {
      chords.push_back(trim_white_space(t.substr(10)));
    } else if (!trim_white_space(t).empty()) {
      r.foreign_line = true;
    }
  }
  // Starts as malformed so every early return below reports malformed with the binding left as
  // constructed.
  r.malformed = true;
  if (types.size() != 1 || chords.size() > 1) return r;
  auto type = decode_scalar(types[0]);
  if (!type) return r;
  if (*type == "disabled") {
    // A disabled entry must carry no chord field.
    r.malformed = !chords.empty();
    return r;
  }
  if (*type != "chord" || chords.empty()) return r;
  auto text = decode_scalar(chords[0]);
  if (!text) return r;
  // The legacy text for the shipped chord maps to the current shipped chord instead of being
  // parsed.
  if (*text == legacy_shipped_chord_text(action)) {
    r.binding = shipped_chord(action);
  } else {
    auto chord = parse_chord(*text);
    if (!chord) return r;
    r.binding = ShortcutBinding::of(std::move(*chord));
  }
  r.binding = normalize_shortcut_binding(action, r.binding);
  r.malformed = false;
  return r;
}

std::pair<ShortcutBinding, ShortcutBinding> read_shortcuts(const Lines& lines, size_t close) {
  ShortcutBlock b = find_shortcut_block(lines, close);
  // No block gives both shipped shortcuts, and a repeated or valued header gives both disabled.
  // Inside a single block, a missing action keeps its shipped chord, a duplicated one is disabled,
  // and a single entry takes whatever binding read_entry produced.
  if (b.headers.empty()) return shipped_voice_shortcuts();
  if (b.headers.size() > 1 || b.header_has_value) return {ShortcutBinding::disabled(), ShortcutBinding::disabled()};
  std::array<ShortcutBinding, 2> out;
  for (size_t k = 0; k < 2; ++k) {
    ActionEntry e = find_action_entry(lines, b, kActions[k]);
    if (e.count == 0) out[k] = shipped_chord(kActions[k]);
    else if (e.count > 1) out[k] = ShortcutBinding::disabled();
    else out[k] = read_entry(lines, e, kActions[k]).binding;
  }
  return {out[0], out[1]};
}

// ---- Rendering ----------------------------------------------------------------------

SettingsResult<std::string> json_value(std::string_view text) {
  auto literal = json_string_literal(text);
  // A text with no JSON literal surfaces as Invalid.
  if (!literal) return fail(Kind::Invalid);
  return *literal;
}

// The key line a value needs, or nothing when the value is its default.
struct KeyEdit {
  std::string_view key;
  // changed is true for every key when there are no old settings to compare with; an empty value
  // means the line is removed or never written.
  bool changed;
  std::optional<std::string> value;
};

SettingsResult<std::vector<KeyEdit>> key_edits(const VoiceSettings& s, const VoiceSettings* old) {
  auto text_value = [](const std::string& v, std::string_view def) -> SettingsResult<std::optional<std::string>> {
    if (v == def) return std::optional<std::string>{};
    auto j = json_value(v);
    if (!j) return std::unexpected(j.error());
    return std::optional<std::string>(*j);
  };
  // Language and both sounds are left out at their defaults, while provider and model are always
  // written as JSON literals.
  auto language = text_value(s.language, "automatic");
  auto provider = json_value(s.provider);
  auto model = json_value(s.model);
  auto start = text_value(s.start_sound, "glass");
  auto stop = text_value(s.stop_sound, "purr");
  for (const auto* r : {&language, &start, &stop})
    if (!*r) return std::unexpected(r->error());
  if (!provider) return std::unexpected(provider.error());
  if (!model) return std::unexpected(model.error());
  // Booleans default to true, so only false gets a line.
  auto flag = [](bool v) { return v ? std::optional<std::string>{} : std::optional<std::string>("false"); };
  // A null old means the seed page is being filled, so every key counts as changed.
  bool all = old == nullptr;
  return std::vector<KeyEdit>{
      {"mode", all || s.mode != old->mode,
       s.mode == CaptureMode::AfterRecording ? std::nullopt
                                             : std::optional<std::string>(capture_mode_name(s.mode))},
      {"language", all || s.language != old->language, *language},
      {"provider", all || s.provider != old->provider, *provider},
      {"model", all || s.model != old->model, *model},
      {"startSound", all || s.start_sound != old->start_sound, *start},
      {"stopSound", all || s.stop_sound != old->stop_sound, *stop},
      {"audioLimitMb", all || s.audio_limit_mb != old->audio_limit_mb,
       s.audio_limit_mb == kDefaultAudioLimitMb ? std::nullopt
                                                : std::optional<std::string>(std::to_string(s.audio_limit_mb))},
      {"sounds", all || s.sounds != old->sounds, flag(s.sounds)},
      {"copyFinalTextToClipboard", all || s.copy_final_text_to_clipboard != old->copy_final_text_to_clipboard,
       flag(s.copy_final_text_to_clipboard)},
      {"pasteAtCursor", all || s.paste_at_cursor != old->paste_at_cursor, flag(s.paste_at_cursor)},
  };
}

std::vector<std::string> entry_lines(ShortcutAction action, const ShortcutBinding& binding, const std::string& cr) {
  // cr is "\r" or empty to match the page's line ending, and it is added to every line produced.
  std::vector<std::string> out{action_line_text(action) + cr};
  if (binding.is_disabled()) {
    out.push_back("    type: disabled" + cr);
  } else {
    out.push_back("    type: chord" + cr);
    // Canonical chord text is ASCII, so the literal always exists.
    out.push_back("    chord: " + json_string_literal(chord_text(*binding.chord)).value_or("\"\"") + cr);
  }
  return out;
}

SettingsResult<void> render_shortcuts(Lines& lines, const VoiceSettings& s, const std::string& cr) {
  const std::array<const ShortcutBinding*, 2> wanted = {&s.push_to_talk, &s.toggle_dictation};
  bool both_disabled = s.push_to_talk.is_disabled() && s.toggle_dictation.is_disabled();
  size_t close = *front_matter_close(lines);
  ShortcutBlock b = find_shortcut_block(lines, close);
  // A page whose block already reads as both disabled is left alone when both are wanted disabled;
  // any other change to such a block is refused as Invalid rather than rewritten.
  if (b.headers.size() > 1 || (b.headers.size() == 1 && b.header_has_value)) {
    // Such a page already reads as both disabled.
    if (both_disabled) return {};
    return fail(Kind::Invalid);
  }
  if (b.headers.empty()) {
    auto [ptt, toggle] = shipped_voice_shortcuts();
    // With no block, shipped values need no lines; otherwise an empty header goes just before the
    // closing dashes and is filled by the loop.
    if (s.push_to_talk == ptt && s.toggle_dictation == toggle) return {};
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(close), std::string(kShortcutsKey) + ":" + cr);
  }
  for (size_t k = 0; k < 2; ++k) {
    ShortcutAction action = kActions[k];
    const ShortcutBinding& next = *wanted[k];
    // Recomputed on each pass because the previous action's insert or replace shifts line indexes.
    close = *front_matter_close(lines);
    b = find_shortcut_block(lines, close);
    ActionEntry e = find_action_entry(lines, b, action);
    auto fresh = entry_lines(action, next, cr);
    if (e.count > 1) {
      // Duplicated entries already read as disabled, so a disabled wish needs no edit.
      if (next.is_disabled()) continue;
      return fail(Kind::Invalid);
    }
    if (e.count == 0) {
      // A missing entry is appended at the end of the block.
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(b.block_end), fresh.begin(), fresh.end());
      continue;
    }
    EntryReading old = read_entry(lines, e, action);
    // A malformed entry stays as it is when disabled is wanted; the final read-back in
    // render_voice_settings checks that the page still reads as wanted.
    if (old.malformed && next.is_disabled()) continue;
    if (!old.malformed && old.binding == next) continue;
    // Lines the store does not own are never dropped.
    if (!old.malformed && old.foreign_line) return fail(Kind::Invalid);
    // Replaces the lines from e.line up to e.end in place, so the entry keeps its position in the
    // block.
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(e.line), lines.begin() + static_cast<ptrdiff_t>(e.end));
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(e.line), fresh.begin(), fresh.end());
  }
  close = *front_matter_close(lines);
  b = find_shortcut_block(lines, close);
  // A header left without entries is removed; a missing block reads back as both shipped chords.
  if (b.headers.size() == 1 && b.block_end == b.header + 1) lines.erase(lines.begin() + static_cast<ptrdiff_t>(b.header));
  return {};
}

}  // namespace

VoiceSettings default_voice_settings(std::string_view provider, std::string_view model) {
  VoiceSettings s;
  s.provider = std::string(provider);
  s.model = std::string(model);
  auto [ptt, toggle] = shipped_voice_shortcuts();
  s.push_to_talk = std::move(ptt);
  s.toggle_dictation = std::move(toggle);
  return s;
}

SettingsResult<VoiceSettings> parse_voice_settings(std::string_view text) {
  // Invalid UTF-8 is refused before any line is examined.
  if (!is_valid_utf8(text)) return fail(Kind::Invalid);
  Lines lines = split_lines(text).lines;
  auto close_at = front_matter_close(lines);
  if (!close_at) return fail(Kind::Invalid);
  size_t close = *close_at;
  // Starts from defaults with an empty provider and model; the loop below requires both keys, so
  // these empty values never survive.
  VoiceSettings s = default_voice_settings("", "");

  auto mode = scalar(lines, close, "mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode) {
    auto m = parse_capture_mode(**mode);
    if (!m) return fail(Kind::Invalid);
    s.mode = *m;
  }
  auto language = scalar(lines, close, "language");
  if (!language) return std::unexpected(language.error());
  if (*language) {
    // An empty language or the literal "auto" is refused; the default is "automatic", which is
    // written by leaving the key out.
    if ((*language)->empty() || **language == "auto") return fail(Kind::Invalid);
    s.language = std::move(**language);
  }
  for (auto [key, field] : {std::pair{"provider", &s.provider}, std::pair{"model", &s.model}}) {
    auto v = scalar(lines, close, key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->empty()) return fail(Kind::Invalid);
    *field = std::move(**v);
  }
  auto sounds = boolean(lines, close, "sounds");
  if (!sounds) return std::unexpected(sounds.error());
  s.sounds = *sounds;
  for (auto [key, field] : {std::pair{"startSound", &s.start_sound}, std::pair{"stopSound", &s.stop_sound}}) {
    auto v = scalar(lines, close, key);
    if (!v) return std::unexpected(v.error());
    if (*v) *field = std::move(**v);
  }
  // Sound names, whether read or defaulted, must be known to find_sound.
  if (!find_sound(s.start_sound) || !find_sound(s.stop_sound)) return fail(Kind::Invalid);
  auto limit = scalar(lines, close, "audioLimitMb");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) {
    auto n = parse_audio_limit(**limit);
    if (!n) return fail(Kind::Invalid);
    s.audio_limit_mb = *n;
  }
  auto copy = boolean(lines, close, "copyFinalTextToClipboard");
  if (!copy) return std::unexpected(copy.error());
  s.copy_final_text_to_clipboard = *copy;
  auto paste = boolean(lines, close, "pasteAtCursor");
  if (!paste) return std::unexpected(paste.error());
  s.paste_at_cursor = *paste;
  // Shortcut problems never fail the parse; they fall back to shipped or disabled bindings.
  auto [ptt, toggle] = read_shortcuts(lines, close);
  s.push_to_talk = std::move(ptt);
  s.toggle_dictation = std::move(toggle);
  return s;
}

SettingsResult<std::string> render_voice_settings(std::string_view existing, const VoiceSettings& settings) {
  // Refuses settings that parse_voice_settings would reject before any text is built.
  if (settings.provider.empty() || settings.model.empty() || settings.language.empty() ||
      settings.language == "auto")
    return fail(Kind::Invalid);
  // The seed text is never parsed; every key counts as changed, and its shortcuts are always
  // rendered.
  bool seed = existing == kSettingsSeed;
  std::optional<VoiceSettings> old;
  if (!seed) {
    auto parsed = parse_voice_settings(existing);
    if (!parsed) return std::unexpected(parsed.error());
    old = std::move(*parsed);
  }
  auto split = split_lines(existing);
  Lines& lines = split.lines;
  // New lines copy the page's line ending: if the page holds any CR LF, each new line ends in CR.
  std::string cr = split.crlf ? "\r" : "";

  auto edits = key_edits(settings, old ? &*old : nullptr);
  if (!edits) return std::unexpected(edits.error());
  for (const KeyEdit& edit : *edits) {
    if (!edit.changed) continue;
    // close is looked up afresh for each edit because earlier inserts and erases move it.
    size_t close = *front_matter_close(lines);
    auto found = key_lines(lines, close, edit.key);
    // A key given twice is refused rather than guessing which line to edit.
    if (found.size() > 1) return fail(Kind::Invalid);
    std::optional<std::string> line;
    if (edit.value) line = std::string(edit.key) + ": " + *edit.value + cr;
    if (found.size() == 1) {
      if (line) lines[found[0]] = std::move(*line);
      else lines.erase(lines.begin() + static_cast<ptrdiff_t>(found[0]));
    } else if (line) {
      // A new key goes just before the closing dashes, after the existing keys.
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(close), std::move(*line));
    }
  }

  if (seed || old->push_to_talk != settings.push_to_talk || old->toggle_dictation != settings.toggle_dictation)
    if (auto r = render_shortcuts(lines, settings, cr); !r) return std::unexpected(r.error());

  // The final LF is kept or left off, as it was in the page read.
  std::string next = join_lines(lines, ends_with_lf(existing));
  // Only a page that reads back as exactly these settings is ever written.
  auto back = parse_voice_settings(next);
  if (!back || *back != settings) return fail(Kind::Invalid);
  return next;
}

SettingsResult<RevisedSettings> read_voice_settings(const fs::path& path, const VoiceSettings& defaults) {
  // The folder is made first so that a missing page can be created in it.
  if (auto r = create_page_folder(path); !r) return std::unexpected(SettingsError::from_io(r.error()));
  // The page is seeded only when its metadata cannot be read; create_page keeps a page another
  // writer made first, and the read below reports what is actually there.
  if (!page_metadata_readable(path)) {
    auto text = render_voice_settings(kSettingsSeed, defaults);
    if (!text) return std::unexpected(text.error());
    if (auto r = create_page(path, *text, temporary_counter); !r)
      return std::unexpected(SettingsError::from_io(r.error()));
  }
  auto bytes = read_page_bytes(path);
  if (!bytes) return std::unexpected(SettingsError::from_io(bytes.error()));
  // The revision hashes the exact bytes read, before validation, so save_voice_settings can
  // compare it against bytes read the same way.
  std::string revision = sha256_hex(*bytes);
  if (!is_valid_utf8(*bytes)) return fail(Kind::Invalid);
  auto settings = parse_voice_settings(*bytes);
  if (!settings) return std::unexpected(settings.error());
  return RevisedSettings{std::move(*settings), std::move(revision)};
}

SettingsResult<RevisedSettings> save_voice_settings(const fs::path& path, const VoiceSettings& settings,
                                                    std::string_view expected_revision) {
  auto bytes = read_page_bytes(path);
  if (!bytes) return std::unexpected(SettingsError::from_io(bytes.error()));
  // A page changed since the caller's read is reported as Changed before rendering; replace_page
  // checks again under its lock.
  if (sha256_hex(*bytes) != expected_revision) return fail(Kind::Changed);
  if (!is_valid_utf8(*bytes)) return fail(Kind::Invalid);
  auto next = render_voice_settings(*bytes, settings);
  if (!next) return std::unexpected(next.error());
  auto written = replace_page(path, *bytes, *next, temporary_counter);
  if (!written) {
    if (written.error().kind == PageWriteError::Kind::Changed) return fail(Kind::Changed);
    return std::unexpected(SettingsError::from_io(written.error().io));
  }
  // The new revision is the hash of the text written, which is what the next read returns if
  // nobody else writes in between.
  return RevisedSettings{settings, sha256_hex(*next)};
}

namespace {

// Nanoseconds since the epoch, 0 before it.
uint64_t epoch_ns(int64_t sec, int64_t nsec) {
  // Times before the epoch clamp to 0, which makes such a page look old.
  if (sec < 0) return 0;
  // For example, sec 2 and nsec 5 give 2000000005.
  return static_cast<uint64_t>(sec) * 1'000'000'000u + static_cast<uint64_t>(nsec);
}

// The page changed clearly before `read_at`; a page stamped later than the
// clock (a clock set back) is never trusted.
bool settled_before(const FileIdentity& id, WallTime read_at) {
  uint64_t changed = std::max(epoch_ns(id.mtime_sec, id.mtime_nsec), epoch_ns(id.ctime_sec, id.ctime_nsec));
  uint64_t at = epoch_ns(static_cast<int64_t>(read_at.seconds), read_at.nanos);
  // Trusted only when the later of mtime and ctime lies at least kSettledPageAgeMs before the read
  // time; a page stamped in the future never passes.
  return changed + kSettledPageAgeMs * 1'000'000u <= at;
}

}  // namespace

SettingsPageCache::SettingsPageCache(std::function<WallTime()> wall) : wall_(std::move(wall)) {
  // Defaults to wall_now when no clock is given.
  if (!wall_) wall_ = wall_now;
}

SettingsResult<RevisedSettings> SettingsPageCache::read(const fs::path& path, const VoiceSettings& defaults) {
  // The clock first, then the identity: a change after the look is later than both.
  WallTime at = wall_();
  auto before = file_identity(path);
  // The kept value is reused only for the same path and identical file identity, and only if it
  // was marked trusted; a read of a page changed inside the settling window always reads again.
  if (before && kept_ && kept_->trusted && kept_->path == path && kept_->identity == *before) return kept_->value;
  // Dropped before re-reading so that a failed read leaves nothing cached.
  kept_.reset();
  // The identity kept is the one seen before this read; if the page is replaced during the read,
  // the next identity check misses and reads again.
  auto read = read_voice_settings(path, defaults);
  // A page made by this read is looked at again next time.
  if (read && before) kept_ = Kept{path, *before, settled_before(*before, at), *read};
  return read;
}

void SettingsPageCache::forget() { kept_.reset(); }

std::optional<FileIdentity> SettingsPageCache::trusted_identity(const fs::path& path) const {
  // Nothing unless the kept read is for this path and was trusted.
  if (!kept_ || !kept_->trusted || kept_->path != path) return std::nullopt;
  return kept_->identity;
}

}  // namespace tov::voice
