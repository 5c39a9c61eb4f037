// The pinned speech profile: a table of manifests and model files against a
// small catalogue of the test's own, the status and the single-holder lease.
#include "voice/speech/speech_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.h"
#include "support/test_env.h"

namespace tov::voice {

namespace {

// Checks reading a pinned speech profile from <root>/speech-models/<id>/ against a small catalogue
// of the test's own. test_catalogue builds that catalogue around the given model bytes,
// manifest_for renders it as the manifest JSON, and install_test_model writes both files; the
// engine test also uses install_test_model. The table tests edit the manifest, replace its text or
// replace the model file, then expect read_pinned_speech_profile to succeed or to fail with
// Unreadable or Mismatch. Other tests check speech_profile_status on hand-edited profiles, lease
// ids, and what the real install script produces. manifest_for fills licenseRevision from
// upstream_revision and always claims batch and streaming support, so the catalogue and the
// manifest agree until a case edits one member.
Json manifest_for(const CompiledCatalogue& c) {
  Json langs = Json::array();
  for (const auto& l : c.languages) langs.push_back(l);
  return Json{{"type", "SpeechModelManifest"},
              {"artifact", c.file_name},
              {"id", c.id},
              {"displayName", c.display_name},
              {"engine", c.engine},
              {"revision", c.revision},
              {"licenseRevision", c.upstream_revision},
              {"upstreamRevision", c.upstream_revision},
              {"sourceModel", c.source_model},
              {"sourceRepository", c.source_repository},
              {"sourceFile", c.file_name},
              {"sourceUrl", c.source_url},
              {"runtimeRevision", c.runtime_revision},
              {"converterProvenance", c.converter_provenance},
              {"runtimeRepository", c.runtime_repository},
              {"runtimeLicense", c.runtime_license},
              {"weightsLicense", c.weights_license},
              {"sha256", c.sha256},
              {"sizeBytes", c.size_bytes},
              {"expectedRamBytes", c.expected_ram_bytes},
              {"languages", langs},
              {"languageCapability", c.language_capability},
              {"supportsBatch", true},
              {"supportsStreaming", true}};
}

// The digest and size are taken from the bytes that will be installed, so a freshly installed
// model always matches its catalogue.
CompiledCatalogue test_catalogue(const std::string& model_bytes) {
  CompiledCatalogue c;
  c.id = "test-model-1";
  c.display_name = "Test Model";
  c.engine = "test-engine";
  c.runtime_name = "test-runtime";
  c.runtime_version = "0.2.2";
  c.runtime_repository = "https://example.invalid/runtime";
  // Each revision is 40 characters of a different letter, so a digest-shaped value swapped with
  // another is visible.
  c.runtime_revision = std::string(40, 'a');
  c.converter_provenance = std::string(40, 'b');
  c.revision = std::string(40, 'c');
  c.upstream_revision = std::string(40, 'd');
  c.source_model = "owner/model";
  c.source_repository = "owner/model-converted";
  c.file_name = "model.bin";
  c.source_url = "https://example.invalid/owner/model-converted/resolve/" + c.revision + "/model.bin";
  c.sha256 = sha256_hex(model_bytes);
  c.size_bytes = model_bytes.size();
  c.expected_ram_bytes = 1024;
  c.runtime_license = "MIT";
  c.weights_license = "Apache-2.0";
  // Two languages with automatic-only capability; the tests expect a named language such as "fr"
  // to give LanguageRequested.
  c.languages = {"en", "fr"};
  c.language_capability = "automatic-only";
  return c;
}

}  // namespace

// Declared outside the anonymous namespace so the engine test can reuse it. The returned catalogue
// is the one a read must be checked against.
CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes) {
  auto c = test_catalogue(model_bytes);
  auto dir = root / "speech-models" / c.id;
  std::filesystem::create_directories(dir);
  tov::test::write_text(dir / "manifest.json", manifest_for(c).dump());
  tov::test::write_text(dir / c.file_name, model_bytes);
  return c;
}

