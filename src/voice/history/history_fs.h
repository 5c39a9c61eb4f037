#pragma once
// The file system as the Voice history sees it: one thin seam over the POSIX
// calls, so tests can put errors, races, crash points and a power-loss model
// underneath the durable-write protocols. Production uses the real calls.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tov::voice {

namespace fs = std::filesystem;

struct FileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  mode_t mode = 0;  // type and permission bits as in struct stat
  uint64_t size = 0;
  bool is_regular() const;
  bool is_directory() const;
};

enum class EntryType { Unknown, Regular, Directory, Symlink, Other };

struct DirEntry {
  std::string name;  // raw bytes of the name
  EntryType type = EntryType::Unknown;
};

class HistoryFs {
 public:
  virtual ~HistoryFs() = default;
  // Opens with the given flags plus O_CLOEXEC. Answers a descriptor that only
  // this seam understands.
  virtual IoResult<int> open(const fs::path& path, int flags, mode_t mode) = 0;
  virtual IoStatus close(int fd) = 0;
  // One read; 0 is the end of the file.
  virtual IoResult<size_t> read(int fd, void* buf, size_t n) = 0;
  // One write at the file position; may be short.
  virtual IoResult<size_t> write(int fd, const void* buf, size_t n) = 0;
  virtual IoResult<uint64_t> seek(int fd, int64_t offset, int whence) = 0;
  virtual IoStatus truncate(int fd, uint64_t length) = 0;
  // Both make the file's bytes durable (on Linux, fsync flushes the device
  // cache too); `sync_data` may skip metadata that reading does not need.
  virtual IoStatus sync(int fd) = 0;
  virtual IoStatus sync_data(int fd) = 0;
  virtual IoResult<FileStat> fstat(int fd) = 0;
  virtual IoResult<FileStat> lstat(const fs::path& path) = 0;
  // Follows symbolic links.
  virtual IoResult<FileStat> stat(const fs::path& path) = 0;
  virtual IoStatus mkdir(const fs::path& path, mode_t mode) = 0;
  virtual IoStatus rename(const fs::path& from, const fs::path& to) = 0;
  virtual IoStatus link(const fs::path& from, const fs::path& to) = 0;
  virtual IoStatus unlink(const fs::path& path) = 0;
  virtual IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) = 0;
  // An exclusive advisory lock (flock) on the open file, without waiting:
  // false while another open file holds it; closing the descriptor releases
  // it. In-memory seams have no other process, so the lock is always free there.
  virtual IoResult<bool> try_lock(int fd) { return true; }
};

// The seam every history operation uses; the real file system unless a test
// installed another one.
HistoryFs& history_fs();
HistoryFs& real_history_fs();
// Installs `fs` for the whole process (nullptr restores the real one).
void set_history_fs(HistoryFs* fs);

class ScopedHistoryFs {
 public:
  explicit ScopedHistoryFs(HistoryFs& fs) { set_history_fs(&fs); }
  ~ScopedHistoryFs() { set_history_fs(nullptr); }
  ScopedHistoryFs(const ScopedHistoryFs&) = delete;
  ScopedHistoryFs& operator=(const ScopedHistoryFs&) = delete;
};

// Makes a folder and its missing parents through the seam (mode 0777); the
// folders it made are added to `made`, parents first.
IoStatus create_folders(HistoryFs& fs, const fs::path& dir, std::vector<fs::path>* made = nullptr);

// An open file of the seam, closed when dropped.
class HistoryFile {
 public:
  HistoryFile() = default;
  HistoryFile(HistoryFs& fs, int fd) : fs_(&fs), fd_(fd) {}
  ~HistoryFile() { reset(); }
  HistoryFile(HistoryFile&& o) noexcept : fs_(o.fs_), fd_(o.fd_) { o.fd_ = -1; }
  HistoryFile& operator=(HistoryFile&& o) noexcept;
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  HistoryFs& seam() const { return *fs_; }
  // Closes and reports the close's own failure.
  IoStatus close();
  void reset();

  IoResult<size_t> read(void* buf, size_t n) { return fs_->read(fd_, buf, n); }
  IoResult<FileStat> stat() { return fs_->fstat(fd_); }
  IoResult<uint64_t> seek(int64_t offset, int whence) { return fs_->seek(fd_, offset, whence); }
  IoStatus sync() { return fs_->sync(fd_); }
  IoStatus sync_data() { return fs_->sync_data(fd_); }
  IoStatus truncate(uint64_t length) { return fs_->truncate(fd_, length); }
  // Every byte, retrying short writes; `written` counts what went in even on failure.
  IoStatus write_all(std::string_view data, size_t* written = nullptr);
  // From the current position to the end; more than `max_bytes` is InvalidData.
  IoResult<std::string> read_to_end(uint64_t max_bytes = UINT64_MAX);
  // Exactly n bytes; a short file is an UnexpectedEof-like InvalidData error.
  IoResult<std::string> read_exact(size_t n);

 private:
  HistoryFs* fs_ = nullptr;
  int fd_ = -1;
};

IoResult<HistoryFile> open_file(HistoryFs& fs, const fs::path& path, int flags, mode_t mode = 0666);

}  // namespace tov::voice
