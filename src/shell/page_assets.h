#pragma once
// The first-screen files, embedded at build time, and their script hashes.
#include <string>
#include <string_view>

#include "context/context.h"

namespace tov {

EmbeddedPageAssets embedded_page_assets();

// "'sha256-<base64 digest>'": a hash source for a content-security policy.
std::string csp_script_hash(std::string_view script);

}  // namespace tov
