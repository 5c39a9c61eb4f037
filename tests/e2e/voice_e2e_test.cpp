// Voice requests from a real payload page in the real program: every request's
// answer, the gates before the server's port is known and after a failed
// start, the settings-changed event, and the pages on disk afterwards.
#include <gtest/gtest.h>

#include "base/sha256.h"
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

#define REQUIRE_RUN(run) \
  if (!(run).ok()) GTEST_SKIP() << "no virtual display could be started (is Xvfb installed?)"

TEST(VoiceE2E, EveryRequestAnswersFromAPayloadPage) {
  DesktopRunOptions o;
  o.home_page = "/e2e/voice.html";
  o.trace = false;
  DesktopRun run(o);
  REQUIRE_RUN(run);
  auto first = run.wait_report("voice-first", 60s);
  ASSERT_TRUE(first) << "the Voice page never reported";
  const Json& a = (*first)["answers"];

  constexpr const char* kUnavailable = "Voice is unavailable.";
  constexpr const char* kNotYet = "Voice does not support that request yet.";
  constexpr const char* kChanged = "Voice settings changed. Read them again.";
  constexpr const char* kVocabularyChanged = "Vocabulary changed. Read it again.";
  struct Case { const char* key; std::string answer; } cases[] = {
      // The live part cannot be built yet: every gate answers the failed attempt.
      {"state", kUnavailable},
      {"availability", kUnavailable},
      {"captureStart", kUnavailable},
      {"captureStop", kUnavailable},
      {"captureCancel", kUnavailable},
      {"acknowledge", kUnavailable},
      {"shortcutCapture", kUnavailable},
      {"shortcutCancel", kUnavailable},
      {"permission", kUnavailable},
      {"permissionSettings", kUnavailable},
      {"copy", kUnavailable},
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
      // History and retries are not wired to their storage yet.
      {"historyList", kNotYet},
      {"historyOpen", kNotYet},
      {"historyDeleteNoId", "Voice is missing captureId."},
      {"historyDelete", kNotYet},
      {"audioUrl", kNotYet},
      {"retryDetailNoRef", "Voice is missing attemptRef."},
      {"retryDetail", kNotYet},
      {"retryTranscribe", kNotYet},
      // Sounds: no sound output is wired yet.
      {"previewNoSound", "Voice is missing sound."},
      {"previewCapital", "Choose a dictation sound."},
      {"preview", "This sound could not be opened."},
      {"unknownName", kNotYet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(a, c.key), c.answer) << c.key;
    if (!a[c.key].value("ok", false)) EXPECT_EQ(a[c.key].value("type", ""), "string") << c.key;
  }

  Json settings = a["settingsAfter"]["value"];
  EXPECT_EQ(settings["audioLimitMb"], 4096);
  std::string page = test::read_text(run.home() / "voice-history" / "settings.md");
  EXPECT_NE(page.find("audioLimitMb: 4096"), std::string::npos) << page;
  EXPECT_EQ(a["settingsRead"]["value"].size(), 14u);
  EXPECT_EQ(answer_of(a, "vocabularyAfterDelete"),
            R"({"entries":[{"id":"row-1","replacement":"2","spoken":"two"}],"revision":")" +
                voice::sha256_hex(test::read_text(run.home() / "voice-history" / "vocabulary.md")) + "\"}");

  // One settings-changed event for each saved change, with the new revision.
  std::vector<Json> changed;
  for (const auto& e : (*first)["heard"])
    if (e.value("type", "") == "settings-changed") changed.push_back(e);
  ASSERT_EQ(changed.size(), 2u) << (*first)["heard"].dump();
  EXPECT_EQ(changed[0]["settings"]["audioLimitMb"], 4096);
  EXPECT_EQ(changed[0]["settings"]["revision"], settings["revision"]);
  EXPECT_EQ(changed[1]["settings"]["revision"], voice::sha256_hex(page));

  // Without the ready file, and more than 2 s after the last attempt.
  std::filesystem::remove(run.home() / "desktop" / "server-port-orbel");
  run.write_report("voice-go", Json(true));
  auto second = run.wait_report("voice-second", 30s);
  ASSERT_TRUE(second) << "the Voice page never finished its second round";
  const Json& b = (*second)["answers"];
  EXPECT_EQ(answer_of(b, "stateWaiting"), "Voice is waiting for the app to start.");
  EXPECT_EQ(answer_of(b, "stateAgain"), kUnavailable);
  EXPECT_EQ(answer_of(b, "captureStartWaiting"), kUnavailable);
  EXPECT_EQ(b["settingsStillRead"]["value"]["audioLimitMb"], 4096);
}

}  // namespace
}  // namespace tov
