#pragma once
// Inside the shell: the application state and the webview windows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <set>
#include <thread>

#include "orbel/orbel.h"

namespace tov::orbel {

// Writes "<where>: <what>" to standard error.
void report_escaped_exception(const char* where, const char* what) noexcept;

// Runs `body` from a GLib callback: no exception may unwind into GLib, so one
// is written to standard error instead. False when `body` threw.
template <class F>
bool contain(const char* where, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report_escaped_exception(where, e.what());
  } catch (...) {
    report_escaped_exception(where, "an exception of unknown type");
  }
  return false;
}

class GlibMainThread final : public MainThread {
 public:
  GlibMainThread() : owner_(std::this_thread::get_id()) {}
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  bool post(std::function<void()> task) override;
  void stop_accepting() { accepting_.store(false, std::memory_order_release); }

 private:
  std::thread::id owner_;
  std::atomic<bool> accepting_{true};
};

class WebviewWindow;

struct App::Impl {
  App* self = nullptr;
  Builder builder;
  Context context;
  std::set<std::string> own_schemes;
  GlibMainThread main;
  StateRegistry states;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::unique_ptr<WebviewWindow>> windows;
  std::vector<GdkPixbuf*> icons;
  std::optional<Menu> menu;
  bool exit_requested = false;
  uint32_t next_event_id = 1;

  WebviewWindow* find(std::string_view label);
  void window_closed(WebviewWindow* w);
  // Admission, then the shell's own commands or the app's dispatcher. A call
  // that cannot be read is not answered but refused with the returned text.
  std::expected<void, std::string> handle_call(WebviewWindow& w, const std::string& text,
                                               std::function<void(std::string)> answer);
  void deliver(const std::string& event, const Json& payload, const std::string* only_label);
};

class WebviewWindow final : public ShellWebview {
 public:
  WebviewWindow(App::Impl& app, WindowSpec spec);
  ~WebviewWindow() override;
  std::expected<void, std::string> create();

  const std::string& window_label() const override { return spec_.label; }
  const std::string& webview_label() const override { return spec_.label; }
  std::expected<std::string, std::string> url() const override;
  std::optional<std::string> loading_url() const override;
  std::expected<void, std::string> navigate(const std::string& url) override;
  std::expected<void, std::string> reload() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> focus() override;
  void evaluate(const std::string& script) override;
  std::expected<void, std::string> set_zoom(double factor) override;
  std::expected<void, std::string> start_drag() override;
  WindowChrome measure_chrome() override;

  const WindowSpec& spec() const { return spec_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  const std::string& committed_url() const { return committed_url_; }
  bool closed() const { return closed_; }

  struct Listener {
    std::string event;
    uint32_t id = 0;
    uint64_t handler = 0;
    std::string document;  // the page core's name for the document that listens
  };
  std::vector<Listener>& listeners() { return listeners_; }

  // Signal handlers.
  void on_load_changed(WebKitLoadEvent event);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_create(WebKitNavigationAction* action);
  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_destroy();
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_download(WebKitDownload* download);
  gboolean on_decide_destination(WebKitDownload* download, const char* suggested);

  bool always_on_top = false;
  // A floating panel: hidden until shown, never focused, clicks pass through.
  bool panel = false;
  // A built-in menu action on this window and its page.
  void run_menu_action(PredefinedAction action);

 private:
  App::Impl& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string committed_url_;
  std::string requested_url_;  // the last address we asked the webview to load
  std::string loading_url_;    // a load that started and has not committed or ended
  std::vector<Listener> listeners_;
  bool closed_ = false;
};

// Why WebKit says a web process ended, in the shell's words.
WebProcessEnd web_process_end_of(WebKitWebProcessTerminationReason reason);

// The fatal alert's dialog, not yet shown.
GtkWidget* make_launch_alert_dialog(const std::string& text, const std::string& where);

// "CmdOrCtrl+Shift+R" -> "<Primary><Shift>r" for GTK accelerators.
std::string gtk_accelerator(std::string_view accel);

// Turns a new, unshown window into a floating panel (panel_window.cpp).
void make_panel(GtkWindow* window, WebKitWebView* view);
// Something may have changed what a panel's page draws.
void panel_page_changed(GtkWindow* window);

// The application menu as a GTK menu bar; its accelerators go into `accel`.
GtkWidget* make_menu_bar(App::Impl& app, WebviewWindow& window, const Menu& menu, GtkAccelGroup* accel);

// plugin:<group>|<command>. Nothing when the name is none of the shell's.
// `document` is the calling page core's name for its document.
std::optional<CommandReply> run_shell_command(App::Impl& app, WebviewWindow& caller, const std::string& command,
                                              const Json& args, const std::string& document);

// The path group, which needs no window.
std::optional<CommandReply> run_path_command(const std::string& name, const Json& args, const Context& context);

}  // namespace tov::orbel
