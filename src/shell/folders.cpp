/*
 * Resolves the folders start-up depends on from environment variables and the home folder, ending
 * the launch through exit_with_launch_failure when a needed one cannot be found or made.
 * TOVALMERE_HOME overrides both the home root and the default Space folder. The payload folder
 * comes from an override or the executable's location; the Space folder comes from an override,
 * the path remembered in the desktop folder's workspace file, or the default, which is then
 * created and remembered.
 */
#include "shell/folders.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "shell/launch_failure.h"

namespace tov {

// Unset, empty and invalid UTF-8 values all read as absent.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Like env_text but keeps any bytes, for values used directly as paths.
std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace {
std::optional<fs::path> user_home() {
  if (auto h = env_text("HOME")) return fs::path(*h);
  if (auto h = env_text("USERPROFILE")) return fs::path(*h);
  return std::nullopt;
}

// The payload server runs in another working folder: a relative root would
// name another place there.
std::optional<fs::path> made_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<fs::path> home_override() {
  if (auto h = env_text("TOVALMERE_HOME")) return made_absolute(fs::path(*h));
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> resolve_home_root() {
  // A set TOVALMERE_HOME that cannot be made absolute gives no root rather than falling back to
  // HOME.
  if (env_text("TOVALMERE_HOME")) return home_override();
  // For example HOME=/home/u gives /home/u/.tovalmere.
  if (auto h = user_home()) return made_absolute(*h / ".tovalmere");
  return std::nullopt;
}

std::optional<fs::path> home_subfolder(const std::string& name) {
  auto root = resolve_home_root();
  if (!root) return std::nullopt;
  return *root / name;
}

std::optional<fs::path> default_space_folder() {
  if (env_text("TOVALMERE_HOME")) {
    // Under the override the Space folder sits inside the home root itself, e.g. /h/Tovalmere
    // Space.
    if (auto h = home_override()) return *h / "Tovalmere Space";
    return std::nullopt;
  }
  if (auto h = user_home()) return made_absolute(*h / "Documents" / "Tovalmere Space");
  return std::nullopt;
}

// The desktop folder is <home root>/desktop.
fs::path resolve_desktop_folder() {
  auto d = home_subfolder("desktop");
  if (!d) exit_with_launch_failure("There is no home folder");
  return *d;
}

fs::path resolve_payload_folder() {
  if (auto p = env_bytes("TOVALMERE_DESKTOP_PAYLOAD")) return fs::path(*p);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exit_with_launch_failure("No executable: " + IoError::from_errno(ec.value()).message);
  fs::path parent = exe.parent_path();
  // The executable needs two real parent levels, e.g. /opt/app/bin/tovalmere gives
  // /opt/app/Resources/payload; a path such as /tovalmere is refused.
  if (parent.empty() || parent == exe || parent.parent_path().empty() || parent.parent_path() == parent)
    exit_with_launch_failure("The application is not installed anywhere it can read its own files from");
  return parent.parent_path() / "Resources" / "payload";
}

SpaceFolder resolve_space_folder(const fs::path& desktop_folder, const std::optional<fs::path>& default_folder) {
  if (auto b = env_bytes("TOVALMERE_BUNDLE_DIR")) return SpaceFolder{fs::path(*b), std::nullopt};
  // An empty or unreadable value is no Space folder: the default one is used instead.
  if (auto text = read_utf8_file(desktop_folder / "workspace", kMaxWorkspaceFileBytes)) {
    std::string_view remembered = trim_unicode_whitespace(*text);
    // A remembered folder is returned with no made path.
    if (!remembered.empty()) return SpaceFolder{fs::path(std::string(remembered)), std::nullopt};
  }
  if (!default_folder) exit_with_launch_failure("There is no home folder to make one in");
  if (auto r = create_dir_all(*default_folder); !r)
    exit_with_launch_failure("The folder for your pages could not be made: " + r.error().message);
  const std::string& raw = default_folder->native();
  (void)replace_file(desktop_folder / "workspace", utf8_lossy(raw));
  std::optional<std::string> made;
  // The made path is reported only when its bytes are valid UTF-8.
  if (is_valid_utf8(raw)) made = raw;
  return SpaceFolder{*default_folder, made};
}

}  // namespace tov