namespace {

// The size and digest of these bytes become the catalogue's sizeBytes and sha256.
const std::string kModel = "0123456789abcdef model weights";

struct ProfileCase {
  const char* name;
  std::function<void(Json&)> edit;  // on the manifest
  // No failure means the read must succeed and the profile must report Ready.
  std::optional<ProfileFailure> want;
};

TEST(PinnedSpeechProfile, ManifestTable) {
  // Each editor keeps its own copy of the key and value, so the table can outlive these lambdas.
  auto set = [](const char* k, Json v) { return [k, v](Json& m) { m[k] = v; }; };
  auto drop = [](const char* k) { return [k](Json& m) { m.erase(k); }; };
  // The download validator may be absent or null. Otherwise its kind must be the exact lowercase
  // "etag" or "last-modified", and its value must not be blank, though padding around a value is
  // kept.
  const std::vector<ProfileCase> cases = {
      {"valid", [](Json&) {}, std::nullopt},
      {"validator absent", drop("downloadValidator"), std::nullopt},
      {"validator null", set("downloadValidator", nullptr), std::nullopt},
      {"validator etag", set("downloadValidator", Json{{"kind", "etag"}, {"value", " x "}}), std::nullopt},
      {"validator last-modified", set("downloadValidator", Json{{"kind", "last-modified"}, {"value", "d"}}),
       std::nullopt},
      {"validator kind case", set("downloadValidator", Json{{"kind", "ETag"}, {"value", "x"}}),
       ProfileFailure::Mismatch},
      {"validator blank value", set("downloadValidator", Json{{"kind", "etag"}, {"value", "   "}}),
       ProfileFailure::Mismatch},
      {"validator extra member", set("downloadValidator", Json{{"kind", "etag"}, {"value", "x"}, {"more", "y"}}),
       ProfileFailure::Mismatch},
      {"validator missing value", set("downloadValidator", Json{{"kind", "etag"}}), ProfileFailure::Mismatch},
      {"expectedRamBytes null", set("expectedRamBytes", nullptr), ProfileFailure::Mismatch},
      {"expectedRamBytes absent", drop("expectedRamBytes"), ProfileFailure::Mismatch},
      {"expectedRamBytes other", set("expectedRamBytes", 1025), ProfileFailure::Mismatch},
      {"unknown member", set("extra", 1), ProfileFailure::Mismatch},
      {"languages reordered", set("languages", Json{"fr", "en"}), ProfileFailure::Mismatch},
      {"languages one more", set("languages", Json{"en", "fr", "de"}), ProfileFailure::Mismatch},
      {"languages not strings", set("languages", Json{1, 2}), ProfileFailure::Mismatch},
      {"sizeBytes as text", set("sizeBytes", std::to_string(kModel.size())), ProfileFailure::Mismatch},
      {"sizeBytes as float", set("sizeBytes", static_cast<double>(kModel.size())), ProfileFailure::Mismatch},
      {"sizeBytes negative", set("sizeBytes", -1), ProfileFailure::Mismatch},
      {"supportsBatch as text", set("supportsBatch", "true"), ProfileFailure::Mismatch},
      {"supportsStreaming false", set("supportsStreaming", false), ProfileFailure::Mismatch},
      {"type as number", set("type", 1), ProfileFailure::Mismatch},
      {"sha256 upper case", [](Json& m) {
         std::string s = m["sha256"];
         for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         m["sha256"] = s;
       }, ProfileFailure::Mismatch},
  };
  // Every string member wrong in turn, and every member missing in turn.
  std::vector<ProfileCase> all = cases;
  // This install serves only to list the manifest's members; each case below gets a fresh
  // directory of its own.
  tov::test::TempDir probe_dir;
  auto cat = install_test_model(probe_dir.path(), kModel);
  Json base = manifest_for(cat);
  // Every string member with an "x" appended must mismatch, and every member removed in turn must
  // mismatch.
  for (auto& [k, v] : base.items()) {
    std::string key = k;
    if (v.is_string())
      all.push_back({"wrong value", [key](Json& m) { m[key] = m[key].get<std::string>() + "x"; },
                     ProfileFailure::Mismatch});
    // expectedRamBytes is skipped because "expectedRamBytes absent" above already covers its
    // removal.
    if (key != "expectedRamBytes")
      all.push_back({"missing member", [key](Json& m) { m.erase(key); }, ProfileFailure::Mismatch});
  }
  for (const auto& c : all) {
    tov::test::TempDir dir;
    auto catalogue = install_test_model(dir.path(), kModel);
    Json m = manifest_for(catalogue);
    // The edit is applied to a freshly rendered manifest, so no case carries over into the next.
    c.edit(m);
    tov::test::write_text(dir.path() / "speech-models" / catalogue.id / "manifest.json", m.dump());
    auto p = read_pinned_speech_profile(dir.path(), catalogue.id, catalogue);
    if (!c.want) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(speech_profile_status(*p, std::nullopt, catalogue), ProfileStatus::Ready) << c.name;
      // Even a valid profile gives LanguageRequested for a named language.
      EXPECT_EQ(speech_profile_status(*p, std::string("fr"), catalogue), ProfileStatus::LanguageRequested);
    } else {
      ASSERT_FALSE(p) << c.name << " " << m.dump();
      EXPECT_EQ(p.error(), *c.want) << c.name << " " << m.dump();
    }
  }
}

