#pragma once
// File errors as values: a kind callers branch on and a message for people.
#include <expected>
#include <string>
#include <string_view>

namespace tov {

enum class IoErrorKind {
  NotFound,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  Other,
  Os,  // any other operating-system error; os_code holds errno
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string message;

  // errno to kind; message in the form "No such file or directory (os error 2)".
  static IoError from_errno(int err);
  static IoError make(IoErrorKind kind, std::string message) {
    return IoError{kind, 0, std::move(message)};
  }
  const std::string& text() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

using IoStatus = std::expected<void, IoError>;

// The error of the last failed call, as an unexpected value.
std::unexpected<IoError> last_os_error();

}  // namespace tov
