#pragma once
// UTF-8 checks and Unicode white space.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tov {

bool is_valid_utf8(std::string_view s);

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; then
// `bad` holds the length of the maximal invalid subpart to replace.
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

// Decodes one scalar at s[i]; advances i. Only for text already checked as UTF-8.
char32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);
std::string_view trim_start_unicode_whitespace(std::string_view s);
std::string_view trim_end_unicode_whitespace(std::string_view s);

// Splits off the first white-space-delimited word; nothing when there is none.
std::optional<std::string_view> first_word(std::string_view s);

bool is_ascii_digits(std::string_view s);

// ASCII decimal digits with an optional leading "+", as an unsigned 64-bit
// number; nothing when empty, another character occurs, or it overflows.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s);

}  // namespace tov
