#pragma once
// Capture documents: the line model shared by every Voice page, the front
// matter, sections, sealing and terminal outcomes. Text in, text out; the
// file-level steps go through replace_history_document.
#include <string>
#include <string_view>
#include <vector>

namespace tov::voice {

// ---- Line model ------------------------------------------------------------

struct SplitLines {
  std::vector<std::string> lines;
  bool crlf = false;  // the text holds a CR LF pair somewhere
};

// Cuts at every LF; a CR before the LF stays on its line; the empty piece
// after a final LF is not a line (an empty text is one empty line).
SplitLines split_lines(std::string_view text);
// Joins with LF and adds one final LF when asked.
std::string join_lines(const std::vector<std::string>& lines, bool final_newline);
// One line per piece of `text` cut at LF: four spaces, the piece, and a CR with crlf.
std::vector<std::string> indent_lines(std::string_view text, bool crlf);
// The lines without their first four bytes (callers pass indented lines).
std::vector<std::string> unindent_lines(const std::vector<std::string>& lines);

// The line without all of its trailing CRs.
std::string_view strip_trailing_cr(std::string_view line);
// True when the first character is Unicode white space (invalid UTF-8 is not).
bool begins_with_white_space(std::string_view line);
// Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view text);
bool ends_with_lf(std::string_view text);

}  // namespace tov::voice
