/*
 * Types for the pinned speech profile: the manifest as read from disk, the profile built once that
 * manifest matches the catalogue, and the lease cell that lets one caller at a time use an opened
 * model. Every function declared here defaults to the compiled catalogue, and a caller may pass a
 * different catalogue.
 */
#pragma once
// The pinned speech profile: the installed model's manifest compared member by
// member with the compiled catalogue, the model file's type, size and digest,
// and the single-holder lease of an opened model.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "voice/speech/speech_catalogue.h"

namespace tov::voice {

// Unreadable when a file could not be read or inspected; Mismatch when its content disagrees with
// the catalogue.
enum class ProfileFailure { Unreadable, Mismatch };

// Returned by speech_profile_status; only Ready lets lease_speech_model grant a lease.
enum class ProfileStatus : uint8_t {
  NotInstalled = 2,
  ModelFileNotReady = 3,
  ProfileMismatch = 5,
  DigestMismatch = 6,
  LanguageRequested = 8,
  Ready = 9,
};

// Parsing accepts any strings; the kinds "etag" and "last-modified" are enforced only where a
// manifest is matched.
struct DownloadValidator {
  std::string kind;
  std::string value;
};

// Filled by deserialize_disk_manifest with one field per manifest member; expected_ram_bytes is
// empty when the member is absent or null.
struct DiskManifest {
  std::string type;
  std::string artifact;
  std::optional<DownloadValidator> download_validator;
  std::string id;
  std::string display_name;
  std::string engine;
  std::string revision;
  std::string license_revision;
  std::string upstream_revision;
  std::string source_model;
  std::string source_repository;
  std::string source_file;
  std::string source_url;
  std::string runtime_revision;
  std::string converter_provenance;
  std::string runtime_repository;
  std::string runtime_license;
  std::string weights_license;
  std::string sha256;
  uint64_t size_bytes = 0;
  std::optional<uint64_t> expected_ram_bytes;
  std::vector<std::string> languages;
  std::string language_capability;
  bool supports_batch = false;
  bool supports_streaming = false;
};

// model_path, measured_sha256 and measured_size describe the file on disk, and the rest is copied
// from the catalogue. An empty model_path makes speech_profile_status report NotInstalled.
struct PinnedSpeechProfile {
  std::filesystem::path model_path;
  std::string measured_sha256;
  uint64_t measured_size = 0;
  std::string sha256;
  std::string id;
  std::string display_name;
  std::string engine;
  std::string runtime_name;
  std::string runtime_repository;
  std::string runtime_version;
  std::string runtime_revision;
  std::string converter_provenance;
  std::string revision;
  std::string source_url;
  std::string runtime_license;
  std::string weights_license;
  std::vector<std::string> languages;
  uint64_t size_bytes = 0;
  bool supports_batch = false;
  bool supports_streaming = false;
};

// A mutex over the holder's lease id; empty when free.
struct ModelLease {
  std::mutex mu;
  std::optional<uint64_t> holder;
};

// A granted lease: the shared cell and the id written into it. Copies refer to the same grant, so
// releasing one copy ends the grant for all of them.
struct Lease {
  std::shared_ptr<ModelLease> cell;
  uint64_t id = 0;
};

struct SpeechModel {
  PinnedSpeechProfile profile;
  // Each SpeechModel gets its own cell, and any Lease keeps that cell alive through its shared
  // pointer.
  std::shared_ptr<ModelLease> lease = std::make_shared<ModelLease>();
  // Starts at 1, so granted ids differ from the 0 of a default Lease.
  std::atomic<uint64_t> next_lease_id{1};
};

struct LeaseRefusal {
  // True when another lease held the model; status is then left at Ready.
  bool busy = false;
  ProfileStatus status = ProfileStatus::Ready;  // when not busy
};

std::expected<DiskManifest, std::string> deserialize_disk_manifest(std::string_view json_text);
// A validator member: absent or null gives nothing.
std::expected<std::optional<DownloadValidator>, std::string> deserialize_download_validator(const Json& value);
// Same rules as deserialize_download_validator; the error text names ProfileValidator.
std::expected<std::optional<DownloadValidator>, std::string> deserialize_profile_validator(const Json& value);
bool manifest_languages_match(const std::vector<std::string>& languages,
                              const CompiledCatalogue& catalogue = compiled_catalogue());
// Stricter than manifest_languages_match: each code must also be two bytes long.
bool matches_pinned_languages(const std::vector<std::string>& languages,
                              const CompiledCatalogue& catalogue = compiled_catalogue());

std::expected<PinnedSpeechProfile, ProfileFailure> read_pinned_speech_profile(
    const std::filesystem::path& models_root, std::string_view model_id,
    const CompiledCatalogue& catalogue = compiled_catalogue());
std::expected<std::unique_ptr<SpeechModel>, ProfileFailure> open_speech_model(
    const std::filesystem::path& models_root, std::string_view model_id,
    const CompiledCatalogue& catalogue = compiled_catalogue());
ProfileStatus speech_profile_status(const PinnedSpeechProfile& profile, const std::optional<std::string>& language,
                                    const CompiledCatalogue& catalogue = compiled_catalogue());
std::expected<Lease, LeaseRefusal> lease_speech_model(SpeechModel& model, const std::optional<std::string>& language,
                                                      const CompiledCatalogue& catalogue = compiled_catalogue());
void release_speech_model(Lease lease);

}  // namespace tov::voice
