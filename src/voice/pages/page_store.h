#pragma once
// The file protocol of the Voice settings and vocabulary pages: reads that
// never block on a FIFO or device, creation of a missing page that never
// overwrites one made meanwhile, and revision-guarded replacement through a
// flushed temporary sibling and a rename. Every call goes through the
// HistoryFs seam, so the history's tests can inject faults here too.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tov::voice {

namespace fs = std::filesystem;

// Makes the page's folder with its missing parents (mode 0777).
IoStatus create_page_folder(const fs::path& page);

// True when the page's metadata can be read (links are followed).
bool page_metadata_readable(const fs::path& page);

// Far above any page a person keeps; a larger one is not read.
inline constexpr uint64_t kMaxPageBytes = 16 * 1024 * 1024;

// The page's bytes. Opens without blocking and refuses anything but a regular
// file (InvalidInput); a symbolic link to a regular file reads as that file.
IoResult<std::string> read_page_bytes(const fs::path& page);

// "<name>.<pid>.<n>.next" beside the page; nothing when the page has no UTF-8 file name.
std::optional<fs::path> page_temporary_name(const fs::path& page, uint64_t n);

// Writes `text` to a new flushed temporary sibling, hard-links it to the
// page's name and removes the temporary name. A page that appeared meanwhile
// wins and counts as success; after a link of ours the folder is flushed.
IoStatus create_page(const fs::path& page, std::string_view text, std::atomic<uint64_t>& counter);

struct PageWriteError {
  enum class Kind { Io, Changed };
  Kind kind = Kind::Io;
  IoError io;  // meaningful for Io
};

// Replaces the page with `next` when it still holds `read_bytes`: a flushed
// temporary sibling, a second read, the rename, the folder flush. Writers in
// this process and in others that use this call are serialised from the
// second read to the rename, so of two writers that read the same bytes one
// wins and the other is told the page changed.
std::expected<void, PageWriteError> replace_page(const fs::path& page, std::string_view read_bytes,
                                                 std::string_view next, std::atomic<uint64_t>& counter);

}  // namespace tov::voice
