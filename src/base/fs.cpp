#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace tov {

IoResult<std::string> read_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; only files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "not a regular file"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

IoResult<std::string> read_utf8_file(const fs::path& path) {
  auto r = read_file(path);
  if (!r) return r;
  if (!is_valid_utf8(*r))
    return std::unexpected(IoError::make(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return r;
}

IoStatus write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {
IoStatus open_and_write(const fs::path& path, int flags, std::string_view data) {
  // O_NONBLOCK: a FIFO without a reader fails the open instead of hanging it.
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error();
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(e));
  }
  auto r = write_all(fd, data);
  if (::close(fd) != 0 && r) return last_os_error();
  return r;
}
}  // namespace

IoStatus write_file(const fs::path& path, std::string_view data) { return open_and_write(path, O_TRUNC, data); }

IoStatus append_file(const fs::path& path, std::string_view data) { return open_and_write(path, O_APPEND, data); }

IoStatus create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(e));
  }
  return {};
}

IoStatus remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

}  // namespace tov
