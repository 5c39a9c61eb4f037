#pragma once
// The one line splitter. Callers differ in two rules, so both are explicit.
#include <string_view>
#include <vector>

namespace tov {

enum class FinalLf {
  // A final LF ends the last line: "a\n" is one line, "" is none.
  EndsLine,
  // Every LF separates two lines: "a\n" is "a" and "", "" is one empty line.
  Separates,
};

enum class LineCr {
  Keep,         // CRs stay on their line
  BeforeLf,     // one CR right before a cutting LF goes with it
  AllTrailing,  // every CR at the end of every line goes
};

struct LineRules {
  FinalLf final_lf = FinalLf::EndsLine;
  LineCr cr = LineCr::Keep;
};

// The lines of `text` cut at LF, as views into it.
std::vector<std::string_view> cut_lines(std::string_view text, LineRules rules = {});

}  // namespace tov
