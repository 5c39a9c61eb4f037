/*
 * Checks an installed speech model against the compiled catalogue and hands out a single-holder
 * lease on it. read_pinned_speech_profile parses the folder's manifest.json strictly and compares
 * each member with the catalogue. It then checks that the model file is a regular file of the
 * pinned size and SHA-256, and builds the profile from catalogue values plus the measured size and
 * digest. speech_profile_status re-checks such a profile before use. lease_speech_model admits a
 * caller only when that status is Ready and no other lease id holds the model's shared cell.
 */
#include "voice/speech/speech_profile.h"

#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"

namespace tov::voice {
namespace {

// How deserialize_disk_manifest reads and checks one manifest member; Validator and OptU64 are the
// only kinds that may be absent.
enum class Kind { Text, U64, OptU64, Validator, Languages, Bool };

// One manifest member: its JSON name and the kind that picks the switch branch that reads it.
struct Member {
  const char* name;
  Kind kind;
};

// Declaration order of the manifest.
constexpr Member kManifest[] = {
    {"type", Kind::Text},
    {"artifact", Kind::Text},
    {"downloadValidator", Kind::Validator},
    {"id", Kind::Text},
    {"displayName", Kind::Text},
    {"engine", Kind::Text},
    {"revision", Kind::Text},
    {"licenseRevision", Kind::Text},
    {"upstreamRevision", Kind::Text},
    {"sourceModel", Kind::Text},
    {"sourceRepository", Kind::Text},
    {"sourceFile", Kind::Text},
    {"sourceUrl", Kind::Text},
    {"runtimeRevision", Kind::Text},
    {"converterProvenance", Kind::Text},
    {"runtimeRepository", Kind::Text},
    {"runtimeLicense", Kind::Text},
    {"weightsLicense", Kind::Text},
    {"sha256", Kind::Text},
    {"sizeBytes", Kind::U64},
    {"expectedRamBytes", Kind::OptU64},
    {"languages", Kind::Languages},
    {"languageCapability", Kind::Text},
    {"supportsBatch", Kind::Bool},
    {"supportsStreaming", Kind::Bool},
};

// True for an empty string or one made only of Unicode whitespace, as trim_unicode_whitespace
// trims it.
bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Only the kinds "etag" and "last-modified" with a non-blank value pass; an absent validator fails
// here, so a caller that allows absence tests for it first.
bool valid_validator(const std::optional<DownloadValidator>& v) {
  return v && (v->kind == "etag" || v->kind == "last-modified") && !is_blank(v->value);
}

// Null yields no validator; otherwise the value must be an object whose only members are the
// strings kind and value, and both must be present. `what` names the expected type in the error
// text.
std::expected<std::optional<DownloadValidator>, std::string> read_validator(const Json& value, const char* what) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected ") + what);
  DownloadValidator v;
  // Records which of the two members were seen, so a missing one can be reported after the loop.
  bool kind = false, val = false;
  for (const auto& [name, member] : value.items()) {
    // Unknown members are refused before any type check, so {"x":1} reports the unknown field, not
    // a type error.
    if (name != "kind" && name != "value") return std::unexpected("unknown field `" + name + "`");
    if (!member.is_string()) return std::unexpected("invalid type for `" + name + "`: expected a string");
    (name == "kind" ? v.kind : v.value) = member.get<std::string>();
    (name == "kind" ? kind : val) = true;
  }
  // When both members are missing, kind is the one reported.
  if (!kind) return std::unexpected(std::string("missing field `kind`"));
  if (!val) return std::unexpected(std::string("missing field `value`"));
  return v;
}

}  // namespace

// Same reading as deserialize_profile_validator; only the type named in the error text differs.
std::expected<std::optional<DownloadValidator>, std::string> deserialize_download_validator(const Json& value) {
  return read_validator(value, "struct DownloadValidator");
}

std::expected<std::optional<DownloadValidator>, std::string> deserialize_profile_validator(const Json& value) {
  return read_validator(value, "struct ProfileValidator");
}