TEST(PinnedSpeechProfile, ManifestTextTable) {
  tov::test::TempDir dir;
  auto cat = install_test_model(dir.path(), kModel);
  auto path = dir.path() / "speech-models" / cat.id / "manifest.json";
  std::string good = manifest_for(cat).dump();
  // Drops the closing brace and appends a second "id" member with the same value, so only the
  // duplicate is wrong.
  std::string twice = good.substr(0, good.size() - 1) + ",\"id\":\"" + cat.id + "\"}";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::optional<ProfileFailure> want;
  };
  // Surrounding white space is accepted. A missing file or bytes that are not UTF-8 are
  // Unreadable, and every parse or shape error is a Mismatch.
  const Case cases[] = {
      {"white space around", "\n " + good + " \t\n", std::nullopt},
      {"no manifest", std::nullopt, ProfileFailure::Unreadable},
      {"not UTF-8", "\xff" + good, ProfileFailure::Unreadable},
      {"invalid JSON", good.substr(0, good.size() - 1), ProfileFailure::Mismatch},
      {"member given twice", twice, ProfileFailure::Mismatch},
      {"text after the object", good + "x", ProfileFailure::Mismatch},
      {"an array", "[" + good + "]", ProfileFailure::Mismatch},
  };
  for (const auto& c : cases) {
    // Removing first means the "no manifest" case really has no file, and the other cases write
    // one anew.
    std::filesystem::remove(path);
    if (c.text) tov::test::write_text(path, *c.text);
    auto p = read_pinned_speech_profile(dir.path(), cat.id, cat);
    if (!c.want) {
      EXPECT_TRUE(p) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.want) << c.name;
    }
  }
}

TEST(PinnedSpeechProfile, ModelFileTable) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)> make;
    std::optional<ProfileFailure> want;
  };
  // A link to a matching file is accepted. A missing file or a dangling link is Unreadable, and a
  // wrong size, wrong content, a directory or a FIFO is a Mismatch.
  const Case cases[] = {
      {"symbolic link to the right file",
       [](auto& f, auto& d) {
         std::filesystem::rename(f, d / "real.bin");
         std::filesystem::create_symlink(d / "real.bin", f);
       },
       std::nullopt},
      {"absent", [](auto& f, auto&) { std::filesystem::remove(f); }, ProfileFailure::Unreadable},
      {"one byte short", [](auto& f, auto&) { tov::test::write_text(f, kModel.substr(1)); }, ProfileFailure::Mismatch},
      {"one flipped byte",
       [](auto& f, auto&) {
         std::string b = kModel;
         // Flipping the low bit keeps the size, so only the digest can catch it.
         b[5] ^= 1;
         tov::test::write_text(f, b);
       },
       ProfileFailure::Mismatch},
      {"a folder", [](auto& f, auto&) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       }, ProfileFailure::Mismatch},
      {"a FIFO", [](auto& f, auto&) {
         std::filesystem::remove(f);
         // The FIFO's path exists, but it is no regular file.
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }, ProfileFailure::Mismatch},
      {"a dangling link", [](auto& f, auto& d) {
         std::filesystem::remove(f);
         std::filesystem::create_symlink(d / "nowhere", f);
       }, ProfileFailure::Unreadable},
  };
  for (const auto& c : cases) {
    tov::test::TempDir dir;
    auto cat = install_test_model(dir.path(), kModel);
    auto folder = dir.path() / "speech-models" / cat.id;
    c.make(folder / cat.file_name, folder);
    auto p = read_pinned_speech_profile(dir.path(), cat.id, cat);
    if (!c.want) {
      EXPECT_TRUE(p) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.want) << c.name;
    }
  }
}

