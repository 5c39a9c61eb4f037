#pragma once
// Which window and page may call which command. Built once with the context;
// the window shell asks it before any command handler runs.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tov {

struct RemoteUrlPattern {
  std::string source;  // "http://127.0.0.1:4712"
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  // Path, query and fragment are wildcards.
};

struct CommandGrant {
  std::optional<RemoteUrlPattern> remote;  // nothing: a local grant
  std::vector<std::string> window_labels;
  std::vector<std::string> webview_labels;
  std::optional<std::string> scope_id;
};

struct CommandPermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // byte order of names
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool governs_app_commands = true;
};

std::expected<CommandPermissionTable, std::string> build_command_permission_table();

// The app's five commands and the shell's 92 that the main window may call.
const std::vector<std::string>& app_command_names();
const std::vector<std::string>& shell_command_names();

struct CommandCaller {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the committed address of the calling page
};

// Local when the page is at orbel://localhost or at a scheme the shell serves itself.
bool is_local_page(std::string_view page_url, const std::set<std::string>& own_schemes);

// Nothing when admitted; otherwise "Command {name} not allowed by ACL".
std::optional<std::string> admit_command(const CommandPermissionTable& table, std::string_view command,
                                         const CommandCaller& caller, const std::set<std::string>& own_schemes);

}  // namespace tov
