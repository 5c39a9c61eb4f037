// Voice start, the request dispatcher's table, gates and field order.
#include "voice/runtime/runtime.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_sounds.h"

#include "voice/runtime/runtime_fixture.h"

namespace tov::voice {
namespace {

using test::RuntimeFixture;

// The 27 request names this file expects the dispatcher to route; each must answer unavailable
// whenever no runtime is installed.
const char* kAllRequests[] = {
    "tovalmere.voice.state", "tovalmere.voice.availability", "tovalmere.voice.capture.start",
    "tovalmere.voice.capture.stop", "tovalmere.voice.capture.cancel", "tovalmere.voice.capture.acknowledge-delivery",
    "tovalmere.voice.settings.read", "tovalmere.voice.settings.update", "tovalmere.voice.shortcut.capture",
    "tovalmere.voice.shortcut.cancel", "tovalmere.voice.shortcut.restore", "tovalmere.voice.shortcut.restore-all",
    "tovalmere.voice.vocabulary.read", "tovalmere.voice.vocabulary.create", "tovalmere.voice.vocabulary.update",
    "tovalmere.voice.vocabulary.delete", "tovalmere.voice.vocabulary.replace", "tovalmere.voice.history.list",
    "tovalmere.voice.history.open", "tovalmere.voice.history.copy", "tovalmere.voice.history.delete",
    "tovalmere.voice.history.audio-url", "tovalmere.voice.history.retry-detail",
    "tovalmere.voice.history.retry-transcribe", "tovalmere.voice.sound.preview",
    "tovalmere.voice.permission.request", "tovalmere.voice.permission.open-settings",
};

// The shared runtime fixture, used as is.
class VoiceRuntimeTest : public RuntimeFixture {};

// The same answer before start and after stop_voice_for_exit shows that stopping for exit returns
// every request to the no-runtime answer.
TEST_F(VoiceRuntimeTest, EveryRequestAnswersUnavailableWithoutARuntime) {
  for (const char* name : kAllRequests) EXPECT_EQ(ask(name), "Voice is unavailable.") << name;
  start(options());
  // settings.read is ungated, so it gets a real answer straight after start even with no ready
  // file.
  EXPECT_NE(ask("tovalmere.voice.settings.read"), "Voice is unavailable.");
  stop_voice_for_exit();
  for (const char* name : kAllRequests) EXPECT_EQ(ask(name), "Voice is unavailable.") << name;
}

// Matching is exact and case-sensitive: a capital letter, a truncated name, a bare prefix, an
// empty name, a trailing space and a group name without its action all get the unsupported answer,
// not unavailable.
TEST_F(VoiceRuntimeTest, NamesAreExact) {
  start(options());
  for (const char* name : {"tovalmere.voice.State", "tovalmere.voice.history.lis", "tovalmere.voice.", "",
                           "tovalmere.voice.history.list ", "tovalmere.voice.capture"})
    EXPECT_EQ(ask(name), "Voice does not support that request yet.") << name;
}

TEST_F(VoiceRuntimeTest, StartMakesTheHistoryAndRecoversBeforeAnyRequest) {
  // Starts true so the test fails if the hook never runs; the hook overwrites it with whether the
  // runtime slot is already filled.
  bool slot_filled_during_recovery = true;
  int recovered = 0;
  auto o = options();
  o.recover_history = [&](const std::filesystem::path& h) -> Answer<std::vector<std::string>> {
    // Recovery is given home.path(), and history()/assets already exists when it runs, so the
    // layout is made before recovery.
    EXPECT_EQ(h, home.path());
    EXPECT_TRUE(std::filesystem::is_directory(history() / "assets"));
    slot_filled_during_recovery = voice_runtime_installed();
    ++recovered;
    return std::vector<std::string>{};
  };
  start(std::move(o));
  EXPECT_EQ(recovered, 1);
  // The slot was empty during recovery, so no request can be answered until recovery has finished.
  EXPECT_FALSE(slot_filled_during_recovery);
  for (const char* f : {"voice-captures", "assets", "collections"})
    EXPECT_TRUE(std::filesystem::is_directory(history() / f)) << f;
  EXPECT_TRUE(std::filesystem::is_regular_file(history() / "index.md"));
  EXPECT_TRUE(voice_runtime_installed());
  // The pump flag is set by start and cleared by stop_voice_for_exit.
  EXPECT_TRUE(voice_pump_running_flag()->load());
  stop_voice_for_exit();
  EXPECT_FALSE(voice_pump_running_flag()->load());
}

// A recovery error is replaced by the fixed recovery message rather than its own "x" text; a
// plain-file home fails at opening; neither leaves a runtime installed.
TEST_F(VoiceRuntimeTest, StartFailuresLeaveNoRuntime) {
  auto o = options();
  o.recover_history = [](const std::filesystem::path&) -> Answer<std::vector<std::string>> {
    return std::unexpected(std::string("x"));
  };
  auto r = start_voice_runtime(app, home.path(), ready_file(), std::move(o));
  EXPECT_EQ(r.error(), "Voice history recovery could not start.");
  EXPECT_FALSE(voice_runtime_installed());

  tov::test::write_text(home / "plain-file", "");
  r = start_voice_runtime(app, home / "plain-file", ready_file(), options());
  EXPECT_EQ(r.error(), "Voice history could not be opened.");
  EXPECT_FALSE(voice_runtime_installed());
}

TEST_F(VoiceRuntimeTest, GatesBeforeTheServerIsReadyAndAfterAFailedAttempt) {
  start(options());
  // Ungated requests work from the start.
  EXPECT_EQ(ask_value("tovalmere.voice.settings.read")["provider"], "local");
  EXPECT_EQ(ask_value("tovalmere.voice.vocabulary.read")["entries"], Json::array());

  EXPECT_EQ(ask("tovalmere.voice.capture.start"), "Voice is waiting for the app to start.");
  EXPECT_EQ(ask("tovalmere.voice.state"), "Voice is unavailable.");  // within 2 s
  // The first gated attempt at capture.start holds the gate for 2 s: at 1999 ms requests still
  // answer unavailable, and one more ms reaches 2000, when the gate is tried again and answers
  // waiting.
  now_ms += 1999;
  EXPECT_EQ(ask("tovalmere.voice.availability"), "Voice is unavailable.");
  now_ms += 1;
  EXPECT_EQ(ask("tovalmere.voice.state"), "Voice is waiting for the app to start.");

  // The server is ready, but the live part cannot be built yet.
  write_ready(4712);
  // The hold from the last attempt has passed, so capture.stop tries to build the live part; the
  // build fails here and the request answers unavailable.
  now_ms += 2000;
  EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "Voice is unavailable.");
  now_ms += 2000;
  // A full 2000 ms passes after each name, so each one makes its own attempt and each fails the
  // same way.
  for (const char* gated : {"tovalmere.voice.state", "tovalmere.voice.capture.start", "tovalmere.voice.capture.cancel",
                            "tovalmere.voice.capture.acknowledge-delivery", "tovalmere.voice.shortcut.cancel"}) {
    EXPECT_EQ(ask(gated), "Voice is unavailable.") << gated;
    now_ms += 2000;
  }
  // A ready file that names no port.
  tov::test::write_text(ready_file(), "47a2");
  // "47a2" names no port, so the gate counts the server as not ready again and answers waiting
  // instead of unavailable.
  EXPECT_EQ(ask("tovalmere.voice.state"), "Voice is waiting for the app to start.");
}

TEST_F(VoiceRuntimeTest, AnUnreadableSettingsPageStopsTheStart) {
  // With options(true) the live part can be built, but a directory named settings.md cannot be
  // read as the settings page.
  start(options(true));
  write_ready(4712);
  std::filesystem::create_directories(history() / "settings.md");
  EXPECT_EQ(ask("tovalmere.voice.state"), "Voice settings could not be read.");
  // Asked again at once, inside the hold, state answers unavailable, while the ungated
  // settings.read reports the read error directly and no live part is left.
  EXPECT_EQ(ask("tovalmere.voice.state"), "Voice is unavailable.");
  EXPECT_EQ(ask("tovalmere.voice.settings.read"), "Voice settings could not be read.");
  EXPECT_EQ(live, nullptr);
}

TEST_F(VoiceRuntimeTest, FieldsAreReadBeforeTheGateWhereTheTableSaysSo) {
  start(options());  // not ready: any gate would answer "waiting"
  // The server is not ready, so every gate would answer waiting; getting the field message instead
  // shows these fields are read before the gate. Payloads that are not objects (7, null, a string,
  // an array) count as missing the field, a number or an empty string where text is expected is
  // invalid text, the permission kind is case-sensitive, and a restore without expectedRevision
  // answers as a settings conflict.
  struct Case { const char* name; const char* payload; const char* answer; } cases[] = {
      {"tovalmere.voice.history.copy", R"({"captureId":"capture-1"})", "Voice is missing kind."},
      {"tovalmere.voice.history.copy", R"({"kind":"final"})", "Voice is missing captureId."},
      {"tovalmere.voice.permission.request", R"({"kind":"Microphone"})", "Choose a Voice permission."},
      {"tovalmere.voice.permission.open-settings", R"({})", "Choose a Voice permission."},
      {"tovalmere.voice.shortcut.capture", R"({})", "Voice is missing action."},
      {"tovalmere.voice.shortcut.capture", R"({"action":""})", "Voice text is not valid."},
      {"tovalmere.voice.shortcut.capture", R"({"action":"hold"})", "Choose a Voice shortcut."},
      {"tovalmere.voice.history.delete", R"([])", "Voice is missing captureId."},
      {"tovalmere.voice.history.audio-url", R"("capture-1")", "Voice is missing captureId."},
      {"tovalmere.voice.history.retry-detail", R"({"captureId":"c"})", "Voice is missing attemptRef."},
      {"tovalmere.voice.sound.preview", R"(null)", "Voice is missing sound."},
      {"tovalmere.voice.vocabulary.create", R"(7)", "Voice is missing spoken."},
      {"tovalmere.voice.vocabulary.update", R"({})", "Voice is missing entryId."},
      {"tovalmere.voice.vocabulary.delete", R"({"entryId":3})", "Voice text is not valid."},
      {"tovalmere.voice.vocabulary.replace", R"({"entries":"x"})", "Vocabulary is not valid."},
      {"tovalmere.voice.shortcut.restore", R"({"action":"push-to-talk"})", "Voice settings changed. Read them again."},
      {"tovalmere.voice.shortcut.restore", R"({"expectedRevision":"r"})", "Voice is missing action."},
      {"tovalmere.voice.shortcut.restore-all", R"({})", "Voice settings changed. Read them again."},
  };
  // Every payload is a valid JSON literal, so json_parse always has a value to dereference.
  for (auto& c : cases) EXPECT_EQ(ask(c.name, *json_parse(c.payload)), c.answer) << c.name << " " << c.payload;
  // The capture requests answer the gate before reading anything.
  now_ms += 5000;
  // Even after 5000 ms capture.start answers the gate before looking at its payload, so a string
  // payload still gets waiting.
  EXPECT_EQ(ask("tovalmere.voice.capture.start", Json("not an object")), "Voice is waiting for the app to start.");
}

TEST_F(VoiceRuntimeTest, WithALivePartGatedRequestsReachIt) {
  start_live();
  // The first gated request builds the live part and answers null, since no state has been stored
  // yet.
  EXPECT_EQ(ask("tovalmere.voice.state"), "null");
  ASSERT_NE(live, nullptr);
  // The indicator URL is built from port 4712 in the ready file plus the voice-indicator path.
  EXPECT_EQ(indicator_url, "http://127.0.0.1:4712/voice-indicator");
  store_shared_voice_state(live->state, Json{{"state", "listening"}});
  // ask_value holds what was read, so storing idle afterwards does not change the listening value
  // already in copy.
  Json copy = ask_value("tovalmere.voice.state");
  store_shared_voice_state(live->state, Json{{"state", "idle"}});
  EXPECT_EQ(copy["state"], "listening");
  EXPECT_EQ(ask("tovalmere.voice.state"), R"({"state":"idle"})");

  EXPECT_EQ(ask("tovalmere.voice.capture.start", Json{{"target", "tovalmere-composer"}}), "null");
  // The live part gets a base URL built from the ready file's port, ending in a slash.
  EXPECT_EQ(live->base_url_seen, "http://127.0.0.1:4712/");
  EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "null");
  EXPECT_EQ(ask("tovalmere.voice.capture.cancel"), "null");
  EXPECT_EQ(ask("tovalmere.voice.capture.acknowledge-delivery"), "null");
  EXPECT_EQ(ask("tovalmere.voice.shortcut.capture", Json{{"action", "toggle-dictation"}}), "null");
  EXPECT_EQ(ask("tovalmere.voice.shortcut.cancel"), "null");
  // Exactly one settings-changed event comes out of these six requests.
  EXPECT_EQ(events_of("settings-changed").size(), 1u);
  // The live part sees one call per request, in request order, and shortcut.capture passes its
  // action along.
  EXPECT_EQ(live->calls, (std::vector<std::string>{"start_recording", "stop_recording", "cancel_recording",
                                                   "acknowledge_delivery", "begin_shortcut_capture toggle-dictation",
                                                   "end_shortcut_capture"}));
  // permission.request answers with the permission state as an object.
  EXPECT_EQ(ask("tovalmere.voice.permission.request", Json{{"kind", "microphone"}}), R"({"state":"granted"})");
  EXPECT_EQ(ask("tovalmere.voice.permission.open-settings", Json{{"kind", "accessibility"}}), "null");
  // When opening the settings fails, the answer is a fixed message.
  live->settings_open_ok = false;
  EXPECT_EQ(ask("tovalmere.voice.permission.open-settings", Json{{"kind", "accessibility"}}),
            "Permission settings could not be opened.");

