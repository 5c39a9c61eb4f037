/*
 * Writes nlohmann values to text with its own recursive writer, so UTF-8 and nesting are checked
 * and every failure comes back as a message, not an exception. Parsing first measures nesting on
 * the raw text, then lets nlohmann parse without throwing. Page text first has lone surrogate
 * escapes replaced. json_parse_unique_members watches parse events to catch a repeated member
 * name.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "base/text.h"

namespace tov {
namespace {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Checks before appending, so on failure nothing of s has been added.
bool append_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  append_quoted(out, s);
  return true;
}

enum class WriteError { Utf8, Depth };

template <class J>
std::optional<WriteError> write(std::string& out, const J& v, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: out += "null"; return std::nullopt;
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return std::nullopt;
    case value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return std::nullopt;
    case value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return std::nullopt;
    case value_t::number_float: out += json_double_text(v.template get<double>()); return std::nullopt;
    case value_t::string:
      if (!append_string(out, v.template get_ref<const std::string&>())) return WriteError::Utf8;
      return std::nullopt;
    case value_t::array: {
      // depth counts the containers above this one, starting at 0, so 256 nested levels are
      // written and a 257th is refused.
      if (depth >= kJsonMaxDepth) return WriteError::Depth;
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto e2 = write(out, e, depth + 1)) return e2;
      }
      out += ']';
      return std::nullopt;
    }
    case value_t::object: {
      if (depth >= kJsonMaxDepth) return WriteError::Depth;
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Member names are checked for UTF-8 just as string values are.
        if (!append_string(out, it.key())) return WriteError::Utf8;
        out += ':';
        if (auto e2 = write(out, it.value(), depth + 1)) return e2;
      }
      out += '}';
      return std::nullopt;
    }
    case value_t::binary:
    case value_t::discarded:
      return WriteError::Utf8;
  }
  return WriteError::Utf8;
}

std::string depth_refusal() {
  return "the value nests deeper than " + std::to_string(kJsonMaxDepth) + " levels";
}

template <class J>
std::expected<std::string, std::string> dump(const J& v) {
  std::string out;
  // On failure out may hold partial text; it is dropped and only the reason is returned.
  if (auto e = write(out, v, 0)) {
    if (*e == WriteError::Depth) return std::unexpected(depth_refusal());
    return std::unexpected(std::string("the value holds text that is not valid UTF-8"));
  }
  return out;
}

// The deepest nesting of arrays and objects in JSON text, strings skipped;
// stops counting once past the cap.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  // Backslash escapes are tracked so an escaped quote does not end the string. Example:
  // [[1],{"a":"]"}] reaches 2.
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Returning early bounds the work on very deep input; the caller only needs to know it is
      // past the cap.
      if (deepest > kJsonMaxDepth) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at`, or -1.
int escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The text with every lone surrogate escape inside a string turned into
// "\ufffd"; nothing when there is none.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (unit <= 0xDBFF) {
      int low = escaped_unit(text, i + 6);
      // A high surrogate followed directly by a low one is a valid pair; 11 plus the loop's own
      // step moves past both six-character escapes.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    // The copy is made only at the first lone surrogate; text before each replacement is copied in
    // pieces.
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    // Skips the rest of this escape; copied then points just past it.
    i += 5;
    copied = i + 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::string json_double_text(double v) {
  // Infinity and NaN have no JSON form.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // to_chars gives the shortest text that reads back the same; "5" becomes "5.0", while "0.1" and
  // "1e+21" already show they are doubles.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::expected<std::string, std::string> json_dump(const Json& value) { return dump(value); }
std::expected<std::string, std::string> json_dump(const OrderedJson& value) { return dump(value); }

std::expected<std::string, std::string> json_string_literal(std::string_view text) {
  std::string out;
  if (!append_string(out, text)) return std::unexpected(std::string("the text is not valid UTF-8"));
  return out;
}

std::string json_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::expected<Json, std::string> json_parse_checked(std::string_view text) {
  // Checked before parsing: the parsed value itself would be too deep to copy.
  if (nesting_depth(text) > kJsonMaxDepth) return std::unexpected(depth_refusal());
  // The null callback and false keep nlohmann from throwing; bad text yields a discarded value.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("the text is not one JSON value"));
  return j;
}

std::expected<Json, std::string> json_parse_page_text(std::string_view text) {
  // Parses the mended copy only when something was replaced; otherwise it parses the text as
  // given.
  if (auto mended = replace_lone_surrogate_escapes(text)) return json_parse_checked(*mended);
  return json_parse_checked(text);
}

std::optional<Json> json_parse(std::string_view text) {
  auto j = json_parse_checked(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

}  // namespace tov

namespace tov {

// Depth is checked first for the same reason as in json_parse_checked.
std::expected<Json, std::string> json_parse_unique_members(std::string_view text) {
  if (nesting_depth(text) > kJsonMaxDepth) return std::unexpected(depth_refusal());
  std::vector<std::set<std::string>> members;
  std::string duplicate;
  bool seen_duplicate = false;
  // Keeps one set of names for each open object, the innermost last; a name already in the
  // innermost set is a duplicate, and only the first one found is kept for the message.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: members.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!members.empty()) members.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!members.empty() && !members.back().insert(parsed.get<std::string>()).second && !seen_duplicate) {
          seen_duplicate = true;
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning true keeps every value, so parsing goes on as it would without the callback.
    return true;
  };
  try {
    // This parse may throw on bad text; the catch turns that into the reader's description.
    Json value = Json::parse(text.begin(), text.end(), watch, true);
    if (seen_duplicate) return std::unexpected("duplicate member `" + utf8_lossy(duplicate) + "`");
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tov
