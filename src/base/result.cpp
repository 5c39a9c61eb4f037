/*
 * Turns an errno value into an IoError with a kind callers branch on and a message people can
 * read.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace tov {

IoError IoError::from_errno(int err) {
  IoErrorKind kind;
  switch (err) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    default: kind = IoErrorKind::Os; break;
  }
  char buf[256];
  // The returned pointer is used rather than buf, since this form of strerror_r may return a
  // static string without filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return IoError{kind, err, std::string(s) + " (os error " + std::to_string(err) + ")"};
}

std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace tov