// Parses the manifest text and requires a JSON object whose members all appear in kManifest. Every
// member except downloadValidator and expectedRamBytes must be present and of its kind. Unknown
// names are reported in object order; missing or mistyped members are reported in kManifest order.
std::expected<DiskManifest, std::string> deserialize_disk_manifest(std::string_view json_text) {
  auto parsed = json_parse_unique_members(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("invalid type: expected struct DiskManifest"));
  // These pointers point into root, which lives in parsed for the whole function.
  std::map<std::string, const Json*> given;
  for (const auto& [name, value] : root.items()) {
    bool known = false;
    for (const Member& m : kManifest) known = known || name == m.name;
    if (!known) return std::unexpected("unknown field `" + name + "`");
    given[name] = &value;
  }
  DiskManifest out;
  std::map<std::string, std::string> texts;
  // Walking kManifest instead of the object fixes the error order, whatever order the file uses.
  for (const Member& m : kManifest) {
    auto it = given.find(m.name);
    const Json* v = it == given.end() ? nullptr : it->second;
    // Only for these two kinds can v be null below; every other branch dereferences v, which the
    // missing-field return guarantees is set.
    bool optional = m.kind == Kind::Validator || m.kind == Kind::OptU64;
    if (!v && !optional) return std::unexpected(std::string("missing field `") + m.name + "`");
    auto wrong = [&] { return std::unexpected(std::string("invalid type for `") + m.name + "`"); };
    switch (m.kind) {
      case Kind::Text:
        if (!v->is_string()) return wrong();
        // Text members are collected by name and copied into the DiskManifest fields after the
        // loop.
        texts[m.name] = v->get<std::string>();
        break;
      case Kind::U64:
        // Negative or fractional numbers fail here, so a sizeBytes of -1 or 1.5 is a type error.
        if (!v->is_number_unsigned()) return wrong();
        out.size_bytes = v->get<uint64_t>();
        break;
      case Kind::OptU64:
        // An explicit null is treated like absence and leaves expected_ram_bytes empty.
        if (!v || v->is_null()) break;
        if (!v->is_number_unsigned()) return wrong();
        out.expected_ram_bytes = v->get<uint64_t>();
        break;
      case Kind::Validator: {
        if (!v) break;
        auto val = deserialize_download_validator(*v);
        if (!val) return std::unexpected(val.error());
        // A null validator also leaves download_validator empty here.
        out.download_validator = *val;
        break;
      }
      case Kind::Languages:
        // Each element must be a string; an empty array is accepted here and judged later by the
        // catalogue comparison.
        if (!v->is_array()) return wrong();
        for (const Json& e : *v) {
          if (!e.is_string()) return wrong();
          out.languages.push_back(e.get<std::string>());
        }
        break;
      case Kind::Bool:
        // One branch serves both supportsBatch and supportsStreaming, choosing the field by the
        // member's name.
        if (!v->is_boolean()) return wrong();
        (std::string_view(m.name) == "supportsBatch" ? out.supports_batch : out.supports_streaming) = v->get<bool>();
        break;
    }
  }
  // operator[] would insert an empty string for an absent key, but every Text member was required
  // above, so each lookup finds its parsed value.
  out.type = texts["type"];
  out.artifact = texts["artifact"];
  out.id = texts["id"];
  out.display_name = texts["displayName"];
  out.engine = texts["engine"];
  out.revision = texts["revision"];
  out.license_revision = texts["licenseRevision"];
  out.upstream_revision = texts["upstreamRevision"];
  out.source_model = texts["sourceModel"];
  out.source_repository = texts["sourceRepository"];
  out.source_file = texts["sourceFile"];
  out.source_url = texts["sourceUrl"];
  out.runtime_revision = texts["runtimeRevision"];
  out.converter_provenance = texts["converterProvenance"];
  out.runtime_repository = texts["runtimeRepository"];
  out.runtime_license = texts["runtimeLicense"];
  out.weights_license = texts["weightsLicense"];
  out.sha256 = texts["sha256"];
  out.language_capability = texts["languageCapability"];
  return out;
}

// Exact equality: the same codes, in the same order, with the same count.
bool manifest_languages_match(const std::vector<std::string>& languages, const CompiledCatalogue& c) {
  return languages == c.languages;
}

