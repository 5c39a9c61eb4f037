/*
 * FakeApp plays the app shell: build_window records every WindowSpec in specs, then makes a
 * FakeWebview keyed by the spec's label, which webview finds again by that label. Each FakeWebview
 * answers url from its page field and logs navigate, reload, show and focus in ops, failing any of
 * them named in failing. Tasks posted to the ManualMainThread wait until the test calls
 * run_pending. RecordingStartupWindow locks each record so another thread can write while the test
 * reads copies.
 */
#pragma once
// In-process stand-ins for the window shell: a main thread whose tasks run
// when the test says, a webview that records what it was asked, an app.
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "orbel/app_shell.h"
#include "shell/startup_navigation.h"

namespace tov::test {

class ManualMainThread final : public MainThread {
 public:
  // The owner is the thread that constructed this object.
  bool is_current() const override { return std::this_thread::get_id() == owner; }
  bool post(std::function<void()> task) override {
    std::lock_guard l(mu);
    // With accepting set to false, post refuses the task and reports false, which lets a test
    // model a main thread that no longer takes work.
    if (!accepting) return false;
    tasks.push_back(std::move(task));
    return true;
  }
  // Runs what is queued now; false when nothing was.
  bool run_pending() {
    // The queue is swapped out under the lock and run outside it, so a task may post again without
    // deadlock; whatever it posts waits for the next run_pending.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard l(mu);
      now.swap(tasks);
    }
    for (auto& t : now) t();
    return !now.empty();
  }
  void drop_pending() {
    std::lock_guard l(mu);
    tasks.clear();
  }
  size_t queued() {
    std::lock_guard l(mu);
    return tasks.size();
  }
  std::thread::id owner = std::this_thread::get_id();
  bool accepting = true;
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
};

class FakeWebview final : public ShellWebview {
 public:
  explicit FakeWebview(std::string label = "main") : label_(std::move(label)) {}
  const std::string& window_label() const override { return label_; }
  const std::string& webview_label() const override { return label_; }
  std::expected<std::string, std::string> url() const override {
    if (!page) return std::unexpected(std::string("no page"));
    return *page;
  }
  std::optional<std::string> loading_url() const override { return loading; }
  std::expected<void, std::string> navigate(const std::string& u) override {
    // The address and op are recorded before any failure is answered, so a failing navigate still
    // shows in navigations and ops.
    navigations.push_back(u);
    ops.push_back("navigate");
    return fail_or_ok("navigate");
  }
  std::expected<void, std::string> reload() override {
    ops.push_back("reload");
    return fail_or_ok("reload");
  }
  std::expected<void, std::string> show() override {
    ops.push_back("show");
    return fail_or_ok("show");
  }
  std::expected<void, std::string> focus() override {
    ops.push_back("focus");
    return fail_or_ok("focus");
  }
  void evaluate(const std::string& s) override { scripts.push_back(s); }
  std::expected<void, std::string> set_zoom(double f) override {
    zoom = f;
    return {};
  }
  std::expected<void, std::string> start_drag() override {
    // Counted even when drag_error makes the drag fail.
    ++drags;
    if (drag_error) return std::unexpected(*drag_error);
    return {};
  }
  WindowChrome measure_chrome() override { return chrome; }
  std::expected<void, std::string> fail_or_ok(const std::string& op) {
    auto it = failing.find(op);
    if (it == failing.end()) return {};
    return std::unexpected(it->second);
  }

  std::optional<std::string> page;
  std::optional<std::string> loading;  // a load under way, not yet committed
  std::vector<std::string> navigations, scripts;
  std::vector<std::string> ops;                   // navigate, reload, show, focus in call order
  std::map<std::string, std::string> failing;     // op -> the error it answers
  std::optional<double> zoom;
  int drags = 0;
  std::optional<std::string> drag_error;
  WindowChrome chrome;

 private:
  std::string label_;
};

class FakeApp final : public AppShell {
 public:
  MainThread& main_thread() override { return main; }
  StateRegistry& state() override { return states; }
  std::expected<ShellWebview*, std::string> build_window(const WindowSpec& spec) override {
    // The spec is kept even when build_error fails the build, so a failed build still adds to
    // specs.
    specs.push_back(spec);
    if (build_error) return std::unexpected(*build_error);
    auto w = std::make_unique<FakeWebview>(spec.label);
    w->page = spec.url;
    auto* raw = w.get();
    // A second build with the same label replaces the stored window.
    windows[spec.label] = std::move(w);
    return raw;
  }
  ShellWebview* webview(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  void emit(const std::string& event, const Json& payload) override { emitted.emplace_back(event, payload); }

  ManualMainThread main;
  StateRegistry states;
  std::map<std::string, std::unique_ptr<FakeWebview>> windows;
  std::vector<WindowSpec> specs;
  std::optional<std::string> build_error;
  std::vector<std::pair<std::string, Json>> emitted;
};

// Waits (briefly) until another thread has queued a task.
inline bool wait_until_queued(ManualMainThread& m) {
  // 500 tries 10 ms apart give about five seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (m.queued() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Records what the navigation thread asked of the window, from any thread.
class RecordingStartupWindow final : public StartupWindow {
 public:
  void navigate(const std::string& url) override {
    std::lock_guard l(mu);
    navigations.push_back(url);
  }
  void evaluate(const std::string& script) override {
    std::lock_guard l(mu);
    scripts.push_back(script);
  }
  // Copies are returned under the lock, so the test can read while the navigation thread keeps
  // writing.
  std::vector<std::string> navigated() {
    std::lock_guard l(mu);
    return navigations;
  }
  std::vector<std::string> evaluated() {
    std::lock_guard l(mu);
    return scripts;
  }

 private:
  std::mutex mu;
  std::vector<std::string> navigations, scripts;
};

}  // namespace tov::test
