#pragma once
// The first-screen files the shell serves at its own origin, with the
// content-security-policy hashes of its two scripts.
#include <map>
#include <string>
#include <string_view>

namespace tov {

struct EmbeddedPageAssets {
  std::map<std::string, std::string_view> files;  // "/index.html" -> bytes
  std::string still_opening_hash;                 // "'sha256-...'" of /still-opening.js
  std::string startup_trace_hash;                 // "'sha256-...'" of /startup-trace.js as stored
};

EmbeddedPageAssets embedded_page_assets();

// "'sha256-<base64 digest>'": a hash source for a content-security policy.
std::string csp_script_hash(std::string_view script);

}  // namespace tov
