/*
 * Collects the embedded first-screen files by path and computes content-security-policy hash
 * sources for the two scripts the shell injects.
 */
#include "shell/page_assets.h"

#include "base/embedded.h"
#include "base/sha256.h"

namespace tov {
namespace {
// Produces padded base64: each 3-byte group gives 4 characters, with '=' for missing bytes. A
// 32-byte SHA-256 digest makes 11 groups, the last holding two bytes, so the result is 44
// characters ending in one '='.
std::string base64(const unsigned char* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}
}  // namespace

std::string csp_script_hash(std::string_view script) {
  auto d = voice::sha256_digest(script);
  return "'sha256-" + base64(d.data(), d.size()) + "'";
}

EmbeddedPageAssets embedded_page_assets() {
  EmbeddedPageAssets a;
  for (size_t i = 0; i < embedded_file_count; ++i) a.files[embedded_files[i].path] = embedded_files[i].bytes;
  a.still_opening_hash = csp_script_hash(a.files["/still-opening.js"]);
  a.startup_trace_hash = csp_script_hash(a.files["/startup-trace.js"]);
  return a;
}

}  // namespace tov