  // The ready file gone after the start: a capture start waits again.
  std::filesystem::remove(ready_file());
  // Once the ready file is gone, capture.start waits again while capture.stop still reaches the
  // live part.
  EXPECT_EQ(ask("tovalmere.voice.capture.start"), "Voice is waiting for the app to start.");
  EXPECT_EQ(ask("tovalmere.voice.capture.stop"), "null");
}

TEST_F(VoiceRuntimeTest, HistoryRequestsGoThroughOneTable) {
  auto o = options(true);
  std::vector<std::string> seen;
  // Each history handler is replaced by a recorder; seen shows which handler ran, with which
  // arguments and in what order.
  o.history.list = [&](const std::filesystem::path& h) -> Answer<Json> {
    // The list handler gets the history root, whose filename matches home's in the check at the
    // end.
    seen.push_back("list " + h.filename().string());
    return Json::array();
  };
  o.history.copy = [&](const std::filesystem::path&, std::string_view id, std::string_view kind,
                       const std::function<bool(std::string_view)>& write) -> Answer<Json> {
    seen.push_back("copy " + std::string(id) + " " + std::string(kind));
    // write is the runtime's callback; when it returns false the handler's error becomes the
    // request's answer.
    if (!write("the final text")) return std::unexpected(std::string("Text could not be copied."));
    return Json(nullptr);
  };
  o.history.remove = [&](const std::filesystem::path&, std::string_view id, const VoiceEventSink& emit) -> Answer<Json> {
    seen.push_back("delete " + std::string(id));
    // emit delivers the event to the app; if that fails the handler answers with its own message.
    if (!emit(history_changed_json())) return std::unexpected(std::string("Voice history could not update the app."));
    return Json(nullptr);
  };
  o.retry.detail = [&](const std::filesystem::path&, std::string_view id, std::string_view ref) -> Answer<Json> {
    seen.push_back("detail " + std::string(id) + " " + std::string(ref));
    return Json::object();
  };
  start(std::move(o));
  EXPECT_EQ(ask("tovalmere.voice.history.list"), "[]");
  EXPECT_EQ(ask("tovalmere.voice.history.delete", Json{{"captureId", "capture-1-2-3"}}), "null");
  EXPECT_EQ(events_of("history-changed").size(), 1u);
  EXPECT_EQ(ask("tovalmere.voice.history.retry-detail", Json{{"captureId", "c"}, {"attemptRef", "a"}}), "{}");
  // Copy needs the live part.
  EXPECT_EQ(ask("tovalmere.voice.history.copy", Json{{"captureId", "c"}, {"kind", "raw"}}),
            "Voice is waiting for the app to start.");
  // After the ready file is written and the 2000 ms hold has passed, copy can build the live part
  // and reach its handler.
  write_ready(4713);
  now_ms += 2000;
  EXPECT_EQ(ask("tovalmere.voice.history.copy", Json{{"captureId", "c"}, {"kind", "raw"}}), "null");
  // The handler's write lands on the live part's pasteboard.
  EXPECT_EQ(live->pasted, "the final text");
  // A failing pasteboard makes write return false, so the handler's "Text could not be copied."
  // becomes the answer.
  live->pasteboard_ok = false;
  EXPECT_EQ(ask("tovalmere.voice.history.copy", Json{{"captureId", "c"}, {"kind", "final"}}), "Text could not be copied.");
  // The first copy, refused by the gate, is missing from seen, so the gate runs before the
  // handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"list " + home.path().filename().string(), "delete capture-1-2-3",
                                            "detail c a", "copy c raw", "copy c final"}));
}

