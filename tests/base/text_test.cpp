#include "base/text.h"

#include <gtest/gtest.h>

namespace tov {
TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b\n\xC2\xA0"), "a b");
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n"), "");
}
}  // namespace tov
