#include "base/text.h"

#include <gtest/gtest.h>

namespace tov {

TEST(Text, TrimsUnicodeWhiteSpaceButNotOtherSeparators) {
  struct Case { std::string in, out; } cases[] = {
      {"\xE3\x80\x80 a b\n\xC2\xA0", "a b"},   // ideographic space, no-break space
      {" \t\r\n\x0B\x0C", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
      {"\xC2\x85x\xE2\x80\xA8", "x"},            // NEL and line separator are
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x8F\xA0"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));        // cut short
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");  // one replacement for the cut sequence
}

TEST(Text, FirstWord) {
  EXPECT_EQ(first_word("  node --flag\n").value(), "node");
  EXPECT_EQ(first_word("bin/run").value(), "bin/run");
  EXPECT_FALSE(first_word(" \n\t").has_value());
}

}  // namespace tov
