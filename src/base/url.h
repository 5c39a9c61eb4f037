#pragma once
// A small URL parser after the URL standard, enough for origins and for
// deciding where a navigation may go: scheme, host, port, path, query, fragment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tov {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // lower case; IPv4 normalised; IPv6 in brackets
  std::optional<uint16_t> port;     // absent when missing or the scheme's default
  std::string path;                 // "/" at least for special schemes
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  bool special = false;
};

std::optional<Url> parse_url(std::string_view text);

// The origin's serialisation: "scheme://host[:port]" for http, https, ws, wss
// and ftp; the inner URL's origin for blob:; "null" for every other (opaque) origin.
std::string url_origin(const Url& url);

// Origin of a URL given as text; the empty text when it cannot be parsed.
std::string origin_of_url_text(std::string_view text);

std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace tov
