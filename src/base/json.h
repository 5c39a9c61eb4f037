#pragma once
// JSON on top of nlohmann, with our own writer:
// - `Json` objects keep members in byte order of their names (std::map);
// - `OrderedJson` objects keep the order members were added in (fixed records);
// - doubles are written in their shortest round-trip form and always carry a
//   fraction ("5.0"); a non-finite double is written as null;
// - text must be valid UTF-8, or writing fails (no exception ever escapes);
// - nesting deeper than kJsonMaxDepth is refused both ways: copying, writing
//   and freeing such values recurses, and pages choose what they send.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tov {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects inside one another, the outermost counting as 1.
inline constexpr int kJsonMaxDepth = 256;

std::expected<std::string, std::string> json_dump(const Json& value);
std::expected<std::string, std::string> json_dump(const OrderedJson& value);

// Quotes and escapes text that the caller already knows to be UTF-8.
std::string json_quoted(std::string_view text);

// A JSON string literal, quotes included; fails on invalid UTF-8.
std::expected<std::string, std::string> json_string_literal(std::string_view text);

// Shortest round-trip text of a double with a fraction ("1.0", "0.1", "1e+21").
std::string json_double_text(double v);

// Parses without throwing; nothing when the text is not one JSON value.
std::optional<Json> json_parse(std::string_view text);
// The same, saying why the text was refused.
std::expected<Json, std::string> json_parse_checked(std::string_view text);

// Script engines write a lone UTF-16 surrogate as an escape ("\ud800"), which
// is no UTF-8 text. Pages' texts read it as U+FFFD, as the web platform's own
// conversions to UTF-8 do; a surrogate pair stays one character.
std::expected<Json, std::string> json_parse_page_text(std::string_view text);

}  // namespace tov

namespace tov {
// Parses one JSON value (only white space around it) and refuses any object
// that names a member twice; the error is the reader's description.
std::expected<Json, std::string> json_parse_unique_members(std::string_view text);
}  // namespace tov
