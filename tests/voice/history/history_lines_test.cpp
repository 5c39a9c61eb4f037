/*
 * Tests the line helpers of the history codec: splitting text into lines with a CRLF flag, joining
 * them back, indenting and unindenting by four spaces, and UTF-8 aware white-space checks and
 * trimming.
 */
#include <gtest/gtest.h>

#include "voice/history/history_codec.h"

namespace tov::voice {
namespace {

using Lines = std::vector<std::string>;

TEST(HistoryLinesTest, SplitLines) {
  // The table shows that split_lines drops one final LF without adding an empty line, keeps every
  // CR on its line, and sets crlf when an LF follows a CR; a lone CR sets no flag.
  struct Case {
    std::string text;
    Lines lines;
    bool crlf;
  } cases[] = {
      {"", {""}, false},
      {"\n", {""}, false},
      {"a", {"a"}, false},
      {"a\n", {"a"}, false},
      {"a\nb", {"a", "b"}, false},
      {"a\n\nb\n", {"a", "", "b"}, false},
      {"a\r\nb\r\n", {"a\r", "b\r"}, true},
      {"a\rb\n", {"a\rb"}, false},
      {"a\n\n", {"a", ""}, false},
      {"x\r\r\n", {"x\r\r"}, true},
  };
  for (const auto& c : cases) {
    auto s = split_lines(c.text);
    EXPECT_EQ(s.lines, c.lines) << c.text;
    EXPECT_EQ(s.crlf, c.crlf) << c.text;
  }
}

TEST(HistoryLinesTest, JoinRoundTrips) {
  for (std::string text : {"", "a", "a\n", "a\r\nb", "a\r\nb\r\n", "\n\nx\n"}) {
    auto s = split_lines(text);
    // Joining with the trailing-LF flag taken from the text restores it byte for byte, since the
    // CRs stayed inside the lines.
    EXPECT_EQ(join_lines(s.lines, ends_with_lf(text)), text) << text;
  }
  EXPECT_EQ(join_lines({"a", "b"}, false), "a\nb");
  EXPECT_EQ(join_lines({"a", "b"}, true), "a\nb\n");
  // No lines with a trailing LF still give one newline.
  EXPECT_EQ(join_lines({}, true), "\n");
}

TEST(HistoryLinesTest, IndentAndUnindent) {
  EXPECT_EQ(indent_lines("hello", false), (Lines{"    hello"}));
  EXPECT_EQ(indent_lines("a\nb", true), (Lines{"    a\r", "    b\r"}));
  // A trailing LF leaves an empty last line that still gets its four spaces; with crlf set, each
  // line also ends in a CR.
  EXPECT_EQ(indent_lines("a\n", false), (Lines{"    a", "    "}));
  EXPECT_EQ(indent_lines("", false), (Lines{"    "}));
  EXPECT_EQ(unindent_lines({"    a", "    ", "     b"}), (Lines{"a", "", " b"}));
}

TEST(HistoryLinesTest, WhiteSpace) {
  EXPECT_TRUE(begins_with_white_space(" a"));
  EXPECT_TRUE(begins_with_white_space("\ta"));
  EXPECT_TRUE(begins_with_white_space("\u00a0a"));
  EXPECT_TRUE(begins_with_white_space("\u3000"));
  EXPECT_FALSE(begins_with_white_space("a "));
  EXPECT_FALSE(begins_with_white_space(""));
  // A lone lead byte is not a whole character, so it does not count as white space.
  EXPECT_FALSE(begins_with_white_space("\xc2"));
  EXPECT_FALSE(begins_with_white_space("\u200b"));  // zero width space is not white space
  EXPECT_EQ(trim_white_space(" \u2003a b\r\t"), "a b");
  // Bytes that are not valid UTF-8 are kept; only the white space around them is removed.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(strip_trailing_cr("a\r\r"), "a");
  EXPECT_EQ(strip_trailing_cr("\ra"), "\ra");
}

}  // namespace
}  // namespace tov::voice
