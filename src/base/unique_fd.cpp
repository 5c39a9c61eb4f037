#include "base/unique_fd.h"

#include <unistd.h>

namespace tov {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

IoStatus UniqueFd::close() {
  int fd = release();
  if (fd < 0) return {};
  // After EINTR the descriptor is gone on Linux; closing again could hit another one.
  if (::close(fd) != 0) return last_os_error();
  return {};
}

}  // namespace tov
