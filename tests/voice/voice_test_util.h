/*
 * Gives the Voice storage tests a self-removing temporary folder, whole-file byte reads and
 * writes, golden-file lookup and LF-to-CR-LF conversion.
 */
#pragma once
// Helpers shared by the Voice storage tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tov::voice::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tov-voice-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself; on failure the path stays empty.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added first so folders a test made read-only can still be removed.
    // Errors are ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads every byte; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A golden document kept in tests/voice/history/golden.
inline std::string golden(const std::string& name) {
  return read_bytes(std::filesystem::path(TOVALMERE_SOURCE_DIR) / "tests/voice/history/golden" / name);
}

// The text with every LF written as `ending` (CR LF unless told).
inline std::string to_crlf(const std::string& text, const char* ending = "\r\n") {
  std::string out;
  for (char c : text) {
    // Only LF is replaced, so an existing CR before it stays: "\r\n" becomes "\r\r\n".
    if (c == '\n') out += ending;
    else out += c;
  }
  return out;
}

}  // namespace tov::voice::testing
