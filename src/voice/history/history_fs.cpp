/*
 * Implements the file-system seam over POSIX calls, plus the helpers built on it. RealHistoryFs
 * forwards each virtual call to the matching system call and turns failures into IoError through
 * last_os_error; most calls retry when EINTR interrupts them. history_fs answers the seam
 * installed by set_history_fs, or the process-wide real instance when none is installed. The
 * pointer is stored with release and loaded with acquire. HistoryFile pairs a descriptor with the
 * seam that opened it, so every read, write and close goes back through that same seam; open_file
 * is the usual way to get one.
 */
#include "voice/history/history_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <cerrno>

#include "base/fs.h"
#include "base/unique_fd.h"

namespace tov::voice {

// Both test the file-type bits that from_stat copied unchanged from st_mode.
bool FileStat::is_regular() const { return S_ISREG(mode); }
bool FileStat::is_directory() const { return S_ISDIR(mode); }

// Adapts the seam to create_dir_all with two callbacks: one makes a single folder, the other asks
// whether a path is a directory. The second uses stat, which follows symbolic links, so a link to
// a directory counts as one. A stat failure is passed on as an error rather than answered as
// false.
IoStatus create_folders(HistoryFs& fsys, const fs::path& dir, std::vector<fs::path>* made) {
  FolderCalls calls{
      [&](const fs::path& p) { return fsys.mkdir(p, 0777); },
      [&](const fs::path& p) -> IoResult<bool> {
        auto st = fsys.stat(p);
        if (!st) return std::unexpected(st.error());
        return st->is_directory();
      },
  };
  return create_dir_all(dir, calls, made);
}

namespace {

// Device, inode and size are widened to 64 bits so FileStat holds the same types on every
// platform; mode is copied as is.
FileStat from_stat(const struct stat& st) {
  return FileStat{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_mode,
                  static_cast<uint64_t>(st.st_size)};
}

// Turns a system call's zero or minus-one return into a status, reading errno only on failure.
IoStatus status_of(int rc) {
  if (rc != 0) return last_os_error();
  return {};
}

class RealHistoryFs final : public HistoryFs {
 public:
  // Loops only while a signal interrupts open, and any other failure returns at once. O_CLOEXEC is
  // always added, so descriptors are not inherited across exec.
  IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    for (;;) {
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return fd;
      if (errno != EINTR) return last_os_error();
    }
  }
  IoStatus close(int fd) override {
    // Never retried: the descriptor is gone either way on Linux.
    if (::close(fd) != 0 && errno != EINTR) return last_os_error();
    return {};
  }
  IoResult<size_t> read(int fd, void* buf, size_t n) override {
    for (;;) {
      // A short count is returned as is; write_all, read_to_end and read_exact do the looping.
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return last_os_error();
    }
  }
  IoResult<size_t> write(int fd, const void* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::write(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return last_os_error();
    }
  }
  // lseek is not retried. On success it answers the new offset from the start of the file.
  IoResult<uint64_t> seek(int fd, int64_t offset, int whence) override {
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) return last_os_error();
    return static_cast<uint64_t>(r);
  }
  IoStatus truncate(int fd, uint64_t length) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
      if (errno != EINTR) return last_os_error();
    }
  }
  IoStatus sync(int fd) override {
    for (;;) {
      if (::fsync(fd) == 0) return {};
      if (errno != EINTR) return last_os_error();
    }
  }
  IoStatus sync_data(int fd) override {
    for (;;) {
      if (::fdatasync(fd) == 0) return {};
      if (errno != EINTR) return last_os_error();
    }
  }
  IoResult<FileStat> fstat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_os_error();
    return from_stat(st);
  }
  IoResult<FileStat> lstat(const fs::path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    return from_stat(st);
  }
  IoResult<FileStat> stat(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    return from_stat(st);
  }
  IoStatus mkdir(const fs::path& path, mode_t mode) override { return status_of(::mkdir(path.c_str(), mode)); }
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    return status_of(::rename(from.c_str(), to.c_str()));
  }
  IoStatus link(const fs::path& from, const fs::path& to) override {
    return status_of(::link(from.c_str(), to.c_str()));
  }
  IoStatus unlink(const fs::path& path) override { return status_of(::unlink(path.c_str())); }
  // Non-blocking exclusive flock: EWOULDBLOCK means another open file holds the lock, and that is
  // answered as false, not as an error.
  IoResult<bool> try_lock(int fd) override {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return last_os_error();
    }
  }
  // Opening with O_DIRECTORY makes a path that is not a folder fail before fdopendir is reached.
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    UniqueFd fd;
    for (;;) {
      fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd || errno != EINTR) break;
    }
    if (!fd) return last_os_error();
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return last_os_error();
    fd.release();  // the stream owns it now
    std::vector<DirEntry> out;
    for (;;) {
      // readdir answers null both at the end and on error, so errno is cleared first to tell the
      // two apart.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) {
        // errno is saved before closedir, which could overwrite it.
        int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(IoError::from_errno(err));
        return out;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // d_type comes from the file system. DT_UNKNOWN stays Unknown, so callers must stat to learn
      // the type; kinds such as FIFOs or sockets become Other.
      EntryType type = EntryType::Unknown;
      switch (e->d_type) {
        case DT_REG: type = EntryType::Regular; break;
        case DT_DIR: type = EntryType::Directory; break;
        case DT_LNK: type = EntryType::Symlink; break;
        case DT_UNKNOWN: type = EntryType::Unknown; break;
        default: type = EntryType::Other; break;
      }
      out.push_back(DirEntry{std::string(name), type});
    }
  }
};

