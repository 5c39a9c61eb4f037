// The path group of the shell's commands: lexical path questions and the
// user's standard folders.
#include <glib.h>

#include <filesystem>

#include "base/format.h"
#include "orbel/internal.h"

namespace tov::orbel {
namespace {

namespace fs = std::filesystem;

// Reads a required text argument. A missing key and a null value give the same "missing required
// key" error, any other non-text value gives a type error, and an empty string is returned as it
// is.
std::expected<std::string, std::string> path_arg(const Json& args, const char* key, const std::string& command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(format_braces("command {} missing required key {}", command, key));
  if (!it->is_string())
    return std::unexpected(format_braces("invalid args `{}` for command `{}`: expected text", key, command));
  return it->get<std::string>();
}

// The whole list is refused if any one element is not text, with the same message as a missing
// list. An empty array is accepted and yields an empty vector.
std::expected<std::vector<std::string>, std::string> paths_arg(const Json& args, const std::string& command) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array())
    return std::unexpected(format_braces("invalid args `paths` for command `{}`: expected a list of paths", command));
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string())
      return std::unexpected(format_braces("invalid args `paths` for command `{}`: expected a list of paths", command));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Normalizes lexically, then drops trailing slashes but keeps a lone "/". An empty result becomes
// ".". For example, "a/./b/../" normalizes to "a/" and is returned as "a", and "" becomes ".".
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Maps a folder name to a GLib user directory. The App* names append the configured identifier:
// with identifier "x", "AppLog" becomes the data folder plus "/x/logs". An unknown name gives
// nullopt.
std::optional<std::string> base_folder(const std::string& name, const Context& context) {
  // g_get_user_special_dir may return null when no such folder is set. That becomes nullopt, so
  // the caller refuses the name just as it refuses an unknown one.
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    const char* p = g_get_user_special_dir(d);
    return p ? std::optional<std::string>(p) : std::nullopt;
  };
  const std::string id = context.config.identifier;
  if (name == "Home") return std::string(g_get_home_dir());
  if (name == "Config") return std::string(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return std::string(g_get_user_data_dir());
  if (name == "Cache") return std::string(g_get_user_cache_dir());
  if (name == "Temp") return std::string(g_get_tmp_dir());
  if (name == "Runtime") return std::string(g_get_user_runtime_dir());
  if (name == "Font") return std::string(g_get_user_data_dir()) + "/fonts";
  if (name == "Executable") return std::string(g_get_home_dir()) + "/.local/bin";
  if (name == "AppConfig") return std::string(g_get_user_config_dir()) + "/" + id;
  if (name == "AppData" || name == "AppLocalData") return std::string(g_get_user_data_dir()) + "/" + id;
  if (name == "AppCache") return std::string(g_get_user_cache_dir()) + "/" + id;
  if (name == "AppLog") return std::string(g_get_user_data_dir()) + "/" + id + "/logs";
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  return std::nullopt;
}

}  // namespace

// Returns nullopt for a name outside this group. Every known name either resolves or is rejected
// with a reason.
std::optional<CommandReply> run_path_command(const std::string& name, const Json& args, const Context& context) {
  const std::string command = "plugin:path|" + name;
  auto fail = [](const std::string& e) { return CommandReply::reject(e); };

  if (name == "join" || name == "resolve") {
    auto parts = paths_arg(args, command);
    if (!parts) return fail(parts.error());
    fs::path p;
    // resolve starts from the working folder. Because operator/= replaces the path when the right
    // side is absolute, ["a", "/b", "c"] gives "/b/c" for both commands.
    if (name == "resolve") {
      std::error_code ec;
      p = fs::current_path(ec);
      if (ec) return fail("the working folder could not be found: " + ec.message());
    }
    for (const auto& part : *parts) p /= part;
    // join is not normalized and gives "." for an empty list, so ["a", "../b"] stays "a/../b".
    // resolve is normalized, so the same parts give the working folder plus "/b".
    return CommandReply::resolve(name == "resolve" ? normal_text(p) : (p.empty() ? std::string(".") : p.string()));
  }
  if (name == "resolve_directory") {
    auto dir = path_arg(args, "directory", command);
    if (!dir) return fail(dir.error());
    auto base = base_folder(*dir, context);
    if (!base) return fail(format_braces("{} is not a folder this shell knows", *dir));
    fs::path p(*base);
    // "path" is optional; a null value counts as absent. It is appended to the base folder before
    // normalizing.
    if (auto it = args.find("path"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return fail(format_braces("invalid args `path` for command `{}`: expected text", command));
      p /= it->get<std::string>();
    }
    return CommandReply::resolve(normal_text(p));
  }

  // Every remaining command reads one "path" argument.
  if (name != "basename" && name != "dirname" && name != "extname" && name != "is_absolute" && name != "normalize")
    return std::nullopt;
  auto text = path_arg(args, "path", command);
  if (!text) return fail(text.error());
  fs::path p(*text);
  if (name == "is_absolute") return CommandReply::resolve(p.is_absolute());
  if (name == "normalize") return CommandReply::resolve(normal_text(p));
  // Trailing slashes are gone, so "a/b/" has file name "b" and parent "a".
  fs::path trimmed(normal_text(p));
  if (name == "dirname") {
    // "file" has no parent and "/" is its own root, so both are refused; "/a" gives "/".
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path())
      return fail(format_braces("the path {} has no parent folder", *text));
    return CommandReply::resolve(trimmed.parent_path().string());
  }
  std::string file = trimmed.filename().string();
  // A path like "a/.." normalizes to ".", so it is refused here and never reaches extname or
  // basename.
  if (file.empty() || file == "." || file == "..") return fail(format_braces("the path {} has no file name", *text));
  if (name == "extname") {
    // std::filesystem treats a leading dot as part of the stem. So ".bashrc" has no extension and
    // "a." has only ".", and both are refused. "a.tar.gz" gives "gz".
    std::string ext = trimmed.extension().string();
    if (ext.size() <= 1) return fail(format_braces("the path {} has no extension", *text));
    return CommandReply::resolve(ext.substr(1));
  }
  // basename, with an optional extension to take off.
  if (auto it = args.find("ext"); it != args.end() && it->is_string()) {
    std::string ext = it->get<std::string>();
    // The suffix is removed only when it is strictly shorter than the name: "a.txt" with ".txt"
    // gives "a", while ".txt" with ".txt" stays whole. A non-text "ext" is ignored.
    if (!ext.empty() && file.size() > ext.size() && file.compare(file.size() - ext.size(), ext.size(), ext) == 0)
      file.resize(file.size() - ext.size());
  }
  return CommandReply::resolve(file);
}

}  // namespace tov::orbel
