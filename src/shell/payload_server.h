#pragma once
// The payload server child and its ready file.
#include <sys/types.h>

#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tov {

namespace fs = std::filesystem;

// A cap far above any valid content: a program's name.
inline constexpr uint64_t kMaxRuntimeFileBytes = 65536;
// The word that tells the payload server which kind of shell it runs under.
inline constexpr const char* kDesktopShellWord = "orbel";

struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> exit_status;  // raw wait status once known
  std::optional<int> stdin_fd, stdout_fd, stderr_fd;
};

struct PayloadServer {
  fs::path ready_file;
  ChildProcess child;
};

std::expected<PayloadServer, std::string> start_payload_server(const fs::path& payload_folder,
                                                                const fs::path& desktop_folder,
                                                                const fs::path& space_folder,
                                                                const std::optional<std::string>& made_this_run,
                                                                const std::vector<std::string>& args);

// "0000000012-z00000" style: seconds padded to ten digits, six base-36 digits of
// the nanoseconds, least significant first.
std::string diagnostics_run_id_for(WallTime t);
void remember_diagnostics_run(const std::string& id);
std::optional<std::string> diagnostics_run_id();

void close_child_handles(ChildProcess& child);
bool payload_child_has_exited(ChildProcess& child);

// SIGTERM, up to 5 s in steps of at most 25 ms, SIGKILL, reap. Never fails.
void stop_payload_child(ChildProcess& child, const Clocks& clocks = Clocks::real());

}  // namespace tov
