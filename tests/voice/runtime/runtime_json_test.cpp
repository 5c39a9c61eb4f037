// The bodies Voice writes and the payload rules it reads by.
#include "voice/runtime/runtime_json.h"

#include <gtest/gtest.h>

namespace tov::voice {
namespace {

// Default settings for the "local" provider with a fixed model id; every patch case starts from
// these.
VoiceSettings defaults() { return default_voice_settings("local", "voxtral-mini-4b-realtime-2602-q4-k-m"); }

// Applies one patch onto fresh defaults and gives "(accepted)" or the error text, so the cases
// below can list both kinds of answer in one column.
std::string patch_error(const char* patch_text) {
  auto patch = json_parse(patch_text);
  EXPECT_TRUE(patch) << patch_text;
  auto r = settings_from_json(defaults(), *patch);
  return r ? std::string("(accepted)") : r.error();
}

TEST(RuntimeJson, PayloadFieldReaders) {
  Json p = *json_parse(R"({"a":"x","empty":"","num":3,"nil":null,"expectedRevision":"abc"})");
  EXPECT_EQ(*string_field_from_payload(p, "a"), "x");
  // A missing field and a field that is present but unusable get different messages.
  EXPECT_EQ(string_field_from_payload(p, "entryId").error(), "Voice is missing entryId.");
  // An empty string fails in the same way as a value that is not a string.
  EXPECT_EQ(string_field_from_payload(p, "empty").error(), "Voice text is not valid.");
  EXPECT_EQ(string_field_from_payload(p, "num").error(), "Voice text is not valid.");
  // A payload that is not an object reports the field as missing.
  EXPECT_EQ(string_field_from_payload(Json::array(), "spoken").error(), "Voice is missing spoken.");
  EXPECT_EQ(string_field_from_payload(Json("text"), "spoken").error(), "Voice is missing spoken.");
  // Used as sent, untrimmed.
  EXPECT_EQ(*string_field_from_payload(Json{{"s", " x "}}, "s"), " x ");

  EXPECT_FALSE(optional_string_field(p, "missing")->has_value());
  EXPECT_EQ(**optional_string_field(p, "a"), "x");
  EXPECT_EQ(optional_string_field(p, "nil").error(), "Voice text is not valid.");

  EXPECT_EQ(*expected_revision_from_payload(p), "abc");
  // A missing, empty or non-string revision and a payload that is not an object all get the same
  // message.
  for (const char* bad : {R"({})", R"({"expectedRevision":""})", R"({"expectedRevision":5})", "[]"})
    EXPECT_EQ(expected_revision_from_payload(*json_parse(bad)).error(), "Voice settings changed. Read them again.")
        << bad;

  // Only the exact lowercase words are accepted; "Microphone" with a capital, a number and a
  // missing kind are all refused.
  struct Kind { const char* payload; std::optional<PermissionKind> kind; } kinds[] = {
      {R"({"kind":"microphone"})", PermissionKind::Microphone},
      {R"({"kind":"input-monitoring"})", PermissionKind::InputMonitoring},
      {R"({"kind":"accessibility"})", PermissionKind::Accessibility},
      {R"({"kind":"Microphone"})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (auto& k : kinds) {
    auto r = permission_kind_from_payload(*json_parse(k.payload));
    if (k.kind) EXPECT_EQ(*r, *k.kind) << k.payload;
    else EXPECT_EQ(r.error(), "Choose a Voice permission.") << k.payload;
  }
  EXPECT_EQ(*shortcut_action_from_str("toggle-dictation"), ShortcutAction::ToggleDictation);
  // Parsing is case-sensitive, as with permission kinds.
  EXPECT_EQ(shortcut_action_from_str("Push-to-talk").error(), "Choose a Voice shortcut.");
}

TEST(RuntimeJson, SettingsReplyHasItsFourteenKeysInByteOrder) {
  // Any 64-character revision will do, since the body only echoes it back.
  RevisedSettings rs{defaults(), std::string(64, 'a')};
  Json j = settings_json(rs);
  std::vector<std::string> keys;
  // Keys are collected in the order the JSON object iterates them, which must match the sorted
  // list below.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> expected = {"audioLimitMb", "copyFinalTextToClipboard", "language", "mode", "model",
                                       "pasteAtCursor", "provider", "revision", "route", "soundChoices",
                                       "sounds", "startSound", "stopSound", "voiceShortcuts"};
  EXPECT_EQ(keys, expected);
  // A local route carries no providerId.
  EXPECT_EQ(*json_dump(j["route"]), R"({"kind":"local","modelId":"voxtral-mini-4b-realtime-2602-q4-k-m"})");
  EXPECT_EQ(*json_dump(j["soundChoices"][0]), R"({"label":"Glass chime","value":"glass"})");
  EXPECT_EQ(j["soundChoices"].size(), 4u);
  EXPECT_EQ(*json_dump(j["voiceShortcuts"]),
            R"({"push-to-talk":{"chord":"Mod+Shift+K","type":"chord"},"toggle-dictation":{"chord":"Mod+Alt+K","type":"chord"}})");
  EXPECT_EQ(j["audioLimitMb"], 2048u);
  EXPECT_EQ(j["mode"], "after-recording");

  // A provider other than "local" turns the route into "remote" and adds providerId.
  rs.settings.provider = "cloudvoice";
  rs.settings.toggle_dictation = ShortcutBinding::disabled();
  j = settings_json(rs);
  EXPECT_EQ(*json_dump(j["route"]), R"({"kind":"remote","modelId":"voxtral-mini-4b-realtime-2602-q4-k-m","providerId":"cloudvoice"})");
  // A disabled binding is written with its type alone and has no chord.
  EXPECT_EQ(*json_dump(j["voiceShortcuts"]["toggle-dictation"]), R"({"type":"disabled"})");
}

TEST(RuntimeJson, SettingsPatchRulesAndTheirOrder) {
  // Each patch is applied to fresh defaults, and the first failing rule decides the message.
  struct Case { const char* patch; const char* answer; } cases[] = {
      {R"({})", "(accepted)"},
      {R"({"mode":null})", "Choose a Voice mode."},
      {R"({"mode":"streaming","language":"auto"})", "Choose a Voice mode."},
      {R"({"language":"auto"})", "Choose a Voice language."},
      {R"({"language":"Auto"})", "(accepted)"},
      {R"({"language":""})", "Choose a Voice language."},
      {R"({"route":{"kind":"local","modelId":"m"},"provider":5})", "(accepted)"},
      {R"({"route":{"kind":"cloud"}})", "Voice is missing modelId."},
      {R"({"route":{"kind":"cloud","modelId":"m"}})", "Choose a Voice route."},
      {R"({"route":{"kind":"remote","modelId":"m"}})", "Voice is missing providerId."},
      {R"({"route":"local"})", "Voice is missing kind."},
      {R"({"provider":""})", "Voice text is not valid."},
      {R"({"model":7})", "Voice text is not valid."},
      {R"({"audioLimitMb":128})", "(accepted)"},
      {R"({"audioLimitMb":65536})", "(accepted)"},
      {R"({"audioLimitMb":127})", "Choose an audio limit between 128 MB and 64 GB."},
      {R"({"audioLimitMb":65537})", "Choose an audio limit between 128 MB and 64 GB."},
      {R"({"audioLimitMb":128.0})", "Choose an audio limit between 128 MB and 64 GB."},
      {R"({"audioLimitMb":-1})", "Choose an audio limit between 128 MB and 64 GB."},
      {R"({"sounds":"yes"})", "Choose whether Voice uses sounds."},
      {R"({"startSound":"bell"})", "Choose a dictation sound."},
      {R"({"stopSound":"Glass"})", "Choose a dictation sound."},
      {R"({"stopSound":""})", "Voice text is not valid."},
      {R"({"copyFinalTextToClipboard":1})", "Choose whether Voice copies final text."},
      {R"({"pasteAtCursor":null})", "Choose whether Voice types the words in."},
      {R"({"voiceShortcuts":[]})", "Voice shortcuts are not valid."},
      {R"({"voiceShortcuts":{"hold":{"type":"disabled"}}})", "Choose a Voice shortcut."},
      {R"({"voiceShortcuts":{"toggle-dictation":{"type":"x"},"push-to-talk":{"type":"chord"}}})",
       "Voice is missing chord."},
      {R"({"voiceShortcuts":{"push-to-talk":3}})", "Voice is missing type."},
      {R"({"voiceShortcuts":{"push-to-talk":{"type":"chord","chord":"Mod+"}}})", "That Voice shortcut is not valid."},
      {R"({"voiceShortcuts":{"toggle-dictation":{"type":"chord","chord":"Hold Fn"}}})",
       "That Voice shortcut is not valid."},
  };
  for (auto& c : cases) EXPECT_EQ(patch_error(c.patch), c.answer) << c.patch;
}

TEST(RuntimeJson, SettingsPatchAppliesOntoACopy) {
  VoiceSettings current = defaults();
  current.push_to_talk = ShortcutBinding::disabled();
  // "expectedRevision" is ignored here and does not count as an unknown setting.
  auto r = settings_from_json(current, *json_parse(R"({
      "mode":"while-speaking","route":{"kind":"remote","modelId":"m2","providerId":"p"},
      "audioLimitMb":4096,"sounds":false,"startSound":"pop","pasteAtCursor":false,
      "voiceShortcuts":{"push-to-talk":{"type":"chord","chord":"Hold Fn"},
                        "toggle-dictation":{"type":"disabled"}},
      "expectedRevision":"ignored"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mode, CaptureMode::WhileSpeaking);
  // A remote route sets both the provider and the model.
  EXPECT_EQ(r->provider, "p");
  EXPECT_EQ(r->model, "m2");
  EXPECT_EQ(r->audio_limit_mb, 4096u);
  EXPECT_FALSE(r->sounds);
  EXPECT_EQ(r->start_sound, "pop");
  EXPECT_FALSE(r->paste_at_cursor);
  // "Hold Fn" for push-to-talk equals that action's shipped chord.
  EXPECT_EQ(r->push_to_talk, shipped_chord(ShortcutAction::PushToTalk));
  EXPECT_TRUE(r->toggle_dictation.is_disabled());
  // The patch returns a new value and leaves the settings passed in unchanged.
  EXPECT_TRUE(current.push_to_talk.is_disabled());  // untouched
}

TEST(RuntimeJson, VocabularyBodies) {
  VocabularyDocument d{"rev", {{"row-1", "tova", "Tovalmere"}}};
  EXPECT_EQ(*json_dump(vocabulary_json(d)),
            R"({"entries":[{"id":"row-1","replacement":"Tovalmere","spoken":"tova"}],"revision":"rev"})");
  // A valid payload is shown as its entry count in parentheses, so that counts and error texts
  // share one answer column.
  struct Case { const char* payload; const char* answer; } cases[] = {
      {R"({"entries":[]})", "(0)"},
      {R"({"entries":[{"spoken":"a","replacement":"b","id":"row-9"}]})", "(1)"},
      {R"({})", "Vocabulary is not valid."},
      {R"({"entries":{}})", "Vocabulary is not valid."},
      {R"({"entries":[{"spoken":"a"}]})", "Voice is missing replacement."},
      {R"({"entries":[5]})", "Voice is missing spoken."},
      {R"({"entries":[{"spoken":"a","replacement":"b"},{"spoken":""}]})", "Voice text is not valid."},
  };
  for (auto& c : cases) {
    auto r = vocabulary_entries_from_payload(*json_parse(c.payload));
    EXPECT_EQ(r ? "(" + std::to_string(r->size()) + ")" : r.error(), c.answer) << c.payload;
  }
}

TEST(RuntimeJson, EventBodiesAndFailedEmission) {
  EXPECT_EQ(*json_dump(dictation_notice_json("Hi.", true)), R"({"kind":"notice","message":"Hi.","type":"dictation-notice"})");
  // A notice that is not informational is sent with the kind "error".
  EXPECT_EQ(dictation_notice_json("Hi.", false)["kind"], "error");
  std::vector<Json> sent;
  VoiceEventSink ok = [&](const Json& b) { sent.push_back(b); return true; };
  // A sink that returns false means the body was not delivered; each emit function turns that into
  // its own error text.
  VoiceEventSink broken = [](const Json&) { return false; };
  RevisedSettings rs{defaults(), "r1"};
  EXPECT_TRUE(emit_settings_changed(ok, rs));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "settings-changed");
  EXPECT_EQ(sent[0]["settings"]["revision"], "r1");
  EXPECT_EQ(emit_settings_changed(broken, rs).error(), "Voice settings could not update the app.");

  ShortcutConflict c{ShortcutConflict::Kind::OtherAction, ShortcutAction::ToggleDictation, {}};
  EXPECT_TRUE(emit_shortcut_refused(ok, ShortcutAction::PushToTalk, c));
  // Index 1 because the settings-changed body came first, and the broken sink added nothing.
  EXPECT_EQ(sent[1]["action"], "push-to-talk");
  // A conflict with the other Voice action is reported as "voice-action".
  EXPECT_EQ(sent[1]["reason"], "voice-action");
  EXPECT_EQ(sent[1]["message"], shortcut_refusal_message(c));
  EXPECT_EQ(emit_shortcut_refused(broken, ShortcutAction::PushToTalk, c).error(),
            "Voice shortcut refusal could not reach Settings.");
}

}  // namespace
}  // namespace tov::voice
