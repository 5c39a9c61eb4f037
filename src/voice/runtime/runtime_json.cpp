/*
 * Converts between the JSON bodies the Voice pages send and receive and Voice's typed values. Each
 * reader checks one field and returns the first failure as a user-facing message in the Answer's
 * error. settings_from_json applies a partial patch over the current settings, and settings_json
 * writes them back with their revision. The event builders make the bodies pushed to the pages and
 * fail when the sink is empty or refuses the body.
 */
#include "voice/runtime/runtime_json.h"

#include "base/format.h"
#include "voice/runtime/sounds.h"

namespace tov::voice {
namespace {

// A non-object and a missing key both give null, so callers treat them alike: a "route" sent as a
// string, for example, makes its "kind" missing.
const Json* find_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

Answer<std::string_view> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

// An empty string is refused like a non-string. The view points into value's own storage and is
// only valid while that Json lives.
Answer<std::string_view> string_from_json(const Json& value) {
  if (!value.is_string()) return fail("Voice text is not valid.");
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty()) return fail("Voice text is not valid.");
  return std::string_view(s);
}

// A missing field names itself ("Voice is missing chord."); a present but bad one gets the generic
// text message.
Answer<std::string_view> string_field_from_payload(const Json& payload, std::string_view field) {
  const Json* v = find_key(payload, field);
  if (!v) return std::unexpected(format_braces("Voice is missing {}.", field));
  return string_from_json(*v);
}

// Absent gives an empty optional, a non-empty string gives an owned copy, and anything else
// present is an error.
Answer<std::optional<std::string>> optional_string_field(const Json& payload, std::string_view field) {
  const Json* v = find_key(payload, field);
  if (!v) return std::optional<std::string>();
  auto s = string_from_json(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::string(*s));
}

// Missing, non-string and empty revisions all give the same message, which tells the page to read
// the settings again.
Answer<std::string_view> expected_revision_from_payload(const Json& payload) {
  const Json* v = find_key(payload, "expectedRevision");
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    return fail("Voice settings changed. Read them again.");
  return std::string_view(v->get_ref<const std::string&>());
}

// Only these three exact words are accepted; a missing or non-string kind gets the same error as
// an unknown one.
Answer<PermissionKind> permission_kind_from_payload(const Json& payload) {
  const Json* v = find_key(payload, "kind");
  if (v && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "microphone") return PermissionKind::Microphone;
    if (s == "input-monitoring") return PermissionKind::InputMonitoring;
    if (s == "accessibility") return PermissionKind::Accessibility;
  }
  return std::unexpected(std::string("Choose a Voice permission."));
}

Answer<ShortcutAction> shortcut_action_from_str(std::string_view text) {
  if (auto a = parse_shortcut_action(text)) return *a;
  return std::unexpected(std::string("Choose a Voice shortcut."));
}

// Passes the pointer through when it names an object; null or any other type is an error.
Answer<const Json*> invalid_shortcuts_error(const Json* value) {
  if (!value || !value->is_object()) return std::unexpected(std::string("Voice shortcuts are not valid."));
  return value;
}

Answer<bool> paste_at_cursor_error(const Json* value) {
  if (!value || !value->is_boolean()) return std::unexpected(std::string("Choose whether Voice types the words in."));
  return value->get<bool>();
}

// A binding that is not disabled has its chord dereferenced, so such a binding must hold one.
Json shortcut_binding_json(const ShortcutBinding& binding) {
  Json j = Json::object();
  if (binding.is_disabled()) {
    j["type"] = "disabled";
  } else {
    j["type"] = "chord";
    j["chord"] = chord_text(*binding.chord);
  }
  return j;
}

// Taken by value so the revision can be moved out. Provider "local" makes a local route; any other
// provider becomes a remote route with that providerId. The flat provider and model are written as
// well, so the page can read either shape.
Json settings_json(RevisedSettings revised) {
  const VoiceSettings& s = revised.settings;
  Json route = Json::object();
  if (s.provider == "local") {
    route["kind"] = "local";
  } else {
    route["kind"] = "remote";
    route["providerId"] = s.provider;
  }
  route["modelId"] = s.model;
  Json shortcuts = Json::object();
  shortcuts[std::string(shortcut_action_word(ShortcutAction::PushToTalk))] = shortcut_binding_json(s.push_to_talk);
  shortcuts[std::string(shortcut_action_word(ShortcutAction::ToggleDictation))] =
      shortcut_binding_json(s.toggle_dictation);
  Json choices = Json::array();
  for (const auto& c : sound_choices()) {
    Json row = Json::object();
    row["value"] = std::string(c.id);
    row["label"] = std::string(c.label);
    choices.push_back(std::move(row));
  }
  Json j = Json::object();
  j["revision"] = std::move(revised.revision);
  // Every mode other than WhileSpeaking is written as after-recording.
  j["mode"] = s.mode == CaptureMode::WhileSpeaking ? "while-speaking" : "after-recording";
  j["language"] = s.language;
  j["provider"] = s.provider;
  j["model"] = s.model;
  j["route"] = std::move(route);
  j["voiceShortcuts"] = std::move(shortcuts);
  j["sounds"] = s.sounds;
  j["audioLimitMb"] = s.audio_limit_mb;
  j["startSound"] = s.start_sound;
  j["stopSound"] = s.stop_sound;
  j["soundChoices"] = std::move(choices);
  j["copyFinalTextToClipboard"] = s.copy_final_text_to_clipboard;
  j["pasteAtCursor"] = s.paste_at_cursor;
  return j;
}

