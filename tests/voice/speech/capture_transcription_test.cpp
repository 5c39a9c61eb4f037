// The route check before a recording: a plan, or exactly one user message.
#include "voice/speech/capture_transcription.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tov::voice {

CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes);

namespace {

// Expected text for every local-route refusal in these tests: a named language instead of
// "automatic", a model other than the installed one, and an installed file one byte short.
const std::string kInstall = "Install the selected speech model in Voice settings, then try again.";
// The only base URL the table accepts for a remote route. A different port or host, or a missing
// final slash, each gives the "could not reach this app's transcription service" message instead.
const std::string kBase = "http://127.0.0.1:4712/";

// Each test builds its own Env, so every test starts with a fresh temporary home and a freshly
// installed model. The vocabulary page is not created: the ready cases still pass, so an absent
// page is accepted, while a folder at that path is not.
struct Env {
  tov::test::TempDir dir;
  // Members are initialised in declaration order, so dir exists before install_test_model writes
  // into it; cat then supplies the id and file name that the local route checks.
  CompiledCatalogue cat = install_test_model(dir.path(), "model bytes");
  std::filesystem::path vocab = dir / "vocabulary.md";

  // Defaults of "automatic" and AfterRecording make most rows differ from a valid request in one
  // field only.
  VoiceSettings settings(std::string provider, std::string model, std::string language = "automatic",
                         CaptureMode mode = CaptureMode::AfterRecording) const {
    VoiceSettings s;
    s.provider = std::move(provider);
    s.model = std::move(model);
    s.language = std::move(language);
    s.mode = mode;
    return s;
  }
  // The starter is always 1 here, which PlanCarriesTheSettingsAndTheVocabulary reads back as
  // plan->starter.
  std::expected<CapturePlan, std::string> check(VoiceSettings s, std::string_view base = kBase) const {
    return check_capture_route(dir.path(), base, std::move(s), 1, vocab, cat);
  }
};

// Each row names either a plan (nullopt) or the exact refusal text. Provider matching is
// case-sensitive: "Local" takes the remote route, so it succeeds with a base URL but is refused in
// WhileSpeaking mode. The local route succeeds even with an empty base. A 97-character provider is
// refused, while a model containing a slash, "en-US", and a port written with a plus sign are all
// accepted.
TEST(CaptureRoute, MessagesTable) {
  Env e;
  const auto W = CaptureMode::WhileSpeaking;
  struct Case {
    const char* name;
    VoiceSettings settings;
    std::string base;
    std::optional<std::string> message;  // nothing: a plan
  };
  const Case cases[] = {
      {"local ready", e.settings("local", e.cat.id), kBase, std::nullopt},
      {"local while speaking", e.settings("local", e.cat.id, "automatic", W), "", std::nullopt},
      {"local named language", e.settings("local", e.cat.id, "fr"), kBase, kInstall},
      {"local other model", e.settings("local", "other"), kBase, kInstall},
      {"Local is remote", e.settings("Local", "m"), kBase, std::nullopt},
      {"remote while speaking", e.settings("Local", "m", "automatic", W), kBase,
       "That transcription route cannot work while speaking."},
      {"no server", e.settings("cloudvoice", "m"), "",
       "Check the selected transcription provider in Voice settings, then try again."},
      {"empty provider", e.settings("", ""), kBase,
       "No transcription provider is selected. Choose one in Voice settings, then try again."},
      {"empty model", e.settings("p", "", "x"), kBase,
       "No speech model is selected. Choose one in Voice settings, then try again."},
      {"provider too long", e.settings(std::string(97, 'p'), ".m"), kBase,
       "That transcription provider cannot be used for dictation. Choose another in Voice settings, then try again."},
      {"model starts with a dot", e.settings("p", ".m"), kBase,
       "That speech model cannot be used for dictation. Choose another in Voice settings, then try again."},
      {"model with a slash", e.settings("p", "org/m"), kBase, std::nullopt},
      {"language en-US", e.settings("p", "m", "en-US"), kBase, std::nullopt},
      {"language subtag of 9", e.settings("p", "m", "abcdefghi"), kBase,
       "That language is not one this transcription provider takes. Choose another in Voice settings, then try "
       "again."},
      {"empty language", e.settings("p", "m", ""), kBase,
       "That language is not one this transcription provider takes. Choose another in Voice settings, then try "
       "again."},
      {"port with plus", e.settings("p", "m"), "http://127.0.0.1:+4712/", std::nullopt},
      {"no final slash", e.settings("p", "m"), "http://127.0.0.1:4712",
       "Voice could not reach this app's transcription service. Reopen the app, then try again."},
      {"port 4711", e.settings("p", "m"), "http://127.0.0.1:4711/",
       "Voice could not reach this app's transcription service. Reopen the app, then try again."},
      {"other host", e.settings("p", "m"), "http://localhost:4712/",
       "Voice could not reach this app's transcription service. Reopen the app, then try again."},
  };
  // The ASSERT_FALSE ends the whole test at the first row that unexpectedly yields a plan, so
  // later rows are not run. A row that unexpectedly fails prints its message.
  for (const auto& c : cases) {
    auto r = e.check(c.settings, c.base);
    if (c.message) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.message) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

// The shorter text overwrites the installed model file, so the local check must be comparing the
// file against the catalogue rather than only testing that it exists.
TEST(CaptureRoute, ModelFileOneByteShortGivesTheInstallMessage) {
  Env e;
  tov::test::write_text(e.dir.path() / "speech-models" / e.cat.id / e.cat.file_name, "model byte");
  EXPECT_EQ(e.check(e.settings("local", e.cat.id)), std::unexpected(kInstall));
}

// The page is front matter followed by a two-column table. Only the data row becomes a pair, so
// the header and the "---" separator rows must be skipped by the parser.
TEST(CaptureRoute, PlanCarriesTheSettingsAndTheVocabulary) {
  Env e;
  tov::test::write_text(e.vocab,
                        "---\ntype: Page\ntitle: \"Voice vocabulary\"\n---\n\n| Spoken | Replacement |\n| --- | --- "
                        "|\n| tova | Tovalmere |\n");
  auto s = e.settings("cloudvoice", "cloud-model-1", "en", CaptureMode::AfterRecording);
  // Turned off so the test can show that this setting is carried into the plan and not reset.
  // paste_at_cursor was left at its default and comes back true.
  s.copy_final_text_to_clipboard = false;
  auto plan = e.check(s);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->vocabulary, (std::vector<std::pair<std::string, std::string>>{{"tova", "Tovalmere"}}));
  auto* remote = std::get_if<RemoteRoute>(&plan->route);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->base_url, kBase);
  EXPECT_EQ(remote->provider, "cloudvoice");
  EXPECT_EQ(plan->language, "en");
  EXPECT_FALSE(plan->copy_final_text_to_clipboard);
  EXPECT_TRUE(plan->paste_at_cursor);
  EXPECT_EQ(plan->starter, 1);
  // 24 characters is the length of a millisecond UTC stamp such as "2026-01-02T03:04:05.000Z".
  EXPECT_EQ(plan->started_at.size(), 24u);
}

// The vocabulary is read last: a folder at its path fails both a ready local request and a remote
// one. Once a route check fails, that route error is returned instead of the vocabulary one.
TEST(CaptureRoute, UnreadableVocabularyAfterEveryOtherCheck) {
  Env e;
  std::filesystem::create_directory(e.vocab);  // a folder where the page should be
  EXPECT_EQ(e.check(e.settings("local", e.cat.id)), std::unexpected(std::string("Vocabulary could not be read.")));
  EXPECT_EQ(e.check(e.settings("p", "m")), std::unexpected(std::string("Vocabulary could not be read.")));
  EXPECT_EQ(e.check(e.settings("local", e.cat.id, "fr")), std::unexpected(kInstall));
}

}  // namespace
}  // namespace tov::voice
