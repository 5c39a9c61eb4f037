#pragma once
// Where the shell keeps its files and finds the payload and the user's pages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tov {

namespace fs = std::filesystem;

// An environment variable as text: unset, empty or not UTF-8 gives nothing.
std::optional<std::string> env_text(const char* name);
// An environment variable as raw bytes: unset or empty gives nothing.
std::optional<std::string> env_bytes(const char* name);

std::optional<fs::path> resolve_home_root();
std::optional<fs::path> home_subfolder(const std::string& name);
std::optional<fs::path> default_space_folder();

// Fatal when there is no home root ("There is no home folder").
fs::path resolve_desktop_folder();
// Fatal when the executable or its grandparent cannot be found.
fs::path resolve_payload_folder();

struct SpaceFolder {
  fs::path path;
  std::optional<std::string> made_this_run;  // the path as text, when made in this run
};

// Far above any folder path; a larger `workspace` file counts as absent.
inline constexpr uint64_t kMaxWorkspaceFileBytes = 65536;

// Fatal when no workspace file can be read and there is no default, or when
// the default folder cannot be made.
SpaceFolder resolve_space_folder(const fs::path& desktop_folder, const std::optional<fs::path>& default_folder);

}  // namespace tov
