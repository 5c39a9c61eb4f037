#include "voice/pages/page_store.h"

#include <fcntl.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "voice/history/history_fs.h"
#include "voice/history/history_io.h"

namespace tov::voice {
namespace {

constexpr uint64_t kLockWaitMs = 5000;

std::unexpected<IoError> fail(IoErrorKind kind, const char* message) {
  return std::unexpected(IoError::make(kind, message));
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Serialises page writers of this process; flock below does the same across
// processes but needs a real file.
std::mutex& page_write_lock() {
  static std::mutex lock;
  return lock;
}

// An exclusive lock on the file the page's name holds right now; dropping the
// file releases it. An empty file when the page cannot be opened or locked at
// all: the second read then reports what is wrong with the page.
IoResult<HistoryFile> lock_page_file(const fs::path& page) {
  HistoryFs& fsys = history_fs();
  uint64_t deadline = monotonic_ms() + kLockWaitMs;
  for (;;) {
    auto file = open_file(fsys, page, O_RDONLY | O_NONBLOCK, 0666);
    if (!file) return HistoryFile{};
    for (;;) {
      auto locked = fsys.try_lock(file->fd());
      if (!locked) return HistoryFile{};
      if (*locked) break;
      if (monotonic_ms() >= deadline) return fail(IoErrorKind::WouldBlock, "the page is busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The lock counts only while the name still holds the locked file; a
    // writer that renamed meanwhile put a new file there.
    auto locked = file->stat();
    auto named = fsys.stat(page);
    if (locked && named && locked->dev == named->dev && locked->ino == named->ino) return std::move(*file);
    if (monotonic_ms() >= deadline) return fail(IoErrorKind::WouldBlock, "the page is busy");
  }
}

// The temporary sibling written whole and flushed; removed again on failure.
IoResult<fs::path> write_temporary(const fs::path& page, std::string_view text, std::atomic<uint64_t>& counter) {
  auto temp = page_temporary_name(page, counter.fetch_add(1));
  if (!temp) return fail(IoErrorKind::InvalidInput, "the page name is unavailable");
  if (auto written = write_new_synced_file(*temp, text); !written) return std::unexpected(written.error());
  return *temp;
}

}  // namespace

IoStatus create_page_folder(const fs::path& page) { return create_folders(history_fs(), folder_of(page)); }

bool page_metadata_readable(const fs::path& page) { return history_fs().stat(page).has_value(); }

IoResult<std::string> read_page_bytes(const fs::path& page) {
  // O_NONBLOCK: a FIFO at the page's name must not hang the open.
  auto file = open_file(history_fs(), page, O_RDONLY | O_NONBLOCK, 0666);
  if (!file) return std::unexpected(file.error());
  auto st = file->stat();
  if (!st) return std::unexpected(st.error());
  if (!st->is_regular()) return fail(IoErrorKind::InvalidInput, "the page is not a regular file");
  if (st->size > kMaxPageBytes) return fail(IoErrorKind::InvalidData, "the page is larger than it may be");
  return file->read_to_end(kMaxPageBytes);
}

std::optional<fs::path> page_temporary_name(const fs::path& page, uint64_t n) {
  return temporary_sibling_name(page, n, "next", TemporaryStyle::Visible);
}

IoStatus create_page(const fs::path& page, std::string_view text, std::atomic<uint64_t>& counter) {
  HistoryFs& fsys = history_fs();
  auto temp = write_temporary(page, text, counter);
  if (!temp) return std::unexpected(temp.error());
  auto linked = fsys.link(*temp, page);
  (void)fsys.unlink(*temp);
  if (!linked) {
    // Another writer created the page first; its page wins.
    if (linked.error().kind == IoErrorKind::AlreadyExists) return {};
    return linked;
  }
  return sync_directory(folder_of(page));
}

std::expected<void, PageWriteError> replace_page(const fs::path& page, std::string_view read_bytes,
                                                 std::string_view next, std::atomic<uint64_t>& counter) {
  auto io_error = [](IoError e) { return std::unexpected(PageWriteError{PageWriteError::Kind::Io, std::move(e)}); };
  HistoryFs& fsys = history_fs();
  auto temp = write_temporary(page, next, counter);
  if (!temp) return io_error(temp.error());
  {
    std::lock_guard<std::mutex> in_process(page_write_lock());
    auto lock = lock_page_file(page);
    if (!lock) {
      (void)fsys.unlink(*temp);
      return io_error(lock.error());
    }
    auto again = read_page_bytes(page);
    if (!again) {
      (void)fsys.unlink(*temp);
      return io_error(again.error());
    }
    if (*again != read_bytes) {
      (void)fsys.unlink(*temp);
      return std::unexpected(PageWriteError{PageWriteError::Kind::Changed, {}});
    }
    if (auto moved = fsys.rename(*temp, page); !moved) {
      (void)fsys.unlink(*temp);
      return io_error(moved.error());
    }
  }
  if (auto synced = sync_directory(folder_of(page)); !synced) return io_error(synced.error());
  return {};
}

}  // namespace tov::voice
