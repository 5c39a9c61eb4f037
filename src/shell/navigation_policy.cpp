/*
 * Decides what the main window may load, what is handed to the system opener, and where downloads
 * are written. classify_navigation sorts a URL into staying, opening outside or refused. The
 * navigation and new-window handlers act on that verdict and require a user gesture before handing
 * anything outside. Downloads are admitted from payload pages, loopback token pages and helper
 * blob URLs, and each one goes to a free name in the downloads folder.
 */
#include "shell/navigation_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "context/payload_origin.h"
#include "shell/folders.h"

namespace tov {
namespace {

// The opener can be replaced at any time, so every read and write goes through this mutex.
std::mutex g_opener_mu;
SystemOpener g_opener;

// stat follows symbolic links, so a link counts as present only when its target exists.
bool exists_following_links(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_token_segment(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

bool is_payload_url(const Url& url) { return is_payload_origin(url_origin(url)); }

bool is_app_own_origin(const Url& url) {
  if (!url.host) return false;
  if (url.scheme == "orbel") return *url.host == "localhost";
  return (url.scheme == "http" || url.scheme == "https") && *url.host == "orbel.localhost";
}

bool is_loopback_helper_origin(const Url& url) {
  return url.scheme == "http" && url.host && (*url.host == "127.0.0.2" || *url.host == "[::1]") && url.port &&
         *url.port >= 14664 && *url.port <= 14695;
}

// The helper's root page is allowed. Any other path must begin with a token segment, as in /<32
// characters>/view.
bool is_loopback_token_page(const Url& url) {
  if (!is_loopback_helper_origin(url)) return false;
  if (url.path == "/") return true;
  std::string_view rest = std::string_view(url.path).substr(1);
  return is_token_segment(rest.substr(0, rest.find('/')));
}

NavigationVerdict classify_navigation(const Url& url) {
  // The Stay checks come first, so an app or payload URL served over http stays in the window
  // instead of opening outside. Other http, https, mailto and tel URLs go outside, and every other
  // scheme, such as file or javascript, is refused.
  if (is_payload_url(url) || is_app_own_origin(url) || is_loopback_token_page(url)) return NavigationVerdict::Stay;
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto" || url.scheme == "tel")
    return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

void set_system_opener(SystemOpener opener) {
  std::lock_guard l(g_opener_mu);
  g_opener = std::move(opener);
}

// The opener is copied under the lock and called after the lock is released. A slow opener
// therefore does not hold the lock, and it may itself call set_system_opener.
void open_with_system(const std::string& url) {
  SystemOpener opener;
  {
    std::lock_guard l(g_opener_mu);
    opener = g_opener;
  }
  if (opener) opener(url);
}


bool handle_main_navigation(std::string_view url_text, bool user_gesture) {
  auto url = parse_url(url_text);
  if (!url) return false;
  switch (classify_navigation(*url)) {
    case NavigationVerdict::Stay:
      return true;
    case NavigationVerdict::OpenOutside:
      // Pages and frames cannot push the user out of the app on their own.
      if (user_gesture) open_with_system(std::string(url_text));
      return false;
    case NavigationVerdict::Refuse:
      return false;
  }
  return false;
}

void handle_main_new_window(std::string_view url_text, bool user_gesture, const MainWindowOps& ops) {
  auto url = parse_url(url_text);
  // Token pages are dropped here even though they would be allowed to stay, so a new-window
  // request never loads one into the main window.
  if (!url || is_loopback_token_page(*url)) return;
  switch (classify_navigation(*url)) {
    case NavigationVerdict::OpenOutside:
      if (user_gesture) open_with_system(std::string(url_text));
      break;
    case NavigationVerdict::Stay:
      if (ops.load_in_main) ops.load_in_main(std::string(url_text));
      break;
    case NavigationVerdict::Refuse:
      break;
  }
}

bool is_download_admitted(std::string_view text) {
  auto url = parse_url(text);
  if (url && (is_payload_url(*url) || is_loopback_token_page(*url))) return true;
  // For a blob: URL, the URL after the prefix is what gets judged, and only a loopback helper
  // origin admits it.
  if (text.size() >= 5 && text.substr(0, 5) == "blob:") {
    auto inner = parse_url(text.substr(5));
    return inner && is_loopback_helper_origin(*inner);
  }
  return false;
}

std::optional<std::filesystem::path> downloads_folder() {
  // env_text skips unset, empty or non-UTF-8 values, so each variable falls through to the next:
  // XDG_DOWNLOAD_DIR as given, then HOME/Downloads, then USERPROFILE/Downloads.
  if (auto d = env_text("XDG_DOWNLOAD_DIR")) return std::filesystem::path(*d);
  if (auto h = env_text("HOME")) return std::filesystem::path(*h) / "Downloads";
  if (auto h = env_text("USERPROFILE")) return std::filesystem::path(*h) / "Downloads";
  return std::nullopt;
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name) {
  if (!exists_following_links(folder / name)) return folder / name;
  std::string stem = name;
  std::optional<std::string> ext;
  // The extension is whatever follows the last dot, so "archive.tar.gz" becomes "archive.tar
  // (2).gz". A name whose only dot is the leading one, such as ".profile", keeps the whole name as
  // the stem and becomes ".profile (2)".
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (!is_valid_utf8(stem)) stem = "File";
  std::string suffix = ext ? "." + *ext : "";
  // Numbers from 2 through 999 are tried in turn, and the first free name wins.
  for (int n = 2; n <= 999; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + suffix);
    if (!exists_following_links(candidate)) return candidate;
  }
  return folder / name;
}

std::optional<std::filesystem::path> choose_download_destination(std::string_view url_text,
                                                                 const std::filesystem::path& proposed) {
  if (!is_download_admitted(url_text)) return std::nullopt;
  // Only ever into the downloads folder: without one, nothing is written.
  auto folder = downloads_folder();
  if (!folder) {
    (void)write_all(STDERR_FILENO, std::string("The download was refused: there is no downloads folder.\n"));
    return std::nullopt;
  }
  if (auto made = create_dir_all(*folder); !made) {
    (void)write_all(STDERR_FILENO, "The download was refused: the downloads folder " + folder->string() +
                                       " could not be made: " + made.error().message + "\n");
    return std::nullopt;
  }
  // The file name's bytes are converted to UTF-8 with lossy replacement before the checks below.
  std::string name = utf8_lossy(proposed.filename().native());
  // A name that could step out of the folder counts as no name. "File" takes
  // the next free name too: an existing file is never written over.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return free_download_path(*folder, "File");
  return free_download_path(*folder, name);
}

}  // namespace tov
