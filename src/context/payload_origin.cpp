/*
 * Lists and recognises the loopback origins of the payload server's port range, and reads the
 * ready file that names the port it chose.
 */
#include "context/payload_origin.h"

#include "base/fs.h"
#include "base/text.h"

namespace tov {

std::vector<std::string> payload_origins() {
  std::vector<std::string> out;
  for (int port = kPayloadPortBase; port < kPayloadPortBase + kPayloadPortCount; ++port)
    out.push_back("http://127.0.0.1:" + std::to_string(port));
  return out;
}

bool is_payload_origin(std::string_view origin) {
  for (int port = kPayloadPortBase; port < kPayloadPortBase + kPayloadPortCount; ++port)
    if (origin == "http://127.0.0.1:" + std::to_string(port)) return true;
  return false;
}

std::optional<std::string> read_payload_ready_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path, kMaxReadyFileBytes);
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty() || t.size() > 5 || !is_ascii_digits(t)) return std::nullopt;
  return "http://127.0.0.1:" + std::string(t) + "/";
}

}  // namespace tov