TEST_F(VoiceRuntimeTest, SoundPreview) {
  auto o = options();
  auto sounds = std::make_shared<platform::FakeSounds>();
  o.services.sounds = sounds;
  start(std::move(o));
  // A request names sounds in lower case and the service gets a capitalized name: "Glass" is
  // refused, while "glass" plays as "Glass".
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "Glass"}}), "Choose a dictation sound.");
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "glass"}}), "null");
  // With "Tink" removed from the known sounds, "tink" fails at opening; with play_fails set,
  // "purr" opens but fails to play.
  sounds->known.erase("Tink");
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "tink"}}), "This sound could not be opened.");
  sounds->play_fails = true;
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "purr"}}),
            "This sound could not be played. Check your audio output.");
  auto played = sounds->plays();
  ASSERT_EQ(played.size(), 1u);  // only the one that could be opened and played
  EXPECT_EQ(played[0].name, "Glass");
  // The preview plays at volume 0.65.
  EXPECT_FLOAT_EQ(played[0].volume, 0.65f);
}

TEST_F(VoiceRuntimeTest, AvailabilitySnapshot) {
  auto o = options(true);
  auto permissions = std::make_shared<platform::FakePermissions>();
  // Undetermined microphone access is reported as "unknown", listening as inputMonitoring
  // "granted", and missing accessibility as "denied".
  permissions->microphone = platform::MicrophoneAccess::Undetermined;
  permissions->listen = true;
  permissions->accessibility = false;
  o.services.permissions = permissions;
  start(std::move(o));
  write_ready(4712);
  post_dictation_notice("First.");
  Json a = ask_value("tovalmere.voice.availability");
  EXPECT_EQ(a["support"], "available");
  EXPECT_EQ(a["capability"], "packaged-orbel");
  EXPECT_EQ(a["permission"], "unknown");
  // The dump lists the keys alphabetically.
  EXPECT_EQ(*json_dump(a["permissions"]), R"({"accessibility":"denied","inputMonitoring":"granted","microphone":"unknown"})");
  EXPECT_EQ(a["keyboardListening"], true);
  EXPECT_EQ(a["dictationNotice"], "First.");
  EXPECT_TRUE(a["reason"].is_null());
  // diagnostics has ten fields; only the type of the pass count is checked.
  EXPECT_EQ(a["diagnostics"].size(), 10u);
  EXPECT_TRUE(a["diagnostics"]["mainThreadPassCount"].is_number_unsigned());
  // keyboardListening follows live->listening on every request, and clearing the notice turns
  // dictationNotice null.
  live->listening = false;
  clear_dictation_notice();
  a = ask_value("tovalmere.voice.availability");
  EXPECT_EQ(a["keyboardListening"], false);
  EXPECT_TRUE(a["dictationNotice"].is_null());
}

