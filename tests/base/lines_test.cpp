/*
 * Checks cut_lines under each pairing of its two rules. FinalLf decides whether a trailing LF ends
 * the last line or separates it from one more, empty line. LineCr decides whether CRs are kept,
 * dropped only right before a cutting LF, or all stripped from line ends.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tov {
namespace {

using Lines = std::vector<std::string_view>;

TEST(CutLines, EachRuleOnTheSameTexts) {
  const LineRules ends_keep{FinalLf::EndsLine, LineCr::Keep};
  const LineRules ends_before_lf{FinalLf::EndsLine, LineCr::BeforeLf};
  const LineRules separates_keep{FinalLf::Separates, LineCr::Keep};
  const LineRules separates_all{FinalLf::Separates, LineCr::AllTrailing};
  // Empty text gives no lines under EndsLine but one empty line under Separates. Under BeforeLf,
  // 'a\r\r\n' loses one CR and the final 'b\r' keeps its CR because no LF cuts it. AllTrailing
  // strips both CRs but leaves the inner one in 'a\rb'.
  struct Case {
    std::string_view text;
    LineRules rules;
    Lines lines;
  } cases[] = {
      {"", ends_keep, {}},
      {"", separates_keep, {""}},
      {"\n", ends_keep, {""}},
      {"\n", separates_keep, {"", ""}},
      {"a", ends_keep, {"a"}},
      {"a\n", ends_keep, {"a"}},
      {"a\n", separates_keep, {"a", ""}},
      {"a\n\nb\n", ends_keep, {"a", "", "b"}},
      {"a\r\nb\r\n", ends_keep, {"a\r", "b\r"}},
      {"a\r\nb\r\n", ends_before_lf, {"a", "b"}},
      {"a\r\r\nb\r", ends_before_lf, {"a\r", "b\r"}},  // one CR, and only before a cutting LF
      {"a\r\r\nb\r", separates_all, {"a", "b"}},
      {"a\r\n", separates_all, {"a", ""}},
      {"a\rb\n", separates_all, {"a\rb", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_lines(c.text, c.rules), c.lines) << '"' << c.text << '"';
}

TEST(CutLines, DefaultIsFinalLfEndsAndCrKept) {
  // With no rules given, CRs stay and a final LF ends the last line.
  EXPECT_EQ(cut_lines("x\r\ny\n"), (Lines{"x\r", "y"}));
}

}  // namespace
}  // namespace tov
