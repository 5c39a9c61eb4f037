#pragma once
// Plain file helpers for the shell's own small files (not the Voice history,
// which has its own durable protocols). Every descriptor is close-on-exec.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tov {

namespace fs = std::filesystem;

IoResult<std::string> read_file(const fs::path& path);
// Reads and checks UTF-8; InvalidData when the bytes are not UTF-8.
IoResult<std::string> read_utf8_file(const fs::path& path);
// Create or truncate (mode 0666 before the umask), then write everything.
IoStatus write_file(const fs::path& path, std::string_view data);
// Append in one write call (mode 0666 when created).
IoStatus append_file(const fs::path& path, std::string_view data);
// Make a folder and its missing parents with mode 0777; an existing folder is fine.
IoStatus create_dir_all(const fs::path& path);
IoStatus remove_file(const fs::path& path);
// Write every byte, retrying on EINTR and short writes.
IoStatus write_all(int fd, std::string_view data);

}  // namespace tov
