// Launch to "first-product-frame-painted": the real program against a bare
// WebKitGTK program that shows the same first screen. After one warm-up pair,
// the two alternate which goes first; prints both medians and their ratio.
// Usage: launch_bench [runs]   (a display of its own is started when there is
// none; the example payload comes from the source tree unless
// TOVALMERE_DESKTOP_PAYLOAD names another).
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_display.h"
#include "support/ratio.h"
#include "support/spawn_quiet.h"
#include "base/clock.h"
#include "base/json.h"
#include "shell/page_assets.h"

namespace fs = std::filesystem;

namespace {

// The bare program: one window, one webview, the same page from the same bytes.
int run_bare(const char* out_file) {
  gtk_init(nullptr, nullptr);
  // Both are static so that the captureless lambdas below, which must convert to plain C function
  // pointers, can reach them. The static assets also outlive the memory stream that borrows their
  // bytes without copying them.
  static auto assets = tov::embedded_page_assets();
  static std::string out = out_file;
  WebKitWebContext* ctx = webkit_web_context_new();
  // Every request on the "orbel" scheme is answered with the embedded index.html as text/html,
  // whatever path it asks for.
  webkit_web_context_register_uri_scheme(
      ctx, "orbel",
      [](WebKitURISchemeRequest* req, gpointer) {
        std::string_view page = assets.files["/index.html"];
        GInputStream* s = g_memory_input_stream_new_from_data(page.data(), page.size(), nullptr);
        webkit_uri_scheme_request_finish(req, s, page.size(), "text/html");
        g_object_unref(s);
      },
      nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The first message posted ends the program. The time is written as JSON number text and the
  // ofstream temporary closes before _exit. fflush is still needed because _exit skips stdio
  // flushing.
  g_signal_connect(ucm, "script-message-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                     double t = jsc_value_to_double(webkit_javascript_result_get_js_value(r));
                     std::ofstream(out) << tov::json_double_text(t);
                     std::fflush(nullptr);
                     _exit(0);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "bare");
  // The trace flag is turned on before any page script runs. The startup hook forwards only the
  // time t and drops the name n, so the first event the page reports ends the bare program,
  // whatever that event is.
  webkit_user_content_manager_add_script(
      ucm, webkit_user_script_new("window.__TOVALMERE_STARTUP_TRACE__ = true; window.__tovalmereStartupEvent = "
                                  "function (n, t) { window.webkit.messageHandlers.bare.postMessage(t); };",
                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                  nullptr, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 860);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orbel://localhost/index.html");
  gtk_main();
  // Normally unreached, because the message handler exits with 0. Returning 1 means the main loop
  // stopped without a time.
  return 1;
}

using bench::spawn_quiet;

using bench::start_display;

// Sends SIGTERM, then polls up to 500 × 10 ms = 5 s before SIGKILL and a blocking reap. A pid of
// -1 from a failed spawn, or an unset Xvfb, does nothing.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// Waits for the painted time in `file` (a trace, or the bare program's number).
std::optional<double> wait_painted(const fs::path& file, bool trace) {
  // The file is reread from its start every 5 ms until the 30 s deadline. A partial last line that
  // fails to parse is simply retried on the next pass.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // In bare mode the first non-empty line is the number. Text that cannot be parsed reads as
      // 0.
      if (!trace && !line.empty()) return std::atof(line.c_str());
      auto j = tov::json_parse(line);
      if (j && j->value("name", "") == "first-product-frame-painted") return (*j)["atUnixMs"].get<double>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return run_bare(argv[2]);
  // Defaults to 7 runs. A zero, negative or non-numeric count becomes 1.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  // The product binary is looked up in the same folder as this benchmark's own executable, after
  // resolving any symlink.
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path binary = self.parent_path() / "tovalmere-desktop";
  const char* payload_env = std::getenv("TOVALMERE_DESKTOP_PAYLOAD");
  fs::path payload = payload_env ? fs::path(payload_env) : fs::path(TOVALMERE_SOURCE_DIR) / "examples" / "payload";

  pid_t xvfb = -1;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  // Only start_display sets xvfb. When DISPLAY was already set it stays -1, so stop(xvfb) below
  // does nothing.
  if (display.empty()) display = start_display(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "launch_bench: no display, and Xvfb could not be started\n");
    return 1;
  }

  std::vector<double> product, bare;
  // Run 0 is the warm-up pair (caches, fonts, the WebKit processes' files) and is not kept.
  for (int i = 0; i <= runs; ++i) {
    // Each run gets a folder keyed by this process's pid and the run index, so parallel benchmarks
    // and separate runs never share a trace or home. The folder is removed after the run.
    fs::path dir = fs::temp_directory_path() / ("launch-bench-" + std::to_string(getpid()) + "-" + std::to_string(i));
    fs::create_directories(dir / "home");
    std::vector<std::string> common = {"DISPLAY=" + display, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};

    // The product: the first screen stays up while the server holds its ready file back.
    auto run_product = [&]() -> std::optional<double> {
      auto env = common;
      env.insert(env.end(), {"HOME=" + (dir / "home").string(), "TOVALMERE_HOME=" + (dir / "home").string(),
                             "TOVALMERE_DESKTOP_PAYLOAD=" + payload.string(),
                             "TOVALMERE_EXAMPLE_READY_DELAY_MS=600000",
                             "TOVALMERE_DESKTOP_STARTUP_TRACE=" + (dir / "trace.jsonl").string()});
      // Both t0 and atUnixMs are Unix milliseconds, so their difference is launch-to-paint time.
      // For example, t0 = 1000 and atUnixMs = 1450 give 450 ms.
      double t0 = static_cast<double>(tov::unix_time_ms());
      pid_t app = spawn_quiet({binary.string()}, env);
      auto painted = wait_painted(dir / "trace.jsonl", true);
      stop(app);
      if (!painted) return std::nullopt;
      return *painted - t0;
    };
    auto run_reference = [&]() -> std::optional<double> {
      double t0 = static_cast<double>(tov::unix_time_ms());
      // The reference receives only the common environment: no private HOME and no trace file.
      pid_t b = spawn_quiet({self.string(), "--bare", (dir / "bare.txt").string()}, common);
      auto painted = wait_painted(dir / "bare.txt", false);
      stop(b);
      if (!painted) return std::nullopt;
      return *painted - t0;
    };
    std::optional<double> p, q;
    // Even runs put the product first and odd runs put the reference first. With 7 runs, the kept
    // runs 1 to 7 have three product-first and four reference-first.
    if (i % 2 == 0) {
      p = run_product();
      q = run_reference();
    } else {
      q = run_reference();
      p = run_product();
    }
    // A run with no painted time is dropped, so a median may cover fewer than `runs` values.
    if (i > 0 && p) product.push_back(*p);
    if (i > 0 && q) bare.push_back(*q);
    fs::remove_all(dir);
  }
  stop(xvfb);
  if (product.empty() || bare.empty()) {
    std::fprintf(stderr, "launch_bench: no painted frame was seen\n");
    return 1;
  }
  // With an even count, the median is the mean of the middle two values.
  double p = bench::median(product), q = bench::median(bare);
  std::printf("launch to first-product-frame-painted, median of %d alternated runs after a warm-up pair\n", runs);
  std::printf("  tovalmere-desktop %8.1f ms, bare WebKitGTK %8.1f ms\n", p, q);
  // The goal is met when the product's median is at most 1.10 times the bare program's median.
  bench::print_ratio(p, q, "a bare WebKitGTK program", 1.10);
  return 0;
}
