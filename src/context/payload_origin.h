#pragma once
// Where the payload server's pages live: sixteen loopback origins, one per
// port the server may take, and the ready file that names the port it took.
// The permission table and the shell both read this one rule.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tov {

inline constexpr int kPayloadPortBase = 4712;
inline constexpr int kPayloadPortCount = 16;
// A cap far above any valid content: a port number.
inline constexpr uint64_t kMaxReadyFileBytes = 4096;

// "http://127.0.0.1:<port>" for each port of the range, lowest first.
std::vector<std::string> payload_origins();
bool is_payload_origin(std::string_view origin);

// The payload base URL ("http://127.0.0.1:<port>/") the ready file names, or
// nothing while it names no port.
std::optional<std::string> read_payload_ready_file(const std::filesystem::path& path);

}  // namespace tov
