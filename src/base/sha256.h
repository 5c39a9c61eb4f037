#pragma once
// SHA-256 of our own: document revisions, streaming-commit checks and the
// digests of whole model and audio files. Digests travel as 64 lower-case
// hexadecimal characters.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tov::voice {

// Incremental state: a plain value, no heap memory.
struct Sha256 {
  std::array<uint8_t, 64> buffer{};
  std::array<uint32_t, 8> words{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  uint64_t buffered = 0;  // meaningful bytes at the start of buffer, 0..63
  uint64_t total = 0;     // every byte fed so far (wraps at 2^64)
};

Sha256 new_sha256();
// Appends bytes to the message; the way the message is cut into pieces never matters.
void update_sha256(Sha256& state, std::string_view bytes);
std::string finish_sha256_hex(Sha256&& state);
std::array<uint8_t, 32> finish_sha256_digest(Sha256&& state);

std::string sha256_hex(std::string_view bytes);
std::array<uint8_t, 32> sha256_digest(std::string_view bytes);
// The digest of a whole file, read in 1 MiB pieces through one buffer.
std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path);

// 64 lower-case hexadecimal characters.
std::string digest_hex(const std::array<uint8_t, 32>& digest);
bool is_sha256_hex(std::string_view text);

// The compression paths, open for tests and benchmarks: `blocks` whole
// 64-byte blocks folded into the chaining words.
void sha256_compress_portable(uint32_t words[8], const uint8_t* blocks, size_t count);
// False when this processor lacks the SHA extensions.
bool sha256_hardware_available();
// Only callable when sha256_hardware_available().
void sha256_compress_hardware(uint32_t words[8], const uint8_t* blocks, size_t count);

}  // namespace tov::voice