TEST(PinnedSpeechProfile, ModelIdMustBeTheCatalogueIdBeforeAnyFileIsRead) {
  tov::test::TempDir dir;
  auto cat = install_test_model(dir.path(), kModel);
  // No manifest at all: a wrong id still answers mismatch, not unreadable.
  std::filesystem::remove(dir.path() / "speech-models" / cat.id / "manifest.json");
  // The catalogue id with an "x" appended.
  auto p = read_pinned_speech_profile(dir.path(), cat.id + "x", cat);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ProfileFailure::Mismatch);
}

TEST(PinnedSpeechProfile, StatusOfProfilesThatWereNotRead) {
  tov::test::TempDir dir;
  auto cat = install_test_model(dir.path(), kModel);
  auto good = *read_pinned_speech_profile(dir.path(), cat.id, cat);
  struct Case {
    std::function<void(PinnedSpeechProfile&)> edit;
    ProfileStatus want;
  };
  // A cleared model path reads as NotInstalled. Manifest fields that disagree with the catalogue
  // give ProfileMismatch, a wrong measured size gives ModelFileNotReady, and a wrong measured
  // digest gives DigestMismatch.
  const Case cases[] = {
      {[](auto& p) { p.model_path.clear(); }, ProfileStatus::NotInstalled},
      {[](auto& p) { p.languages = {"en", "de"}; }, ProfileStatus::ProfileMismatch},
      {[](auto& p) { p.sha256.clear(); }, ProfileStatus::ProfileMismatch},
      {[](auto& p) { p.supports_streaming = false; }, ProfileStatus::ProfileMismatch},
      {[](auto& p) { p.measured_size -= 1; }, ProfileStatus::ModelFileNotReady},
      {[](auto& p) { p.measured_sha256[0] ^= 1; }, ProfileStatus::DigestMismatch},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so the good profile stays unchanged.
    auto p = good;
    c.edit(p);
    EXPECT_EQ(speech_profile_status(p, std::nullopt, cat), c.want);
  }
}

TEST(ModelLease, OneHolderAtATimeAndStaleReleasesFreeNothing) {
  tov::test::TempDir dir;
  auto cat = install_test_model(dir.path(), kModel);
  auto model = std::move(*open_speech_model(dir.path(), cat.id, cat));
  auto first = lease_speech_model(*model, std::nullopt, cat);
  ASSERT_TRUE(first);
  // Lease ids start at 1 and grow by one for each grant.
  EXPECT_EQ(first->id, 1u);
  auto busy = lease_speech_model(*model, std::nullopt, cat);
  ASSERT_FALSE(busy);
  // busy tells a refusal because of another holder apart from a refusal of the request itself, as
  // in the named-language case below.
  EXPECT_TRUE(busy.error().busy);
  release_speech_model(*first);
  auto second = lease_speech_model(*model, std::nullopt, cat);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2u);
  // A release whose id is not the current holder's id frees nothing.
  release_speech_model(Lease{model->lease, 7});
  EXPECT_FALSE(lease_speech_model(*model, std::nullopt, cat)) << "id 7 did not free id 2";
  auto named = lease_speech_model(*model, std::string("fr"), cat);
  ASSERT_FALSE(named);
  EXPECT_FALSE(named.error().busy);
  EXPECT_EQ(named.error().status, ProfileStatus::LanguageRequested);
}

TEST(PinnedSpeechProfile, InstalledDefaultModelMatchesTheCompiledCatalogue) {
  tov::test::TempDir dir;
  auto r = tov::test::run_program({std::string(TOVALMERE_SOURCE_DIR) + "/scripts/install-speech-model",
                                   dir.path().string()},
                                  {.timeout = std::chrono::milliseconds(120000)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // These overloads take no catalogue argument, so the profile is compared against the compiled
  // default catalogue.
  auto p = read_pinned_speech_profile(dir.path(), compiled_catalogue().id);
  ASSERT_TRUE(p);
  EXPECT_EQ(speech_profile_status(*p, std::nullopt), ProfileStatus::Ready);
}

}  // namespace
}  // namespace tov::voice
