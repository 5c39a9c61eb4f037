#include "base/spawn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

namespace tov {

TEST(SpawnChild, AFailedSetupStartsNothing) {
  // A descriptor that cannot be duplicated: the child must not start with the parent's own output.
  auto r = spawn_child(SpawnPlan{"/bin/true", {"/bin/true"}, {}, "/", 1 << 20, -1});
  if (r) ::waitpid(*r, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EBADF);

  auto missing = spawn_child(SpawnPlan{"/bin/true", {"/bin/true"}, {}, "/no/such/folder", -1, -1});
  if (missing) ::waitpid(*missing, nullptr, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

}  // namespace tov
