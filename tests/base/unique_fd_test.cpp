/*
 * Checks UniqueFd's ownership of a descriptor. A move leaves the source empty and the last owner
 * closes it on scope exit. reset closes the old descriptor, release hands it back without closing,
 * and close reports its own error.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace tov {
namespace {

// F_GETFD fails only for a descriptor that is not open, so it checks openness without changing
// anything.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenDroppedAndMovesOwnership) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    // After two moves the descriptor is still open; it closes only when c leaves the block.
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetClosesTheOldAndReleaseGivesUp) {
  int first = open_null(), second = open_null();
  UniqueFd fd(first);
  fd.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(fd.release(), second);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(is_open(second));
  ::close(second);
}

TEST(UniqueFd, CloseReportsItsOwnFailure) {
  UniqueFd none;
  // Closing an empty UniqueFd succeeds.
  EXPECT_TRUE(none.close());
  int raw = open_null();
  ::close(raw);  // gone behind its owner's back
  UniqueFd stale(raw);
  // Closing a descriptor that was already closed outside the object gives EBADF, and the object is
  // empty afterwards all the same.
  auto r = stale.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EBADF);
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace tov
