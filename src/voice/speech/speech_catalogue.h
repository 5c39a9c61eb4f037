#pragma once
// The one accepted speech model, as compiled into this build. Every check
// takes a catalogue so tests can pin a small model of their own.
#include <cstdint>
#include <string>
#include <vector>

namespace tov::voice {

struct CompiledCatalogue {
  std::string id;
  std::string display_name;
  std::string engine;
  std::string runtime_name;
  std::string runtime_version;
  std::string runtime_repository;
  std::string runtime_revision;
  std::string converter_provenance;
  std::string revision;
  std::string upstream_revision;  // also the licence revision
  std::string source_model;
  std::string source_repository;
  std::string source_url;
  std::string file_name;  // for a downloaded model, the part of source_url behind its last "/"
  std::string sha256;
  uint64_t size_bytes = 0;
  uint64_t expected_ram_bytes = 0;
  std::string runtime_license;
  std::string weights_license;
  std::vector<std::string> languages;
  std::string language_capability;
  bool supports_batch = true;
  bool supports_streaming = true;
};

const CompiledCatalogue& compiled_catalogue();

}  // namespace tov::voice
