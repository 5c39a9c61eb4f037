/*
 * Validates, repairs and walks UTF-8 text, trims it or splits it on Unicode white space, and
 * checks or parses ASCII digits. utf8_sequence_length holds the one validity rule: is_valid_utf8
 * stops at its first zero, and utf8_lossy uses its `bad` count to decide how many bytes one U+FFFD
 * replaces. utf8_next decodes without checking, so the trimming and word functions built on it
 * expect text already validated.
 */
#include "base/text.h"

namespace tov {

// Lead bytes C0, C1 and F5..FF are never valid. The second byte's range is narrowed to reject
// overlong forms (E0 needs A0 and up, F0 needs 90 and up), surrogates (ED allows only up to 9F)
// and values past U+10FFFF (F4 allows only up to 8F). For example E0 80 fails at k=1 with bad=1,
// so only E0 is replaced and 80 is tried next.
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // Running out of input makes the k bytes present one invalid subpart, e.g. E2 82 at the end
    // gives bad=2.
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned char d = b(i + k);
    // Only the first continuation byte has the narrowed range; later ones are always 80..BF.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) { bad = k; return 0; }
  }
  return n;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = utf8_sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = utf8_sequence_length(s, i, bad);
    if (n == 0) {
      // U+FFFD in UTF-8; `bad` is at least 1, so the loop always moves forward.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t utf8_next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { ++i; return c; }
  // The length comes from the lead byte alone; the mask keeps its payload bits: 0x1F for two
  // bytes, 0x0F for three, 0x07 for four.
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t v = c & (0x7F >> n);
  for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return v;
}

// Encodes by magnitude into one to four bytes; e.g. U+00E9 becomes C3 A9 (0xC0|3, then 0x80|0x29).
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start_unicode_whitespace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // Decodes into the copy j so that i only moves past scalars that are white space.
    if (!is_unicode_whitespace(utf8_next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end_unicode_whitespace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    if (!is_unicode_whitespace(utf8_next(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  return trim_end_unicode_whitespace(trim_start_unicode_whitespace(s));
}

// Nothing only when the text is empty or all white space; otherwise the bytes after leading white
// space up to the next white space.
std::optional<std::string_view> first_word(std::string_view s) {
  s = trim_start_unicode_whitespace(s);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (is_unicode_whitespace(utf8_next(s, j))) break;
    i = j;
  }
  return s.substr(0, i);
}

bool is_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  // A lone "+" is left empty and rejected; a "-" fails as a non-digit.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d fits exactly when v <= (UINT64_MAX-d)/10, checked before multiplying:
    // 18446744073709551615 is accepted, 18446744073709551616 rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tov
