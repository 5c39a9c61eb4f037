/*
 * Reads, writes, appends and atomically replaces small files through POSIX calls, reporting
 * failures as IoError values built from errno. Reads refuse anything that is not a regular file
 * and stop at a byte limit, and writes go through write_all, which loops until every byte is
 * taken. replace_file names its temporary through temporary_sibling_name and flushes both the file
 * and its folder. create_dir_all climbs to the first existing parent through a FolderCalls that
 * can be swapped out.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/text.h"
#include "base/unique_fd.h"

namespace tov {

namespace {
std::unexpected<IoError> too_large() {
  return std::unexpected(IoError::make(IoErrorKind::InvalidData, "the file is larger than it may be"));
}
}  // namespace

IoResult<std::string> read_file(const fs::path& path, uint64_t max_bytes) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; only files are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return last_os_error();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "not a regular file"));
  }
  // A file already known to be too large is refused before any byte is read.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  char buf[65536];
  // out.size() never exceeds max_bytes inside this loop, so the subtraction below cannot wrap;
  // with max_bytes 10 and 8 bytes read, a 3-byte read fails.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    // The file may have grown since the fstat.
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

IoResult<std::string> read_utf8_file(const fs::path& path, uint64_t max_bytes) {
  auto r = read_file(path, max_bytes);
  if (!r) return r;
  if (!is_valid_utf8(*r))
    return std::unexpected(IoError::make(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return r;
}

IoStatus write_all(int fd, std::string_view data) {
  return write_all(data, [fd](const char* bytes, size_t n) { return static_cast<long>(::write(fd, bytes, n)); });
}

IoStatus write_all(std::string_view data, const WriteCall& write_once) {
  while (!data.empty()) {
    long n = write_once(data.data(), data.size());
    // Negative means failure with errno set by the caller's call, as WriteCall requires; EINTR
    // retries the same bytes.
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // A write that takes nothing would be retried for ever.
    if (n == 0) return std::unexpected(IoError::make(IoErrorKind::Other, "failed to write whole buffer"));
    // A short write drops only the bytes taken, and the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {
IoStatus open_and_write(const fs::path& path, int flags, std::string_view data) {
  // O_NONBLOCK: a FIFO without a reader fails the open instead of hanging it.
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return last_os_error();
  int status = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking was only for the open; it is cleared so the writes below wait until they are
  // taken instead of failing with EAGAIN.
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return last_os_error();
  auto r = write_all(fd.get(), data);
  auto closed = fd.close();
  // A write error wins over a close error; a close error is reported only when every byte was
  // written.
  if (r && !closed) return closed;
  return r;
}

}  // namespace

IoStatus write_file(const fs::path& path, std::string_view data) { return open_and_write(path, O_TRUNC, data); }

IoStatus append_file(const fs::path& path, std::string_view data) { return open_and_write(path, O_APPEND, data); }

IoStatus replace_file(const fs::path& path, std::string_view data) {
  static std::atomic<uint64_t> counter{1};
  // The pid in the name and the process-wide counter keep concurrent calls from picking the same
  // temporary name.
  auto temp = temporary_sibling_name(path, counter.fetch_add(1), "next", TemporaryStyle::Hidden);
  if (!temp) return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "the file name is unavailable"));
  // O_EXCL fails instead of opening a file that already has this name.
  UniqueFd fd(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return last_os_error();
  IoStatus r = write_all(fd.get(), data);
  // Each step runs only while r is still good, so the first failure is the one returned.
  if (r && ::fsync(fd.get()) != 0) r = last_os_error();
  if (auto closed = fd.close(); r && !closed) r = closed;
  if (r && ::rename(temp->c_str(), path.c_str()) != 0) r = last_os_error();
  // On any failure the temporary is removed and path keeps its old bytes.
  if (!r) {
    (void)::unlink(temp->c_str());
    return r;
  }
  // The rename itself survives a crash once the folder's entries are flushed.
  fs::path parent = path.parent_path();
  // A path with no folder part is in the current folder. An error from here on comes after the
  // rename, so path already holds the new bytes.
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_os_error();
  if (::fsync(folder.get()) != 0) return last_os_error();
  return {};
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity_of(st);
}

IoStatus remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

IoStatus create_dir_all(const fs::path& path, const FolderCalls& calls, std::vector<fs::path>* made) {
  if (path.empty()) return {};
  auto make = [&]() -> IoStatus {
    auto r = calls.mkdir(path);
    if (r) {
      if (made) made->push_back(path);
      return {};
    }
    if (r.error().kind != IoErrorKind::AlreadyExists) return r;
    // Something stands there: fine when it is (or leads to) a folder.
    auto folder = calls.is_folder(path);
    // A link loop or a dangling link reports its own error, not "File exists".
    if (!folder) return std::unexpected(folder.error());
    if (*folder) return {};
    return r;
  };
  // Example: making a/b/c when only a exists. mkdir a/b/c fails with NotFound, so the call
  // recurses to a/b, which also fails with NotFound and recurses to a. There AlreadyExists with a
  // folder counts as success. Then a/b and a/b/c are made and added to made in that order.
  auto r = make();
  if (r || r.error().kind != IoErrorKind::NotFound) return r;
  fs::path parent = path.parent_path();
  // Stops at a path with no parent or one that is its own parent, such as "/", and returns the
  // NotFound.
  if (parent.empty() || parent == path) return r;
  if (auto p = create_dir_all(parent, calls, made); !p) return p;
  return make();
}

IoStatus create_dir_all(const fs::path& path) {
  static const FolderCalls real{
      [](const fs::path& p) -> IoStatus {
        if (::mkdir(p.c_str(), 0777) != 0) return last_os_error();
        return {};
      },
      [](const fs::path& p) -> IoResult<bool> {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) return last_os_error();
        return S_ISDIR(st.st_mode);
      },
  };
  return create_dir_all(path, real);
}

// Example: "/x/settings.json" with n 7, suffix "next" and Hidden gives
// "/x/.settings.json.<pid>.7.next"; a path ending in a slash has no file name and gives nothing.
std::optional<fs::path> temporary_sibling_name(const fs::path& path, uint64_t n, std::string_view suffix,
                                               TemporaryStyle style) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string sibling = style == TemporaryStyle::Hidden ? "." : "";
  sibling += name;
  sibling += '.';
  sibling += std::to_string(::getpid());
  sibling += '.';
  sibling += std::to_string(n);
  sibling += '.';
  sibling += suffix;
  return path.parent_path() / sibling;
}

}  // namespace tov
