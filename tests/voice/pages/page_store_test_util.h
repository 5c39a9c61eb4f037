#pragma once
// A file-system seam for the page-store tests: every call goes to the real
// file system, and hooks can act before chosen calls or make them fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "voice/history/history_fs.h"

namespace tov::voice::testing {

class HookedFs : public HistoryFs {
 public:
  // Called before each open with the path and flags.
  std::function<void(const fs::path&, int)> before_open;
  // Called before each rename.
  std::function<void(const fs::path&, const fs::path&)> before_rename;
  // When set and true for the paths, the rename fails with EIO.
  std::function<bool(const fs::path&, const fs::path&)> fail_rename;
  std::vector<fs::path> opened;  // every path opened, in order
  std::mutex opened_lock;

  IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    {
      std::lock_guard<std::mutex> lock(opened_lock);
      opened.push_back(path);
    }
    if (before_open) before_open(path, flags);
    return real().open(path, flags, mode);
  }
  IoStatus close(int fd) override { return real().close(fd); }
  IoResult<size_t> read(int fd, void* buf, size_t n) override { return real().read(fd, buf, n); }
  IoResult<size_t> write(int fd, const void* buf, size_t n) override { return real().write(fd, buf, n); }
  IoResult<uint64_t> seek(int fd, int64_t offset, int whence) override { return real().seek(fd, offset, whence); }
  IoStatus truncate(int fd, uint64_t length) override { return real().truncate(fd, length); }
  IoStatus sync(int fd) override { return real().sync(fd); }
  IoStatus sync_data(int fd) override { return real().sync_data(fd); }
  IoResult<FileStat> fstat(int fd) override { return real().fstat(fd); }
  IoResult<FileStat> lstat(const fs::path& path) override { return real().lstat(path); }
  IoResult<FileStat> stat(const fs::path& path) override { return real().stat(path); }
  IoStatus mkdir(const fs::path& path, mode_t mode) override { return real().mkdir(path, mode); }
  IoResult<bool> try_lock(int fd) override { return real().try_lock(fd); }
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    if (before_rename) before_rename(from, to);
    if (fail_rename && fail_rename(from, to)) {
      errno = EIO;
      return last_os_error();
    }
    return real().rename(from, to);
  }
  IoStatus link(const fs::path& from, const fs::path& to) override { return real().link(from, to); }
  IoStatus unlink(const fs::path& path) override { return real().unlink(path); }
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override { return real().list_dir(path); }

 private:
  static HistoryFs& real() { return real_history_fs(); }
};

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tov::voice::testing