TEST_F(VoiceRuntimeTest, DictationNotices) {
  // Before the runtime: kept, never emitted.
  post_dictation_notice("Early.");
  EXPECT_EQ(current_dictation_notice(), "Early.");
  EXPECT_TRUE(app.emitted.empty());
  start(options());
  // set_dictation_notice with true emits kind "notice"; post_dictation_notice emits kind "error".
  set_dictation_notice("One.", true);
  post_dictation_notice("Two.");
  auto notices = events_of("dictation-notice");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(*json_dump(notices[0]), R"({"kind":"notice","message":"One.","type":"dictation-notice"})");
  EXPECT_EQ(notices[1]["kind"], "error");
  EXPECT_EQ(current_dictation_notice(), "Two.");
  // Clearing the notice emits no event, so the count stays at two.
  clear_dictation_notice();
  EXPECT_FALSE(current_dictation_notice());
  EXPECT_EQ(events_of("dictation-notice").size(), 2u);
  // Codes 7 and 4 share one text; code 1 has its own.
  EXPECT_EQ(dictation_notice_text(7), dictation_notice_text(4));
  EXPECT_EQ(dictation_notice_text(1), "Voice is not ready for that action.");
}

TEST_F(VoiceRuntimeTest, JobsAreAnsweredOnTheirChannel) {
  start(options());
  auto [tx, rx] = oneshot_channel<VoiceReply>();
  // run_voice_job answers on the job's oneshot sender; try_recv right after it shows the reply was
  // sent before run_voice_job returned.
  run_voice_job(VoiceJob{std::move(tx), "tovalmere.voice.sound.preview", Json::object()});
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Voice is missing sound.");
  // A caller that gave up: the reply is dropped quietly.
  auto [tx2, rx2] = oneshot_channel<VoiceReply>();
  // The receiver is dropped before the job runs, so the reply has nowhere to go, and the runtime
  // stays installed.
  rx2.reset();
  run_voice_job(VoiceJob{std::move(tx2), "tovalmere.voice.settings.read", Json::object()});
  EXPECT_TRUE(voice_runtime_installed());
}

}  // namespace
}  // namespace tov::voice