// A function-local static built on first use, so it exists whenever a caller first asks, whatever
// the order of static initialization.
RealHistoryFs& real_instance() {
  static RealHistoryFs fs;
  return fs;
}

// Null means no test seam is installed.
std::atomic<HistoryFs*> installed{nullptr};

}  // namespace

HistoryFs& real_history_fs() { return real_instance(); }

// Falls back to the real instance when nothing is installed, so callers never get a null
// reference.
HistoryFs& history_fs() {
  HistoryFs* fs = installed.load(std::memory_order_acquire);
  return fs ? *fs : real_instance();
}

void set_history_fs(HistoryFs* fs) { installed.store(fs, std::memory_order_release); }

// Closes whatever this object held before taking over the other descriptor, and drops that close's
// failure. The self check stops a self-move from closing its own descriptor.
HistoryFile& HistoryFile::operator=(HistoryFile&& o) noexcept {
  if (this != &o) {
    reset();
    fs_ = o.fs_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// The object is marked closed before the call, so a failed close is not tried again by reset or
// the destructor.
IoStatus HistoryFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  return fs_->close(fd);
}

void HistoryFile::reset() { (void)close(); }

// A zero-byte write would loop forever, so it becomes an error. Example: for 10 bytes taken as 6
// and then 4, written reads 6 after the first pass and 10 at the end.
IoStatus HistoryFile::write_all(std::string_view data, size_t* written) {
  if (written) *written = 0;
  while (!data.empty()) {
    auto n = fs_->write(fd_, data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::make(IoErrorKind::Other, "failed to write whole buffer"));
    data.remove_prefix(*n);
    if (written) *written += *n;
  }
  return {};
}

IoResult<std::string> HistoryFile::read_to_end(uint64_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = fs_->read(fd_, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // The limit is checked before appending. It is written as max_bytes minus the size so the sum
    // cannot overflow. With max_bytes 100 and 90 bytes held, a 20-byte chunk fails because 20 >
    // 10.
    if (*n > max_bytes - out.size())
      return std::unexpected(IoError::make(IoErrorKind::InvalidData, "the file is larger than it may be"));
    out.append(buf, *n);
  }
}

// Fills a buffer of exactly n bytes in place; reaching the end of the file before it is full is an
// error.
IoResult<std::string> HistoryFile::read_exact(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = fs_->read(fd_, out.data() + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(IoError::make(IoErrorKind::Other, "failed to fill whole buffer"));
    got += *r;
  }
  return out;
}

// The returned file closes through the same seam that opened it.
IoResult<HistoryFile> open_file(HistoryFs& fs, const fs::path& path, int flags, mode_t mode) {
  auto fd = fs.open(path, flags, mode);
  if (!fd) return std::unexpected(fd.error());
  return HistoryFile(fs, *fd);
}

}  // namespace tov::voice
