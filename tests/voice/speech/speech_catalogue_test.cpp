// Where the default build's model comes from: every value of the compiled
// catalogue and of an installed manifest is measured again here, from the
// files and packages on this machine, with tools of their own (git, dpkg-query).
#include "voice/speech/speech_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include "support/test_env.h"
#include "voice/speech/speech_fixtures.h"
#include "voice/speech/speech_profile.h"

namespace tov::voice {
namespace {

namespace fs = std::filesystem;

// The packaged en-us model folder. The package owning it is found by asking dpkg about the en-us
// entry inside it.
const fs::path kModelFolder = "/usr/share/pocketsphinx/model/en-us";

// Strips trailing whitespace only, such as the newline that ends a program's output.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// What a program prints, trimmed; a failed program fails the test.
std::string output_of(const std::vector<std::string>& argv, const fs::path& cwd) {
  auto r = tov::test::run_program(argv, {.cwd = cwd});
  // A failure is recorded but the output is still returned, so later comparisons report their own
  // mismatch too.
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return trimmed(r.out);
}

// The file's git blob id, as git itself computes it.
std::string blob_id(const fs::path& file, const fs::path& cwd) {
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
  // --no-filters hashes the raw bytes, so .gitattributes conversions cannot change the id.
  return output_of({"git", "hash-object", "--no-filters", "--", file.string()}, cwd);
}

// The package that holds a file, as dpkg names it ("name" or "name:arch").
std::string package_of(const fs::path& file, const fs::path& cwd) {
  std::string line = output_of({"dpkg-query", "-S", file.string()}, cwd);
  // "dpkg-query -S" prints "package: path"; everything before the first ": " is kept.
  return line.substr(0, line.find(": "));
}

std::string field(const std::string& package, const std::string& name, const fs::path& cwd) {
  // With -f, only the field's value is printed, so the result can be concatenated directly.
  return output_of({"dpkg-query", "-W", "-f=${" + name + "}", package}, cwd);
}

// The PocketSphinx library this very process runs with.
fs::path loaded_pocketsphinx() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path begins at the first '/' of a maps line. The first mapping of libpocketsphinx.so is
    // returned, or an empty path when the library is not mapped.
    auto at = line.find('/');
    if (at != std::string::npos && line.find("/libpocketsphinx.so", at) != std::string::npos)
      return line.substr(at);
  }
  return {};
}

TEST(DefaultModelProvenance, EveryValueIsMeasuredAgainFromThisMachine) {
  tov::test::TempDir dir;
  const fs::path cwd = dir.path();
  // Installs into a private home under the temp directory, with up to 120 s allowed for the
  // script.
  auto installed = tov::test::run_program(
      {std::string(TOVALMERE_SOURCE_DIR) + "/scripts/install-speech-model", (dir / "home").string()},
      {.timeout = std::chrono::milliseconds(120000), .cwd = cwd});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto& c = compiled_catalogue();
  const fs::path model_dir = dir / "home" / "speech-models" / c.id;
  auto manifest = deserialize_disk_manifest(tov::test::read_text(model_dir / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();

  const fs::path library = loaded_pocketsphinx();
  ASSERT_FALSE(library.empty()) << "libpocketsphinx is not loaded";
  // The model's package, and the runtime's package through the library actually loaded, rather
  // than names taken from the catalogue.
  const std::string model_package = package_of(kModelFolder / "en-us", cwd);
  const std::string runtime_package = package_of(library, cwd);
  const fs::path copyright = fs::path("/usr/share/doc") / field(model_package, "Package", cwd) / "copyright";
  // Gives "binary:Package=Version", the form the repository and model values are compared in.
  auto named = [&](const std::string& package) {
    return field(package, "binary:Package", cwd) + "=" + field(package, "Version", cwd);
  };

  struct Case {
    const char* what;
    std::string measured, catalogue;
    std::optional<std::string> manifest;  // where the manifest holds it too
  };
  const std::vector<Case> cases = {
      {"revision: the archive", blob_id(model_dir / c.file_name, cwd), c.revision, manifest->revision},
      {"revision: the build's archive", blob_id(testing::built_model_archive(), cwd), c.revision,
       manifest->revision},
      {"upstream revision: the model package's copyright", blob_id(copyright, cwd), c.upstream_revision,
       manifest->upstream_revision},
      {"licence revision", blob_id(copyright, cwd), c.upstream_revision, manifest->license_revision},
      {"runtime revision: the loaded library", blob_id(library, cwd), c.runtime_revision,
       manifest->runtime_revision},
      {"converter: the archive's maker",
       blob_id(fs::path(TOVALMERE_SOURCE_DIR) / "scripts" / "make-speech-model", cwd), c.converter_provenance,
       manifest->converter_provenance},
      {"runtime repository", named(runtime_package), c.runtime_repository, manifest->runtime_repository},
      {"runtime version", field(runtime_package, "Version", cwd), c.runtime_version, std::nullopt},
      {"source model", named(model_package), c.source_model, manifest->source_model},
      {"source repository",
       field(model_package, "source:Package", cwd) + "=" + field(model_package, "source:Version", cwd),
       c.source_repository, manifest->source_repository},
      {"source url", "file://" + kModelFolder.string(), c.source_url, manifest->source_url},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Without this check, an empty measurement would pass against an empty catalogue value.
    EXPECT_FALSE(k.measured.empty());
    EXPECT_EQ(k.catalogue, k.measured);
    if (k.manifest) {
      EXPECT_EQ(*k.manifest, k.measured);
    }
  }
  // Every revision must be 40 lowercase hex digits, the length of a git SHA-1 object id.
  for (const auto& rev : {c.revision, c.upstream_revision, c.runtime_revision, c.converter_provenance})
    EXPECT_TRUE(rev.size() == 40 && std::all_of(rev.begin(), rev.end(), [](char ch) {
                  return std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f');
                })) << rev;

  // No value names a place on the network; the one address is of a folder here.
  const std::vector<std::pair<const char*, std::string>> values = {
      {"id", c.id},
      {"displayName", c.display_name},
      {"engine", c.engine},
      {"runtime name", c.runtime_name},
      {"runtime version", c.runtime_version},
      {"runtimeRepository", c.runtime_repository},
      {"runtimeRevision", c.runtime_revision},
      {"converterProvenance", c.converter_provenance},
      {"revision", c.revision},
      {"upstreamRevision", c.upstream_revision},
      {"sourceModel", c.source_model},
      {"sourceRepository", c.source_repository},
      {"sourceUrl", c.source_url},
      {"file name", c.file_name},
      {"runtimeLicense", c.runtime_license},
      {"weightsLicense", c.weights_license},
      {"manifest sourceUrl", manifest->source_url},
      {"manifest sourceRepository", manifest->source_repository},
      {"manifest runtimeRepository", manifest->runtime_repository},
      {"manifest sourceModel", manifest->source_model},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    std::string lower = value;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("http"), std::string::npos) << value;
    EXPECT_EQ(lower.find("www."), std::string::npos) << value;
    auto scheme = value.find("://");
    if (scheme != std::string::npos) {
      EXPECT_EQ(value.substr(0, scheme), "file");
      EXPECT_TRUE(fs::is_directory(value.substr(scheme + 3))) << value;
    }
  }
  // The installed profile must read back and be Ready when std::nullopt is passed as the second
  // argument.
  auto profile = read_pinned_speech_profile(dir / "home", c.id);
  ASSERT_TRUE(profile);
  EXPECT_EQ(speech_profile_status(*profile, std::nullopt), ProfileStatus::Ready);
}

}  // namespace
}  // namespace tov::voice