// Like manifest_languages_match, but each code must also be exactly two bytes; e.g. "en" passes,
// while "eng" fails even if the catalogue lists it.
bool matches_pinned_languages(const std::vector<std::string>& languages, const CompiledCatalogue& c) {
  if (languages.size() != c.languages.size()) return false;
  for (size_t i = 0; i < languages.size(); ++i)
    if (languages[i].size() != 2 || languages[i] != c.languages[i]) return false;
  return true;
}

namespace {

// Every member must equal its catalogue value. Both licenseRevision and upstreamRevision are
// compared with the catalogue's upstream_revision, and both sourceFile and artifact with its
// file_name. An absent validator passes, but a present one must be valid. expected_ram_bytes is
// compared with an engaged optional, so a manifest without expectedRamBytes never matches.
bool manifest_matches(const DiskManifest& m, const CompiledCatalogue& c) {
  bool validator_ok = !m.download_validator || valid_validator(m.download_validator);
  return m.type == "SpeechModelManifest" && m.artifact == c.file_name && validator_ok && m.id == c.id &&
         m.display_name == c.display_name && m.engine == c.engine && m.revision == c.revision &&
         m.license_revision == c.upstream_revision && m.upstream_revision == c.upstream_revision &&
         m.source_model == c.source_model && m.source_repository == c.source_repository &&
         m.source_file == c.file_name && m.source_url == c.source_url && m.runtime_revision == c.runtime_revision &&
         m.converter_provenance == c.converter_provenance && m.runtime_repository == c.runtime_repository &&
         m.runtime_license == c.runtime_license && m.weights_license == c.weights_license && m.sha256 == c.sha256 &&
         m.size_bytes == c.size_bytes && m.expected_ram_bytes == std::optional<uint64_t>(c.expected_ram_bytes) &&
         manifest_languages_match(m.languages, c) && m.language_capability == c.language_capability &&
         m.supports_batch == c.supports_batch && m.supports_streaming == c.supports_streaming;
}

}  // namespace

// Content failures give Mismatch, including an id other than the catalogue's and a manifest that
// fails to parse. Only failing to read the manifest, or to stat or hash the model file, gives
// Unreadable.
std::expected<PinnedSpeechProfile, ProfileFailure> read_pinned_speech_profile(const std::filesystem::path& root,
                                                                              std::string_view model_id,
                                                                              const CompiledCatalogue& c) {
  if (model_id != c.id) return std::unexpected(ProfileFailure::Mismatch);
  // Layout: <root>/speech-models/<catalogue id>/manifest.json, next to the model file named by the
  // catalogue.
  std::filesystem::path folder = root / "speech-models" / c.id;
  auto text = read_utf8_file(folder / "manifest.json");
  if (!text) return std::unexpected(ProfileFailure::Unreadable);
  auto manifest = deserialize_disk_manifest(*text);
  if (!manifest || !manifest_matches(*manifest, c)) return std::unexpected(ProfileFailure::Mismatch);

  std::filesystem::path model_path = folder / c.file_name;
  struct stat st;
  // stat follows symbolic links, so a link to a regular file of the right size and digest passes.
  if (::stat(model_path.c_str(), &st) != 0) return std::unexpected(ProfileFailure::Unreadable);
  // Anything but a regular file (a FIFO above all) is refused before it is opened.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != c.size_bytes)
    return std::unexpected(ProfileFailure::Mismatch);
  // The file is hashed only after the size check, so a file of the wrong size is never read in
  // full.
  auto digest = sha256_file_hex(model_path);
  if (!digest) return std::unexpected(ProfileFailure::Unreadable);
  if (*digest != c.sha256) return std::unexpected(ProfileFailure::Mismatch);

  // Apart from the path and the measured values, every field is copied from the catalogue, which
  // the manifest was just found to equal.
  PinnedSpeechProfile p;
  p.model_path = model_path;
  p.measured_sha256 = *digest;
  // Equal to c.size_bytes at this point, as the size check above guaranteed.
  p.measured_size = static_cast<uint64_t>(st.st_size);
  p.sha256 = c.sha256;
  p.id = c.id;
  p.display_name = c.display_name;
  p.engine = c.engine;
  p.runtime_name = c.runtime_name;
  p.runtime_repository = c.runtime_repository;
  p.runtime_version = c.runtime_version;
  p.runtime_revision = c.runtime_revision;
  p.converter_provenance = c.converter_provenance;
  p.revision = c.revision;
  p.source_url = c.source_url;
  p.runtime_license = c.runtime_license;
  p.weights_license = c.weights_license;
  p.languages = c.languages;
  p.size_bytes = c.size_bytes;
  p.supports_batch = c.supports_batch;
  p.supports_streaming = c.supports_streaming;
  return p;
}

