// Settings and vocabulary requests over the real pages: revisions, payload
// rules, and the settings-changed event.
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "voice/runtime/runtime_fixture.h"
#include "voice/speech/speech_catalogue.h"

namespace tov::voice {
namespace {

using test::RuntimeFixture;

// Sends the settings and vocabulary requests through the fixture and reads the pages it writes
// under history(), so each test can compare an answer with the bytes on disk.
class SettingsRequests : public RuntimeFixture {
 protected:
  // Both revision helpers take the value from a fresh read request; a test must call them again
  // after any write that changes the page, or its next request is refused as stale.
  std::string settings_revision() { return ask_value("tovalmere.voice.settings.read")["revision"]; }
  std::string vocabulary_revision() { return ask_value("tovalmere.voice.vocabulary.read")["revision"]; }
  std::string page(const char* name) { return tov::test::read_text(history() / name); }
};

TEST_F(SettingsRequests, ReadCreatesThePageAndAnswersItsRevision) {
  start(options());
  Json s = ask_value("tovalmere.voice.settings.read");
  // The revision is the SHA-256 hex of the exact page text, so any byte that changes in
  // settings.md changes it.
  EXPECT_EQ(s["revision"], sha256_hex(page("settings.md")));
  // A fresh home names the model this build can run.
  EXPECT_EQ(s["model"], compiled_catalogue().id);
  // The read answer has exactly 14 fields; adding or removing a setting must change this count.
  EXPECT_EQ(s.size(), 14u);
}

TEST_F(SettingsRequests, UpdateSavesThenEmitsOnce) {
  start(options());
  std::string rev = settings_revision();
  // Only the revision: the same settings written back, one event.
  EXPECT_EQ(ask("tovalmere.voice.settings.update", Json{{"expectedRevision", rev}}), "null");
  ASSERT_EQ(events_of("settings-changed").size(), 1u);

  // The first write left the page text, and so its hash, unchanged, which is why the revision read
  // before it is still accepted here.
  EXPECT_EQ(ask("tovalmere.voice.settings.update",
                Json{{"expectedRevision", rev}, {"audioLimitMb", 4096}, {"sounds", false}}),
            "null");
  auto changed = events_of("settings-changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1]["settings"]["audioLimitMb"], 4096);
  EXPECT_EQ(changed[1]["settings"]["sounds"], false);
  // The event carries the revision of the rewritten page, so a page can send its next update
  // without reading again.
  EXPECT_EQ(changed[1]["settings"]["revision"], sha256_hex(page("settings.md")));
  EXPECT_NE(page("settings.md").find("audioLimitMb: 4096"), std::string::npos);
}

TEST_F(SettingsRequests, UpdateRefusals) {
  start(options());
  std::string rev = settings_revision();
  // An upper-cased copy of the revision: the comparison is exact, so hex in another case is
  // refused as stale.
  std::string upper = rev;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string before = page("settings.md");
  // The revision is checked before any field, so a payload missing it, or carrying an empty, wrong
  // or upper-cased one, answers the stale message even when a field is also bad; only with the
  // current revision do the field messages appear.
  struct Case { Json payload; const char* answer; } cases[] = {
      {Json{{"mode", "bad"}}, "Voice settings changed. Read them again."},  // revision first
      {Json{{"expectedRevision", ""}, {"sounds", true}}, "Voice settings changed. Read them again."},
      {Json{{"expectedRevision", std::string(64, '0')}, {"sounds", false}}, "Voice settings changed. Read them again."},
      {Json{{"expectedRevision", upper}, {"sounds", false}}, "Voice settings changed. Read them again."},
      {Json{{"expectedRevision", rev}, {"mode", "bad"}}, "Choose a Voice mode."},
      {Json{{"expectedRevision", rev}, {"language", "auto"}}, "Choose a Voice language."},
      {Json{{"expectedRevision", rev}, {"startSound", "bell"}}, "Choose a dictation sound."},
      // A changed binding needs Voice started, and the server is not ready.
      {Json{{"expectedRevision", rev}, {"voiceShortcuts", {{"push-to-talk", {{"type", "disabled"}}}}}},
       "Voice is waiting for the app to start."},
  };
  // The payload is printed on failure to show which case answered wrongly.
  for (auto& c : cases) EXPECT_EQ(ask("tovalmere.voice.settings.update", c.payload), c.answer) << c.payload.dump();
  // No refusal writes the page or emits an event.
  EXPECT_EQ(page("settings.md"), before);
  EXPECT_TRUE(events_of("settings-changed").empty());
}

// With the live part started, a binding is checked against it before the revision: the clash below
// carries a stale revision yet answers with the shortcut refusal, whose message is both the answer
// and the event's message.
TEST_F(SettingsRequests, ShortcutChangesAreCheckedWithTheLivePart) {
  start_live();
  std::string rev = settings_revision();
  // The chord of the other action: refused before the stale revision is noticed.
  Json clash = {{"expectedRevision", "stale"},
                {"voiceShortcuts", {{"push-to-talk", {{"type", "chord"}, {"chord", "Mod+Alt+K"}}}}}};
  std::string answer = ask("tovalmere.voice.settings.update", clash);
  auto refused = events_of("shortcut-refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["action"], "push-to-talk");
  EXPECT_EQ(refused[0]["reason"], "voice-action");
  EXPECT_EQ(answer, refused[0]["message"]);
  EXPECT_TRUE(events_of("settings-changed").empty());

  // A valid change with the current revision reaches the live part, which is called in the order
  // listed, and is announced once.
  Json ok = {{"expectedRevision", rev}, {"voiceShortcuts", {{"toggle-dictation", {{"type", "disabled"}}}}}};
  EXPECT_EQ(ask("tovalmere.voice.settings.update", ok), "null");
  EXPECT_EQ(live->calls, (std::vector<std::string>{"reset_capture_state", "sounds on"}));
  auto changed = events_of("settings-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["settings"]["voiceShortcuts"]["toggle-dictation"]["type"], "disabled");

  // Restore puts the shipped chord back.
  EXPECT_EQ(ask("tovalmere.voice.shortcut.restore",
                Json{{"expectedRevision", settings_revision()}, {"action", "toggle-dictation"}}),
            "null");
  // Restore needed a fresh revision since the update above changed the page; afterwards the
  // action's chord reads back as Mod+Alt+K.
  EXPECT_EQ(ask_value("tovalmere.voice.settings.read")["voiceShortcuts"]["toggle-dictation"]["chord"], "Mod+Alt+K");
  // The revision read at the start is stale after two writes, so restore-all is refused and emits
  // nothing.
  EXPECT_EQ(ask("tovalmere.voice.shortcut.restore-all", Json{{"expectedRevision", rev}}),
            "Voice settings changed. Read them again.");
  EXPECT_EQ(ask("tovalmere.voice.shortcut.restore-all", Json{{"expectedRevision", settings_revision()}}), "null");
  // Three events: the update, the restore and the second restore-all; the clash and the stale
  // restore-all added none.
  EXPECT_EQ(events_of("settings-changed").size(), 3u);
}

// Text is checked before the revision: an empty spoken text answers the invalid-text message with
// no expectedRevision at all, while valid text without one answers the stale message.
TEST_F(SettingsRequests, VocabularyCreateUpdateDeleteReplace) {
  start(options());
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.create", Json{{"spoken", ""}, {"replacement", "x"}}),
            "Voice text is not valid.");
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.create", Json{{"spoken", "tova"}, {"replacement", "x"}}),
            "Voice settings changed. Read them again.");
  std::string rev = vocabulary_revision();
  // Each create with the current revision succeeds, and the same revision is then refused because
  // the create changed the page; reading the revision again lets the next create through.
  for (const char* spoken : {"one", "two", "three"}) {
    EXPECT_EQ(ask("tovalmere.voice.vocabulary.create",
                  Json{{"spoken", spoken}, {"replacement", std::string(spoken) + "!"}, {"expectedRevision", rev}}),
              "null");
    EXPECT_EQ(ask("tovalmere.voice.vocabulary.create",
                  Json{{"spoken", "again"}, {"replacement", "x"}, {"expectedRevision", rev}}),
              "Vocabulary changed. Read it again.");
    rev = vocabulary_revision();
  }
  // Ids that name no row, a stale revision, a refused cell.
  std::string before = page("vocabulary.md");
  // With three rows the ids run row-1 to row-3: row-0, row-4, a bare prefix and a non-number name
  // no row, and a spoken text with a leading space is refused; all answer the stale message rather
  // than a text error.
  for (Json p : {Json{{"entryId", "row-0"}}, Json{{"entryId", "row-4"}}, Json{{"entryId", "row-"}},
                 Json{{"entryId", "row-a"}}, Json{{"entryId", "row-1"}, {"spoken", " lead"}}}) {
    p["expectedRevision"] = rev;
    EXPECT_EQ(ask("tovalmere.voice.vocabulary.update", p), "Vocabulary changed. Read it again.") << p.dump();
  }
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.update", Json{{"entryId", "row-1"}, {"expectedRevision", "x"}}),
            "Vocabulary changed. Read it again.");
  // A null spoken value is the one case here that answers the invalid-text message.
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.update", Json{{"entryId", "row-1"}, {"spoken", nullptr}, {"expectedRevision", rev}}),
            "Voice text is not valid.");
  // None of these refused updates wrote the page.
  EXPECT_EQ(page("vocabulary.md"), before);

