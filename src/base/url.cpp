/*
 * Parses URL text into a Url record and derives its origin string. parse_url strips surrounding
 * control and space bytes and inner tab and newline bytes, cuts off scheme, fragment and query,
 * then for authority forms splits userinfo, host and port; parse_host checks and lower-cases
 * special hosts and hands numeric-looking ones to parse_ipv4, which rewrites them in dotted
 * four-part form. url_origin gives scheme, host and any stored port for special schemes other than
 * file and "null" for the rest.
 */
#include "base/url.h"

#include <cctype>
#include <vector>

namespace tov {
namespace {

// The schemes whose hosts are decoded, lower-cased and checked, and for which backslashes count as
// slashes.
bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      // Two hex digits give one byte, e.g. %2F becomes '/'; i then skips both digits.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal. Nothing when not numeric.
std::optional<uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  // "0x" selects hex and a leading 0 followed by more characters selects octal; a lone "0" stays
  // decimal.
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  // Nothing left after the prefix, as in "0x", counts as zero.
  if (p.empty()) return 0;
  uint64_t v = 0;
  for (char c : p) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && std::isxdigit((unsigned char)c)) d = std::tolower(c) - 'a' + 10;
    else return std::nullopt;
    // Rejects digits too large for the base, such as the 8 in octal "08".
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // The bound lies above any acceptable part (at most 2^32 - 1), so it only ends long inputs
    // early and keeps v from overflowing.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return v;
}

// Parses an IPv4 host when its last part is numeric. Outer nullopt: not IPv4;
// inner nullopt: IPv4-looking but invalid (the whole URL fails).
std::optional<std::optional<std::string>> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is dropped, so "1.2.3.4." is read as four parts.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool numeric_last = !last.empty() && (ipv4_number(last).has_value());
  // Only a numeric last part makes the host IPv4; "1.2.example" stays a domain name.
  if (!numeric_last) return std::nullopt;
  if (parts.size() > 4) return std::optional<std::string>{};
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::optional<std::string>{};
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::optional<std::string>{};
  // The last number fills the bytes the earlier parts leave: below 2^32 alone, below 2^24 with two
  // parts, below 256 with four. Example: "1.65536" gives (1 << 24) + 65536, written 1.1.0.0.
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::optional<std::string>{};
  uint64_t v = nums.back();
  // Part i goes into the high bytes, shifted left by 24 - 8i bits.
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::optional<std::string>{std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
                                    std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255)};
}

// Bracketed hosts are only lower-cased and checked for hex digits, ':' and '.'; non-special hosts
// pass unchanged; special hosts are percent-decoded, lower-cased, screened for forbidden bytes and
// then tried as IPv4.
std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string h(raw);
    for (auto& c : h) c = static_cast<char>(std::tolower((unsigned char)c));
    for (char c : h.substr(1, h.size() - 2))
      if (!(std::isxdigit((unsigned char)c) || c == ':' || c == '.')) return std::nullopt;
    return h;
  }
  if (!special) return std::string(raw);
  std::string h = percent_decode(raw);
  for (auto& c : h) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only ASCII bytes are lower-cased; bytes from 0x80 up pass unchanged.
    if (u < 0x80) c = static_cast<char>(std::tolower(u));
    if (u <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
        c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || u == 0x7F)
      return std::nullopt;
  }
  if (h.empty()) return std::nullopt;
  auto v4 = parse_ipv4(h);
  if (v4) {
    if (!*v4) return std::nullopt;
    return **v4;
  }
  return h;
}

}  // namespace

// The ports parse_url leaves out when written explicitly; file and all other schemes have none.
std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string t;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') t += c;

  Url u;
  size_t colon = t.find(':');
  // The scheme runs up to the first ':' and must start with a letter, so "1http:" and ":x" fail.
  if (colon == std::string::npos || colon == 0 || !std::isalpha((unsigned char)t[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = t[i];
    if (!(std::isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    u.scheme += static_cast<char>(std::tolower((unsigned char)c));
  }
  u.special = is_special(u.scheme);
  std::string rest = t.substr(colon + 1);
  if (u.special)
    for (auto& c : rest)
      if (c == '\\') c = '/';

  // Fragment and query come off the end first.
  if (auto h = rest.find('#'); h != std::string::npos) {
    u.fragment = rest.substr(h + 1);
    rest.erase(h);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.erase(q);
  }

  // True when rest starts with "//".
  bool has_authority = rest.rfind("//", 0) == 0;
  if (u.special && u.scheme != "file" && !has_authority) {
    // "http:example.com" style: the slashes are optional for special schemes.
    size_t k = 0;
    while (k < rest.size() && rest[k] == '/') ++k;
    // E.g. "http:example.com" and "http:/example.com" both become "//example.com".
    rest = "//" + rest.substr(k);
    has_authority = true;
  }
  if (has_authority) {
    size_t k = 2;
    if (u.special)
      while (k < rest.size() && rest[k] == '/') ++k;
    size_t end = rest.find('/', k);
    std::string auth = rest.substr(k, end == std::string::npos ? std::string::npos : end - k);
    u.path = end == std::string::npos ? "" : rest.substr(end);
    // The last '@' ends the userinfo, so an earlier '@' stays in it; the first ':' inside it
    // splits username from password.
    if (auto at = auth.rfind('@'); at != std::string::npos) {
      std::string info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto c = info.find(':');
      u.username = info.substr(0, c);
      if (c != std::string::npos) u.password = info.substr(c + 1);
    }
    std::string hostpart = auth, portpart;
    bool has_port = false;
    size_t pc = std::string::npos;
    // For a bracketed host the port colon may only follow ']' directly; anything else after ']'
    // fails.
    if (!auth.empty() && auth.front() == '[') {
      size_t rb = auth.find(']');
      if (rb == std::string::npos) return std::nullopt;
      if (rb + 1 < auth.size()) {
        if (auth[rb + 1] != ':') return std::nullopt;
        pc = rb + 1;
      }
    } else {
      pc = auth.find(':');
    }
    if (pc != std::string::npos) {
      hostpart = auth.substr(0, pc);
      portpart = auth.substr(pc + 1);
      has_port = true;
    }
    if (hostpart.empty()) {
      // Special schemes other than file need a host; file and non-special schemes keep an empty
      // one.
      if (u.special && u.scheme != "file") return std::nullopt;
      u.host = std::string();
    } else {
      auto h = parse_host(hostpart, u.special);
      if (!h) return std::nullopt;
      u.host = *h;
    }
    // A ':' with nothing after it leaves no port.
    if (has_port && !portpart.empty()) {
      uint32_t p = 0;
      for (char c : portpart) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + (c - '0');
        // Checking after each digit keeps p small, so "65536" and longer digit runs fail.
        if (p > 65535) return std::nullopt;
      }
      auto d = default_port(u.scheme);
      if (!d || *d != p) u.port = static_cast<uint16_t>(p);
    }
    if (u.special && u.path.empty()) u.path = "/";
  } else {
    u.path = rest;
  }
  return u;
}

std::string url_origin(const Url& u) {
  if (u.scheme == "blob") {
    auto inner = parse_url(u.path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return url_origin(*inner);
    return "null";
  }
  if (!u.special || u.scheme == "file" || !u.host) return "null";
  std::string s = u.scheme + "://" + *u.host;
  if (u.port) {
    s += ':';
    s += std::to_string(*u.port);
  }
  return s;
}

std::string origin_of_url_text(std::string_view text) {
  auto u = parse_url(text);
  // An empty string marks text that does not parse, unlike "null" for a parsed URL with no origin.
  if (!u) return "";
  return url_origin(*u);
}

}  // namespace tov