namespace {

// Type must be "disabled" or "chord". A chord equal to the legacy shipped text becomes this
// action's current shipped chord without parsing; any other chord is parsed, then normalised for
// the action.
Answer<ShortcutBinding> binding_from_json(ShortcutAction action, const Json& entry) {
  auto type = string_field_from_payload(entry, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "disabled") return ShortcutBinding::disabled();
  if (*type != "chord") return std::unexpected(std::string("That Voice shortcut is not valid."));
  auto chord = string_field_from_payload(entry, "chord");
  if (!chord) return std::unexpected(chord.error());
  if (*chord == legacy_shipped_chord_text(action)) return shipped_chord(action);
  auto parsed = parse_chord(*chord);
  if (!parsed) return std::unexpected(std::string("That Voice shortcut is not valid."));
  return normalize_shortcut_binding(action, ShortcutBinding::of(std::move(*parsed)));
}

Answer<std::string> sound_from_json(const Json& value) {
  auto id = string_from_json(value);
  if (!id) return std::unexpected(id.error());
  // The id kept is the one from the found sound, not the page's text.
  auto sound = find_sound(*id);
  if (!sound) return std::unexpected(std::string("Choose a dictation sound."));
  return std::string(sound->id);
}

// v must not be null; callers only pass a find_key result they have already checked.
Answer<bool> boolean(const Json* v, std::string_view message) {
  if (!v->is_boolean()) return std::unexpected(std::string(message));
  return v->get<bool>();
}

}  // namespace

// Works on a copy with both bindings cloned, so a failure leaves current untouched and nothing is
// half applied. Keys missing from the patch keep their current values. Checks run in this fixed
// order, so a patch with a bad mode and a bad language reports the mode.
Answer<VoiceSettings> settings_from_json(const VoiceSettings& current, const Json& patch) {
  VoiceSettings s = current;
  s.push_to_talk = clone_shortcut_binding(current.push_to_talk);
  s.toggle_dictation = clone_shortcut_binding(current.toggle_dictation);
  auto err = [](std::string_view m) { return std::unexpected(std::string(m)); };

  if (const Json* v = find_key(patch, "mode")) {
    if (v->is_string() && *v == "after-recording") s.mode = CaptureMode::AfterRecording;
    else if (v->is_string() && *v == "while-speaking") s.mode = CaptureMode::WhileSpeaking;
    else return err("Choose a Voice mode.");
  }
  if (const Json* v = find_key(patch, "language")) {
    // "auto" is refused along with non-strings and the empty string.
    if (!v->is_string() || v->get_ref<const std::string&>().empty() || *v == "auto")
      return err("Choose a Voice language.");
    s.language = v->get<std::string>();
  }
  // A route object wins over the flat keys, which are then ignored. Both kind and modelId are
  // required even for local, and providerId for remote: {"kind":"local","modelId":"x"} sets
  // provider "local" and model "x".
  if (const Json* route = find_key(patch, "route")) {
    auto kind = string_field_from_payload(*route, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto model = string_field_from_payload(*route, "modelId");
    if (!model) return std::unexpected(model.error());
    if (*kind == "remote") {
      auto provider = string_field_from_payload(*route, "providerId");
      if (!provider) return std::unexpected(provider.error());
      s.provider = std::string(*provider);
    } else if (*kind == "local") {
      s.provider = "local";
    } else {
      return err("Choose a Voice route.");
    }
    s.model = std::string(*model);
  } else {
    if (const Json* v = find_key(patch, "provider")) {
      auto p = string_from_json(*v);
      if (!p) return std::unexpected(p.error());
      s.provider = std::string(*p);
    }
    if (const Json* v = find_key(patch, "model")) {
      auto m = string_from_json(*v);
      if (!m) return std::unexpected(m.error());
      s.model = std::string(*m);
    }
  }
  if (const Json* v = find_key(patch, "audioLimitMb")) {
    // Only non-negative whole numbers pass: -5 is an integer but negative, and 2.5 is not an
    // integer, so both give the range message.
    bool whole = v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0);
    uint64_t n = whole ? v->get<uint64_t>() : 0;
    if (!whole || n < kMinAudioLimitMb || n > kMaxAudioLimitMb)
      return err("Choose an audio limit between 128 MB and 64 GB.");
    s.audio_limit_mb = n;
  }
  if (const Json* v = find_key(patch, "sounds")) {
    auto b = boolean(v, "Choose whether Voice uses sounds.");
    if (!b) return std::unexpected(b.error());
    s.sounds = *b;
  }
  if (const Json* v = find_key(patch, "startSound")) {
    auto id = sound_from_json(*v);
    if (!id) return std::unexpected(id.error());
    s.start_sound = std::move(*id);
  }
  if (const Json* v = find_key(patch, "stopSound")) {
    auto id = sound_from_json(*v);
    if (!id) return std::unexpected(id.error());
    s.stop_sound = std::move(*id);
  }
  if (const Json* v = find_key(patch, "copyFinalTextToClipboard")) {
    auto b = boolean(v, "Choose whether Voice copies final text.");
    if (!b) return std::unexpected(b.error());
    s.copy_final_text_to_clipboard = *b;
  }
  if (const Json* v = find_key(patch, "pasteAtCursor")) {
    auto b = paste_at_cursor_error(v);
    if (!b) return std::unexpected(b.error());
    s.paste_at_cursor = *b;
  }
  // Every key must name an action. Only the actions listed are replaced, so a patch naming just
  // one action keeps the other binding.
  if (const Json* v = find_key(patch, "voiceShortcuts")) {
    auto shortcuts = invalid_shortcuts_error(v);
    if (!shortcuts) return std::unexpected(shortcuts.error());
    // Byte order of the keys decides which bad entry is reported first.
    for (const auto& [key, entry] : (*shortcuts)->items()) {
      auto action = shortcut_action_from_str(key);
      if (!action) return std::unexpected(action.error());
      auto binding = binding_from_json(*action, entry);
      if (!binding) return std::unexpected(binding.error());
      (*action == ShortcutAction::PushToTalk ? s.push_to_talk : s.toggle_dictation) = std::move(*binding);
    }
  }
  return s;
}

