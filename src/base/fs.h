#pragma once
// Plain file helpers for the shell's own small files (not the Voice history,
// which has its own durable protocols), and the one folder maker and
// temporary-name maker both use. Every descriptor is close-on-exec.
#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tov {

namespace fs = std::filesystem;

// No limit on what read_file takes in.
inline constexpr uint64_t kNoSizeLimit = UINT64_MAX;

// The whole file; one larger than `max_bytes` is InvalidData, read no further.
IoResult<std::string> read_file(const fs::path& path, uint64_t max_bytes = kNoSizeLimit);
// Reads and checks UTF-8; InvalidData when the bytes are not UTF-8.
IoResult<std::string> read_utf8_file(const fs::path& path, uint64_t max_bytes = kNoSizeLimit);
// Create or truncate (mode 0666 before the umask), then write everything.
IoStatus write_file(const fs::path& path, std::string_view data);
// Writes a flushed temporary sibling and renames it over `path`, so the file
// holds the old or the new bytes at every instant, even after a crash.
IoStatus replace_file(const fs::path& path, std::string_view data);
// Append in one write call (mode 0666 when created).
IoStatus append_file(const fs::path& path, std::string_view data);
IoStatus remove_file(const fs::path& path);
// Write every byte, retrying on EINTR and short writes.
IoStatus write_all(int fd, std::string_view data);
// The same over one write call of the caller's: bytes taken, or -1 with errno.
using WriteCall = std::function<long(const char*, size_t)>;
IoStatus write_all(std::string_view data, const WriteCall& write_once);

// The two calls the folder maker needs, so a seam can stand under it.
struct FolderCalls {
  std::function<IoStatus(const fs::path&)> mkdir;           // one mkdir, mode 0777
  std::function<IoResult<bool>(const fs::path&)> is_folder;  // follows links
};
// Makes a folder and its missing parents; an existing folder is fine. Folders
// this call made are added to `made`, parents first.
IoStatus create_dir_all(const fs::path& path, const FolderCalls& calls, std::vector<fs::path>* made = nullptr);
// The same on the real file system, mode 0777.
IoStatus create_dir_all(const fs::path& path);

// Which file a name leads to now (links followed), its size and type, and
// when its bytes and its metadata last changed, to the nanosecond. Two equal
// identities taken at different times mean the file was most likely left
// alone in between; see SettingsPageCache for when "most likely" is certain.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
// The identity a stat (or fstat) reported (inline: the speech library's
// stand-in keys its models by it and links nothing else of these helpers).
inline FileIdentity file_identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.mode = static_cast<uint32_t>(st.st_mode);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}
// Nothing when the name leads to no file, or it cannot be looked at.
std::optional<FileIdentity> file_identity(const fs::path& path);

enum class TemporaryStyle {
  Hidden,   // ".<name>.<pid>.<n>.<suffix>"
  Visible,  // "<name>.<pid>.<n>.<suffix>"
};
// A temporary name beside `path`; nothing when the path has no UTF-8 file name.
std::optional<fs::path> temporary_sibling_name(const fs::path& path, uint64_t n, std::string_view suffix,
                                               TemporaryStyle style);

}  // namespace tov
