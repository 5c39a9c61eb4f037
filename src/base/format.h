/*
 * Builds a string from a template by putting the next argument in place of each "{}" in turn, e.g.
 * format_braces("{} of {}", 3, "x") gives "3 of x"; surplus arguments are dropped and surplus "{}"
 * stay as written.
 */
#pragma once
// "{}" templates (g++ 12 has no <format>): each "{}" takes the next argument.
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace tov {

namespace detail {
template <class T>
void format_arg(std::string& out, const T& v) {
  // bool is tested before the arithmetic branch, which would write 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else {
    std::ostringstream s;
    s << v;
    out += s.str();
  }
}
// Reached when the arguments run out: the rest of the template goes in unchanged.
inline void format_rest(std::string& out, std::string_view fmt) { out += fmt; }
template <class T, class... Rest>
void format_rest(std::string& out, std::string_view fmt, const T& v, const Rest&... rest) {
  size_t p = fmt.find("{}");
  if (p == std::string_view::npos) {
    out += fmt;
    return;
  }
  out += fmt.substr(0, p);
  format_arg(out, v);
  format_rest(out, fmt.substr(p + 2), rest...);
}
}  // namespace detail

template <class... Args>
std::string format_braces(std::string_view fmt, const Args&... args) {
  std::string out;
  detail::format_rest(out, fmt, args...);
  return out;
}

}  // namespace tov