// Rows keep the document's order, each with its id, next to the document's revision.
Json vocabulary_json(const VocabularyDocument& document) {
  Json entries = Json::array();
  for (const auto& e : document.entries) {
    Json row = Json::object();
    row["id"] = e.id;
    row["spoken"] = e.spoken;
    row["replacement"] = e.replacement;
    entries.push_back(std::move(row));
  }
  Json j = Json::object();
  j["revision"] = document.revision;
  j["entries"] = std::move(entries);
  return j;
}

// Both fields must be non-empty strings; the row built from the page carries no id.
Answer<VocabularyRow> vocabulary_entry_from_json(const Json& value) {
  auto spoken = string_field_from_payload(value, "spoken");
  if (!spoken) return std::unexpected(spoken.error());
  auto replacement = string_field_from_payload(value, "replacement");
  if (!replacement) return std::unexpected(replacement.error());
  return VocabularyRow{std::string(*spoken), std::string(*replacement)};
}

// The first bad row fails the whole list; an empty array gives no rows.
Answer<std::vector<VocabularyRow>> vocabulary_entries_from_payload(const Json& payload) {
  const Json* entries = find_key(payload, "entries");
  if (!entries || !entries->is_array()) return std::unexpected(std::string("Vocabulary is not valid."));
  std::vector<VocabularyRow> rows;
  rows.reserve(entries->size());
  for (const auto& e : *entries) {
    auto row = vocabulary_entry_from_json(e);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// When is_notice is false the kind is "error".
Json dictation_notice_json(std::string_view message, bool is_notice) {
  Json j = Json::object();
  j["type"] = "dictation-notice";
  j["message"] = std::string(message);
  j["kind"] = is_notice ? "notice" : "error";
  return j;
}

Json history_changed_json() {
  Json j = Json::object();
  j["type"] = "history-changed";
  return j;
}

// The body carries the full settings, revision included. It fails when the sink is empty or
// returns false.
Answer<void> emit_settings_changed(const VoiceEventSink& emit, const RevisedSettings& settings) {
  Json j = Json::object();
  j["type"] = "settings-changed";
  j["settings"] = settings_json(settings);
  if (!emit || !emit(j)) return std::unexpected(std::string("Voice settings could not update the app."));
  return {};
}

// The body names the action, the conflict's reason code and the message for it, and fails like
// emit_settings_changed.
Answer<void> emit_shortcut_refused(const VoiceEventSink& emit, ShortcutAction action,
                                   const ShortcutConflict& conflict) {
  Json j = Json::object();
  j["type"] = "shortcut-refused";
  j["action"] = std::string(shortcut_action_word(action));
  j["reason"] = std::string(shortcut_conflict_reason(conflict));
  j["message"] = shortcut_refusal_message(conflict);
  if (!emit || !emit(j)) return std::unexpected(std::string("Voice shortcut refusal could not reach Settings."));
  return {};
}

}  // namespace tov::voice