  // A plus sign before the number is accepted: row-+2 updates the second row, which is why 'two'
  // later carries 'TWO'.
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.update",
                Json{{"entryId", "row-+2"}, {"replacement", "TWO"}, {"expectedRevision", rev}}),
            "null");
  rev = vocabulary_revision();
  // Deleting row-1 changes the page, so the same delete with the old revision is refused.
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.delete", Json{{"entryId", "row-1"}, {"expectedRevision", rev}}), "null");
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.delete", Json{{"entryId", "row-1"}, {"expectedRevision", rev}}),
            "Vocabulary changed. Read it again.");
  // Ids are positions: after row-1 is deleted, 'two' and 'three' become row-1 and row-2.
  Json doc = ask_value("tovalmere.voice.vocabulary.read");
  EXPECT_EQ(*json_dump(doc["entries"]),
            R"([{"id":"row-1","replacement":"TWO","spoken":"two"},{"id":"row-2","replacement":"three!","spoken":"three"}])");

  // Replace with an empty array removes every entry, using the revision from the read just above.
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.replace",
                Json{{"entries", Json::array()}, {"expectedRevision", std::string(doc["revision"])}}),
            "null");
  EXPECT_EQ(ask_value("tovalmere.voice.vocabulary.read")["entries"], Json::array());
  // Vocabulary changes are not announced; pages read again themselves.
  EXPECT_TRUE(app.emitted.empty());
}

// Without a vocabulary page, update and delete answer the stale message and do not create the
// file, and a read answers no entries.
TEST_F(SettingsRequests, VocabularyWithoutItsPage) {
  start(options());
  Json p = {{"entryId", "row-1"}, {"expectedRevision", sha256_hex("")}};
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.update", p), "Vocabulary changed. Read it again.");
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.delete", p), "Vocabulary changed. Read it again.");
  EXPECT_FALSE(std::filesystem::exists(history() / "vocabulary.md"));
  EXPECT_EQ(ask_value("tovalmere.voice.vocabulary.read")["entries"], Json::array());
  // A page that is a folder cannot be read.
  std::filesystem::remove(history() / "vocabulary.md");
  std::filesystem::create_directories(history() / "vocabulary.md");
  EXPECT_EQ(ask("tovalmere.voice.vocabulary.read"), "Vocabulary could not be read.");
}

}  // namespace
}  // namespace tov::voice
