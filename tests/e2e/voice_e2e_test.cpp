// Voice requests from a real payload page in the real program: every request's
// answer, the gates before the server's port is known and after a failed
// start, the settings-changed event, and the pages on disk afterwards.
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/test_env.h"
#include "voice/history/history_io.h"
#include "support/desktop_harness.h"

namespace tov {
namespace {

using namespace std::chrono_literals;
using test::DesktopRun;
using test::DesktopRunOptions;

std::string answer_of(const Json& answers, const char* key) {
  if (!answers.contains(key)) return "(not asked)";
  const Json& a = answers[key];
  if (a.value("ok", false)) return json_dump(a["value"]).value_or("(unwritable)");
  return a["error"].is_string() ? a["error"].get<std::string>() : std::string("(not text)");
}

TEST(VoiceE2E, EveryRequestAnswersFromAPayloadPage) {
  DesktopRunOptions o;
  o.home_page = "/e2e/voice.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  // Two finished recordings with sealed audio for the history requests.
  auto captures = run.home() / "voice-history" / "voice-captures";
  auto assets = run.home() / "voice-history" / "assets";
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::is_directory(assets); }, 60s));
  for (const char* id : {"capture-1", "capture-2"}) {
    std::string doc = test::read_text(std::filesystem::path(TOVALMERE_SOURCE_DIR) / "tests/voice/history/golden/inserted.md");
    const std::string name = id;
    for (size_t at = 0; (at = doc.find("capture-1", at)) != std::string::npos; at += name.size()) doc.replace(at, 9, name);
    test::write_text(captures / (std::string(id) + ".md"), doc);
    auto header = voice::wav_header(1600);
    test::write_text(assets / (std::string(id) + ".wav"),
                     std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(3200, '\x01'));
  }
  run.write_report("voice-seeded", Json(true));
  auto first = run.wait_report("voice-first", 60s);
  ASSERT_TRUE(first) << "the Voice page never reported";
  const Json& a = (*first)["answers"];

  constexpr const char* kUnavailable = "Voice is unavailable.";
  constexpr const char* kNotYet = "Voice does not support that request yet.";
  constexpr const char* kChanged = "Voice settings changed. Read them again.";
  constexpr const char* kVocabularyChanged = "Vocabulary changed. Read it again.";
  struct Case { const char* key; std::string answer; } cases[] = {
      // The live part is up: the gated requests reach the session, which is idle.
      {"state", "null"},
      {"captureStart", "Voice is missing mode."},
      {"captureStop", "Voice is not recording."},
      {"captureCancel", "Voice is not ready for that action."},
      {"acknowledge", "That Voice delivery is no longer pending."},
      {"shortcutCancel", "null"},
      {"copy", "That recording is unavailable."},
      // Fields read before the gate.
      {"shortcutCaptureNoAction", "Voice is missing action."},
      {"permissionNoKind", "Choose a Voice permission."},
      {"permissionSettingsNoKind", "Choose a Voice permission."},
      {"copyNoKind", "Voice is missing kind."},
      // Settings.
      {"settingsNoRevision", kChanged},
      {"settingsBadMode", "Choose a Voice mode."},
      {"settingsAuto", "Choose a Voice language."},
      {"settingsBadLimit", "Choose an audio limit between 128 MB and 64 GB."},
      {"settingsUpdate", "null"},
      {"settingsStale", kChanged},
      {"restore", "null"},
      {"restoreNoAction", "Voice is missing action."},
      {"restoreAllStale", kChanged},
      // Vocabulary.
      {"vocabularyCreateEmpty", "Voice text is not valid."},
      {"vocabularyCreateNoRevision", kChanged},
      {"vocabularyCreate", "null"},
      {"vocabularyCreateStale", kVocabularyChanged},
      {"vocabularyUpdateRow2", kVocabularyChanged},
      {"vocabularyUpdate", "null"},
      {"vocabularyReplaceBad", "Voice is missing replacement."},
      {"vocabularyReplace", "null"},
      {"vocabularyDelete", "null"},
      // History and retries over the recordings put there.
      {"historyDeleteNoId", "Voice is missing captureId."},
      {"historyDelete", "null"},
      {"historyDeleteAgain", "That recording could not be deleted."},
      {"historyDeleteBadId", "That recording is unavailable."},
      {"audioUrlMissing", "That recording is unavailable."},
      {"retryDetailNoRef", "Voice is missing attemptRef."},
      {"retryDetail", "That retry attempt is unavailable."},
      {"retryTranscribe", "null"},
      // Sounds: the run has no sound server to play on.
      {"previewNoSound", "Voice is missing sound."},
      {"previewCapital", "Choose a dictation sound."},
      {"preview", "This sound could not be played. Check your audio output."},
      {"unknownName", kNotYet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(a, c.key), c.answer) << c.key;
    if (!a[c.key].value("ok", false)) {
      EXPECT_EQ(a[c.key].value("type", ""), "string") << c.key;
    }
  }
  // What the desktop of the run allows decides these answers; none is the gate's.
  for (const char* key : {"availability", "shortcutCapture", "permission", "permissionSettings"})
    EXPECT_NE(answer_of(a, key), kUnavailable) << key;
  EXPECT_EQ(a["availability"]["value"].value("support", ""), "available");

  Json settings = a["settingsAfter"]["value"];
  EXPECT_EQ(settings["audioLimitMb"], 4096);
  std::string page = test::read_text(run.home() / "voice-history" / "settings.md");
  EXPECT_NE(page.find("audioLimitMb: 4096"), std::string::npos) << page;
  EXPECT_EQ(a["settingsRead"]["value"].size(), 14u);
  EXPECT_EQ(answer_of(a, "vocabularyAfterDelete"),
            R"({"entries":[{"id":"row-1","replacement":"2","spoken":"two"}],"revision":")" +
                voice::sha256_hex(test::read_text(run.home() / "voice-history" / "vocabulary.md")) + "\"}");

  const Json& listed = a["historyList"]["value"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["finalText"], "Hello.");
  EXPECT_EQ(listed[0]["audioAvailable"], true);
  EXPECT_EQ(answer_of(a, "audioUrl").rfind("\"tovalmere-voice://localhost/", 0), 0u) << answer_of(a, "audioUrl");
  EXPECT_FALSE(std::filesystem::exists(captures / "capture-2.md"));
  EXPECT_FALSE(std::filesystem::exists(assets / "capture-2.wav"));
  // The retry ran without a speech model: finished as a failed transcription.
  const Json& after = a["historyListAfterRetry"]["value"];
  ASSERT_EQ(after.size(), 1u) << after.dump();
  ASSERT_EQ(after[0]["retryAttempts"].size(), 1u) << after.dump();
  const Json& attempt = after[0]["retryAttempts"][0];
  EXPECT_EQ(attempt["outcome"], "saved");
  EXPECT_EQ(attempt["failureKind"], "transcription");
  EXPECT_EQ(attempt["deliveryResult"], "not-attempted");
  EXPECT_EQ(after[0]["finalText"], "Hello.") << "a retry never changes the capture's own texts";
  size_t history_changed = 0;
  for (const auto& e : (*first)["heard"]) history_changed += e.value("type", "") == "history-changed";
  EXPECT_EQ(history_changed, 2u) << (*first)["heard"].dump();

  // One settings-changed event for each saved change, with the new revision
  // (the first is the shortcut cancel's, which tells the pages the settings as they are).
  std::vector<Json> changed;
  for (const auto& e : (*first)["heard"])
    if (e.value("type", "") == "settings-changed") changed.push_back(e);
  ASSERT_EQ(changed.size(), 3u) << (*first)["heard"].dump();
  changed.erase(changed.begin());
  EXPECT_EQ(changed[0]["settings"]["audioLimitMb"], 4096);
  EXPECT_EQ(changed[0]["settings"]["revision"], settings["revision"]);
  EXPECT_EQ(changed[1]["settings"]["revision"], voice::sha256_hex(page));

  // Without the ready file, and more than 2 s after the last attempt.
  std::filesystem::remove(run.home() / "desktop" / "server-port-orbel");
  run.write_report("voice-go", Json(true));
  auto second = run.wait_report("voice-second", 60s);
  ASSERT_TRUE(second) << "the Voice page never finished its second round";
  const Json& b = (*second)["answers"];
  // The live part stays once built; only a start needs the ready file again.
  EXPECT_EQ(answer_of(b, "stateWaiting"), "null");
  EXPECT_EQ(answer_of(b, "stateAgain"), "null");
  EXPECT_EQ(answer_of(b, "captureStartWaiting"), "Voice is waiting for the app to start.");
  EXPECT_EQ(answer_of(b, "historyOpenWaiting"), "Voice history is unavailable.");
  EXPECT_EQ(b["settingsStillRead"]["value"]["audioLimitMb"], 4096);
}

}  // namespace
}  // namespace tov
