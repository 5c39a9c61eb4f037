/*
 * Line-level text helpers shared by the Voice pages: splitting and joining at LF, four-space
 * indentation of embedded text, and Unicode-aware trimming that tolerates invalid UTF-8.
 * split_lines and join_lines round-trip a text when the caller passes back ends_with_lf of the
 * original. CRs stay inside lines, so a CR LF text keeps its CRs through a split and a join.
 */
#include "voice/history_codec.h"

#include "base/text.h"

namespace tov::voice {

// ---- Line model ------------------------------------------------------------

SplitLines split_lines(std::string_view text) {
  SplitLines out;
  // Records only whether any CR LF pair occurs, so a text with mixed line endings reports crlf.
  out.crlf = text.find("\r\n") != std::string_view::npos;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // The trailing piece is a line only when it is non-empty or the text had no LF at all:
      // "a\nb" gives a and b, "a\n" gives a, and "" gives one empty line.
      if (start < text.size() || out.lines.empty()) out.lines.emplace_back(text.substr(start));
      break;
    }
    out.lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
  std::string out;
  // Reserves the content plus one byte per line, which covers the separators and the optional
  // final LF.
  size_t size = lines.size() + 1;
  for (const auto& l : lines) size += l.size();
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (final_newline) out += '\n';
  return out;
}

std::vector<std::string> indent_lines(std::string_view text, bool crlf) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    // Every piece becomes a line, including the empty one after a final LF: "x\n" gives "    x"
    // and "    ".
    std::string_view piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string line = "    ";
    line += piece;
    if (crlf) line += '\r';
    out.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::vector<std::string> unindent_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  // Lines shorter than four bytes become empty instead of failing; nothing checks that the removed
  // bytes were spaces.
  for (const auto& l : lines) out.push_back(l.size() >= 4 ? l.substr(4) : std::string());
  return out;
}

std::string_view strip_trailing_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool begins_with_white_space(std::string_view line) {
  if (line.empty()) return false;
  // Decode only a well-formed first character.
  size_t len = 1;
  unsigned char c = static_cast<unsigned char>(line[0]);
  // The length comes from the lead byte alone; a stray continuation byte counts as a one-byte
  // character and then fails the validity check.
  if (c >= 0xF0) len = 4;
  else if (c >= 0xE0) len = 3;
  else if (c >= 0xC0) len = 2;
  if (len > line.size() || !is_valid_utf8(line.substr(0, len))) return false;
  size_t i = 0;
  return is_unicode_whitespace(utf8_next(line, i));
}

std::string_view trim_white_space(std::string_view text) {
  // Valid text uses the library trim; otherwise both ends are trimmed by hand so that invalid
  // bytes stay in place.
  if (is_valid_utf8(text)) return trim_unicode_whitespace(text);
  // Invalid bytes are never white space: trim what decodes at either end.
  while (begins_with_white_space(text)) {
    size_t i = 0;
    utf8_next(text, i);
    text.remove_prefix(i);
  }
  for (;;) {
    bool cut = false;
    // Tries the last 1, 2 and 3 bytes as one character, and cuts only when the decoder consumes
    // exactly len bytes, so the tail is a single whole character.
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      std::string_view tail = text.substr(text.size() - len);
      if (is_valid_utf8(tail) && begins_with_white_space(tail)) {
        size_t i = 0;
        utf8_next(tail, i);
        if (i == len) {
          text.remove_suffix(len);
          cut = true;
          break;
        }
      }
    }
    if (!cut) return text;
  }
}

bool ends_with_lf(std::string_view text) { return !text.empty() && text.back() == '\n'; }

}  // namespace tov::voice