std::expected<std::unique_ptr<SpeechModel>, ProfileFailure> open_speech_model(const std::filesystem::path& root,
                                                                              std::string_view model_id,
                                                                              const CompiledCatalogue& c) {
  auto profile = read_pinned_speech_profile(root, model_id, c);
  if (!profile) return std::unexpected(profile.error());
  // The new model starts with a fresh lease cell and a next lease id of 1.
  auto model = std::make_unique<SpeechModel>();
  model->profile = std::move(*profile);
  return model;
}

// The checks run in a fixed order and the first failure decides: no path gives NotInstalled, any
// field that differs from the catalogue gives ProfileMismatch, a wrong measured size gives
// ModelFileNotReady and a wrong measured digest gives DigestMismatch. A profile lacking batch or
// streaming support also counts as ProfileMismatch.
ProfileStatus speech_profile_status(const PinnedSpeechProfile& p, const std::optional<std::string>& language,
                                    const CompiledCatalogue& c) {
  if (p.model_path.empty()) return ProfileStatus::NotInstalled;
  bool catalogue_ok = p.size_bytes == c.size_bytes && p.supports_batch && p.supports_streaming && p.id == c.id &&
                      p.display_name == c.display_name && p.engine == c.engine &&
                      p.runtime_name == c.runtime_name && p.runtime_repository == c.runtime_repository &&
                      p.runtime_version == c.runtime_version && p.runtime_revision == c.runtime_revision &&
                      p.converter_provenance == c.converter_provenance && p.revision == c.revision &&
                      p.source_url == c.source_url && !p.sha256.empty() && p.sha256 == c.sha256 &&
                      p.runtime_license == c.runtime_license && p.weights_license == c.weights_license &&
                      matches_pinned_languages(p.languages, c);
  if (!catalogue_ok) return ProfileStatus::ProfileMismatch;
  if (p.measured_size != c.size_bytes) return ProfileStatus::ModelFileNotReady;
  if (p.measured_sha256 != c.sha256) return ProfileStatus::DigestMismatch;
  // Any requested language, whatever its value, gives LanguageRequested; only automatic detection,
  // with no language, can be Ready.
  if (language) return ProfileStatus::LanguageRequested;
  return ProfileStatus::Ready;
}

// The status check runs without the lock; only the holder test and update happen under it. A
// refusal for status has busy false, and a refusal because another id holds the cell has busy true
// with status Ready.
std::expected<Lease, LeaseRefusal> lease_speech_model(SpeechModel& model, const std::optional<std::string>& language,
                                                      const CompiledCatalogue& c) {
  ProfileStatus status = speech_profile_status(model.profile, language, c);
  if (status != ProfileStatus::Ready) return std::unexpected(LeaseRefusal{false, status});
  std::lock_guard lock(model.lease->mu);
  if (model.lease->holder) return std::unexpected(LeaseRefusal{true, status});
  // fetch_add returns the previous value, so ids run 1, 2, 3 and so on, and each grant gets its
  // own id.
  uint64_t id = model.next_lease_id.fetch_add(1);
  model.lease->holder = id;
  return Lease{model.lease, id};
}

// Clears the holder only while it still equals this lease's id. Example: lease 1 is released and
// lease 2 is taken; releasing a copy of lease 1 again leaves lease 2 holding the model. A default
// Lease without a cell is ignored.
void release_speech_model(Lease lease) {
  if (!lease.cell) return;
  std::lock_guard lock(lease.cell->mu);
  if (lease.cell->holder == lease.id) lease.cell->holder.reset();
}

}  // namespace tov::voice
