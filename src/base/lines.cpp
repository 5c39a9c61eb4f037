/*
 * Splits text at each LF into views of it. Carriage returns are trimmed according to LineCr, and
 * FinalLf decides whether text after the last LF makes a line.
 */
#include "base/lines.h"

namespace tov {

std::vector<std::string_view> cut_lines(std::string_view text, LineRules rules) {
  std::vector<std::string_view> out;
  auto add = [&](std::string_view line, bool cut_at_lf) {
    if (rules.cr == LineCr::AllTrailing || (rules.cr == LineCr::BeforeLf && cut_at_lf)) {
      if (rules.cr == LineCr::BeforeLf) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      } else {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      }
    }
    out.push_back(line);
  };
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // Example: "a\n" leaves an empty tail, which is a line only under Separates; a tail "a\r" is
      // never cut at an LF, so BeforeLf keeps its CR.
      if (start < text.size() || rules.final_lf == FinalLf::Separates) add(text.substr(start), false);
      return out;
    }
    add(text.substr(start, lf - start), true);
    start = lf + 1;
  }
}

}  // namespace tov
