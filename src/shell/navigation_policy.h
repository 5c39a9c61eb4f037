#pragma once
// Where the main window may go, what opens outside, and where downloads land.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace tov {

enum class NavigationVerdict { Stay = 0, OpenOutside = 1, Refuse = 2 };

bool is_app_own_origin(const Url& url);
bool is_loopback_helper_origin(const Url& url);
bool is_loopback_token_page(const Url& url);
bool is_payload_url(const Url& url);  // is_payload_origin of the URL's origin

NavigationVerdict classify_navigation(const Url& url);

// Hands a URL to the system's opener without waiting. Replaceable for tests.
using SystemOpener = std::function<void(const std::string& url)>;
void set_system_opener(SystemOpener opener);
void open_with_system(const std::string& url);

// What the main webview's handlers need of the window shell.
struct MainWindowOps {
  std::function<void(const std::string& url)> load_in_main;  // no-op when there is no main window
};

// `user_gesture`: the navigation came from a person's click or key, not a script
// or a frame's own load. Outside opening needs one.
bool handle_main_navigation(std::string_view url_text, bool user_gesture);
// Always denies; may load the URL in the main window or open it outside.
void handle_main_new_window(std::string_view url_text, bool user_gesture, const MainWindowOps& ops);

bool is_download_admitted(std::string_view url_text);

// The folder downloads go to; nothing when no variable gives one.
std::optional<std::filesystem::path> downloads_folder();

// For a requested download: nothing = cancel; otherwise the destination to use
// (the proposed one when no folder can be found or made).
std::optional<std::filesystem::path> choose_download_destination(std::string_view url_text,
                                                                 const std::filesystem::path& proposed);

// A name in `folder` that does not exist yet: "report (2).pdf" and onward.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name);

}  // namespace tov
