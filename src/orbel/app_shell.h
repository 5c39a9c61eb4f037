#pragma once
// What the application sees of the window shell: the main thread, windows and
// their webviews, command calls from pages, page-load and navigation events.
// The shell implements these on GTK and WebKitGTK; tests use fakes. Nothing
// here includes GTK, so the app's core builds without it.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/json.h"

namespace tov {

// The thread that runs the event loop. Other threads never touch windows.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_current() const = 0;
  // Queues the task for the event loop; false when the loop takes no more tasks.
  virtual bool post(std::function<void()> task) = 0;
  // Runs the task at once when already on the main thread, posts it otherwise.
  bool run(std::function<void()> task) {
    if (is_current()) {
      task();
      return true;
    }
    return post(std::move(task));
  }
};

// The answer to a page's command: a JSON value resolves its promise, a text
// rejects it with that text as the reason.
struct CommandReply {
  bool ok = true;
  Json value;
  std::string error;
  static CommandReply resolve(Json v) { return CommandReply{true, std::move(v), {}}; }
  static CommandReply reject(std::string e) { return CommandReply{false, nullptr, std::move(e)}; }
};

struct WindowChrome {
  double inset = 0, band = 0, axis = 0;
};

// One webview window. Every call on the main thread only.
class ShellWebview {
 public:
  virtual ~ShellWebview() = default;
  virtual const std::string& window_label() const = 0;
  virtual const std::string& webview_label() const = 0;
  // The address of the page the webview holds, as committed; an error text
  // when no page has been committed yet.
  virtual std::expected<std::string, std::string> url() const = 0;
  // The address of a page load under way that has not committed yet (where
  // its redirects led so far); none when no such load runs.
  virtual std::optional<std::string> loading_url() const = 0;
  virtual std::expected<void, std::string> navigate(const std::string& url) = 0;
  virtual std::expected<void, std::string> reload() = 0;
  // Makes the window visible (and no longer minimised).
  virtual std::expected<void, std::string> show() = 0;
  // Raises the window and gives its page the keyboard focus.
  virtual std::expected<void, std::string> focus() = 0;
  virtual void evaluate(const std::string& script) = 0;
  virtual std::expected<void, std::string> set_zoom(double factor) = 0;
  virtual std::expected<void, std::string> start_drag() = 0;
  virtual WindowChrome measure_chrome() = 0;
};

enum class PageLoadEvent { Started, Finished };

// Why a window's web process ended: it crashed (or was killed), it went over
// its memory limit, or it was ended on request.
enum class WebProcessEnd { Crashed, MemoryLimit, Ended };

struct NavigationRequest {
  std::string url;
  // A person asked for it: a clicked link (or, for a new window, a script run
  // by a click). Never set for a frame's own load, a script's navigation or a
  // redirect.
  bool user_gesture = false;
  bool redirect = false;
};

struct DownloadRequest {
  std::string url;
  // The webview's proposal: its downloads folder joined with the suggested
  // name. Ends in "/" when the suggestion is no single file name.
  std::string proposed_destination;  // may be empty
};

// A request to one of the app's URL schemes.
struct SchemeRequest {
  std::string method;
  std::string url;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string window_label;                    // empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// How a window is built. Handlers run on the main thread.
struct WindowSpec {
  std::string label{};
  std::string title{};
  std::string url{};  // first page
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  // Page scripts run in the top frame of every document, before the page's own.
  std::vector<std::string> init_scripts{};
  // Pages of this window may call commands through the shell's page core.
  bool command_bridge = true;
  // The application menu is drawn at the top of this window.
  bool menu_bar = false;
  std::function<void(ShellWebview&, const std::string& url, PageLoadEvent)> on_page_load{};
  // A page of this window has begun listening to `event`; runs after the
  // page has its answer, so an event emitted here reaches the new listener.
  std::function<void(ShellWebview&, const std::string& event)> on_listen{};
  // True lets the navigation go on. Without a handler every navigation goes on.
  std::function<bool(ShellWebview&, const NavigationRequest&)> on_navigation{};
  // New windows are never opened; the handler may act on the request instead.
  std::function<void(ShellWebview&, const NavigationRequest&)> on_new_window{};
  // True lets the download go on, to the destination the handler may change.
  // Without a handler every download is cancelled.
  std::function<bool(ShellWebview&, DownloadRequest&)> on_download{};
};

// Application state kept by the shell, one value per type.
class StateRegistry {
 public:
  // Keeps the value unless one of its type is already there; true when kept.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard l(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard l(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The application handle. Everything but main_thread() and state() on the main thread.
class AppShell {
 public:
  virtual ~AppShell() = default;
  virtual MainThread& main_thread() = 0;
  virtual StateRegistry& state() = 0;
  virtual std::expected<ShellWebview*, std::string> build_window(const WindowSpec& spec) = 0;
  virtual ShellWebview* webview(std::string_view window_label) = 0;
  // Delivers an event to the listeners of every page that may listen.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// One command call from a page, after the permission table admitted it.
struct CommandCall {
  std::string command;
  Json args;  // an object
  // The calling webview window; null when the call did not come from one.
  // Valid only while the dispatcher runs.
  ShellWebview* webview = nullptr;
  AppShell* app = nullptr;
  // Settles the page's promise; once, from any thread, now or later.
  std::function<void(CommandReply)> reply;
};

// Takes a call and answers true, or declines it (false) without replying.
using CommandDispatcher = std::function<bool(CommandCall&)>;

enum class RunEvent { Ready, ExitRequested, Exit };

}  // namespace tov
