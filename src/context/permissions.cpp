/*
 * Builds the table of which window labels, from which page origins, may run each command, and
 * decides single calls against it. Every command of the main window gets one local grant plus one
 * remote grant per payload origin. The indicator window additionally gets the same kind of grants,
 * for the two event listen commands only. admit_command sorts the calling page into local or
 * remote, then looks for a grant of the same kind whose origin and label both fit.
 */
#include "context/permissions.h"

#include "base/url.h"
#include "context/payload_origin.h"

namespace tov {
namespace {

std::expected<RemoteUrlPattern, std::string> parse_pattern(const std::string& text) {
  auto u = parse_url(text);
  if (!u || !u->host || !u->port) return std::unexpected("invalid URL pattern: " + text);
  if (!(u->path.empty() || u->path == "/") || (u->query && !u->query->empty()) ||
      (u->fragment && !u->fragment->empty()))
    return std::unexpected("URL pattern has more than an origin: " + text);
  return RemoteUrlPattern{text, u->scheme, *u->host, *u->port};
}

bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  // Our patterns hold no wildcard, so a pattern matches only its own label.
  for (const auto& p : patterns)
    if (p == label) return true;
  return false;
}

// Compares scheme, host and port only; the page URL's path, query and fragment play no part.
bool pattern_matches(const RemoteUrlPattern& p, const Url& u) {
  return u.scheme == p.scheme && u.host && *u.host == p.host && u.port && *u.port == p.port;
}

}  // namespace

const std::vector<std::string>& app_command_names() {
  static const std::vector<std::string> names = {"tovalmere_model_hub", "tovalmere_startup_event", "tovalmere_update",
                                                 "tovalmere_voice", "tovalmere_window"};
  return names;
}

const std::vector<std::string>& shell_command_names() {
  // Built on first use into names of the form "plugin:<group>|<command>", for example
  // "plugin:window|title".
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    auto group = [&](const char* g, std::initializer_list<const char*> cmds) {
      for (auto c : cmds) out.push_back(std::string("plugin:") + g + "|" + c);
    };
    group("app", {"bundle_type", "identifier", "name", "orbel_version", "register_listener", "remove_listener",
                  "supports_multiple_windows", "version"});
    group("event", {"emit", "emit_to", "listen", "unlisten"});
    group("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    group("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                   "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                   "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                   "set_text", "text"});
    group("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                   "resolve_directory"});
    group("resources", {"close"});
    group("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                   "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                   "set_visible"});
    group("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    group("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                     "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                     "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                     "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                     "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                     "title"});
    return out;
  }();
  return names;
}

std::expected<CommandPermissionTable, std::string> build_command_permission_table() {
  // Gives each label seventeen grants, each naming it as a window label: one local grant, then one
  // remote grant for each of the sixteen payload origins.
  auto origin_grants = [](const std::string& label) -> std::expected<std::vector<CommandGrant>, std::string> {
    std::vector<CommandGrant> grants;
    grants.push_back(CommandGrant{std::nullopt, {label}, {}, std::nullopt});
    for (const auto& origin : payload_origins()) {
      auto p = parse_pattern(origin);
      if (!p) return std::unexpected(p.error());
      grants.push_back(CommandGrant{*p, {label}, {}, std::nullopt});
    }
    return grants;
  };
  auto main_grants = origin_grants("main");
  if (!main_grants) return std::unexpected(main_grants.error());
  auto indicator_grants = origin_grants("tovalmere-voice-indicator");
  if (!indicator_grants) return std::unexpected(indicator_grants.error());

  CommandPermissionTable table;
  // The main window may call every shell and app command, from local pages or from payload
  // origins.
  for (const auto* names : {&shell_command_names(), &app_command_names()})
    for (const auto& name : *names) table.allowed[name] = *main_grants;
  // These two names already hold the main window's grants from the loop above; the indicator's
  // grants are appended, so the indicator may only listen and unlisten.
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten"}) {
    auto& list = table.allowed[name];
    list.insert(list.end(), indicator_grants->begin(), indicator_grants->end());
  }
  return table;
}

bool is_local_page(std::string_view page_url, const std::set<std::string>& own_schemes) {
  auto u = parse_url(page_url);
  if (!u) return false;
  if (u->scheme == "orbel" && u->host && *u->host == "localhost") return true;
  return own_schemes.count(u->scheme) > 0;
}

std::optional<std::string> admit_command(const CommandPermissionTable& table, std::string_view command,
                                         const CommandCaller& caller, const std::set<std::string>& own_schemes) {
  std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
  auto it = table.allowed.find(std::string(command));
  if (it == table.allowed.end()) return refusal;
  // A page URL that cannot be parsed is neither local nor matched by any remote pattern, so it is
  // refused.
  bool local = is_local_page(caller.page_url, own_schemes);
  auto url = parse_url(caller.page_url);
  for (const auto& g : it->second) {
    bool origin_ok = local ? !g.remote : (g.remote && url && pattern_matches(*g.remote, *url));
    if (!origin_ok) continue;
    if (label_matches(g.webview_labels, caller.webview_label) || label_matches(g.window_labels, caller.window_label))
      return std::nullopt;
  }
  return refusal;
}

}  // namespace tov
