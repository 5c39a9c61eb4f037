// "tovalmere.voice.state" from a real page at a payload origin (bridge,
// admission, the app's dispatcher, the Voice bridge and runtime) against the
// same page's bare window command (tovalmere.window.zoom at its current
// size), which takes the same road up to the dispatcher.
// Usage: voice_page_bench [calls]   (a display of its own is started when there is none).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "context/context.h"
#include "context/page_bridge.h"
#include "orbel/orbel.h"
#include "shell/app_commands.h"
#include "shell/page_assets.h"
#include "support/bench_display.h"
#include "support/ratio.h"
#include "voice_runtime_support.h"

namespace {

using namespace std::chrono_literals;

// A page server on the first free payload port; answers every request with a blank page.
int serve_blank_page(int& port) {
  // SOCK_CLOEXEC keeps the socket out of any child process started later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // One socket tries each payload port in turn; the first that binds and listens is kept, and
  // `port` is left holding it.
  for (port = tov::kPayloadPortBase; port < tov::kPayloadPortBase + tov::kPayloadPortCount; ++port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) break;
  }
  // `port` at the end of the range means no port worked; the socket is closed and -1 returned.
  if (port == tov::kPayloadPortBase + tov::kPayloadPortCount) return ::close(fd), -1;
  // The detached thread serves for the whole process: each connection gets one read and the same
  // page whatever was asked.
  std::thread([fd] {
    static const char kPage[] =
        "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 29\r\nconnection: close\r\n\r\n"
        "<!doctype html><title>b</title>";
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Failed accepts are retried.
      if (c < 0) continue;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, kPage, sizeof kPage - 1);
      ::close(c);
    }
  }).detach();
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 50 calls, 1000 by default.
  int calls = argc > 1 ? std::max(50, std::atoi(argv[1])) : 1000;
  pid_t xvfb = -1;
  // May start a display of its own, whose process id `xvfb` keeps for stop_display at the end.
  if (!bench::ensure_display("voice_page_bench", xvfb)) return 1;
  int port = 0;
  if (serve_blank_page(port) < 0) {
    std::fprintf(stderr, "voice_page_bench: no payload port was free\n");
    return 1;
  }

  auto context = tov::generated_context(tov::embedded_page_assets());
  if (!context) return 1;
  tov::orbel::Builder builder;
  builder.dispatcher = tov::dispatch_app_command;
  auto app = tov::orbel::build(std::move(builder), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "voice_page_bench: %s\n", app.error().c_str());
    return 1;
  }
  auto& shell = **app;

  auto home = std::filesystem::temp_directory_path() / ("voice-page-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "desktop");
  // The ready file names the blank page's port, and start_voice_runtime is given it as its ready
  // file.
  std::ofstream(home / "desktop" / "server-port-orbel") << port << "\n";
  tov::voice::VoiceRuntimeOptions o;
  // No pump thread is started.
  o.start_pump_thread = false;
  o.read_ready_file = tov::read_payload_ready_file;
  // Every live part is an IdleLive, which answers at once.
  o.build_live_part = [](tov::voice::VoiceRuntime&, const std::string&, const tov::voice::RevisedSettings&)
      -> tov::voice::Answer<std::unique_ptr<tov::voice::LivePart>> { return std::make_unique<bench::IdleLive>(); };
  if (!tov::voice::start_voice_runtime(shell, home, home / "desktop" / "server-port-orbel", std::move(o))) return 1;

  bool loaded = false;
  tov::WindowSpec spec;
  spec.label = "main";
  spec.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The page bridge script is injected before the page's own scripts run.
  spec.init_scripts = {tov::page_bridge_script()};
  // run_until below keeps the shell running until this flag is set or 30 s pass.
  spec.on_page_load = [&](tov::ShellWebview&, const std::string&, tov::PageLoadEvent e) {
    if (e == tov::PageLoadEvent::Finished) loaded = true;
  };
  if (!shell.build_window(spec) || !shell.run_until([&] { return loaded; }, 30s)) {
    std::fprintf(stderr, "voice_page_bench: the page did not load\n");
    return 1;
  }
  const std::string state = "window.zero.invoke('tovalmere.voice.state')";
  const std::string zoom = "window.zero.invoke('tovalmere.window.zoom', { scale: 1 })";
  // Both must resolve; a refusal would time a different road.
  for (const auto* e : {&state, &zoom}) {
    // The body answers 'ok' only once the invoke has resolved; a rejected invoke throws, so `r` is
    // then not "ok".
    auto r = shell.call_page_function("main", "return await " + *e + ", 'ok';", 30s);
    if (!r || *r != "ok") {
      std::fprintf(stderr, "voice_page_bench: %s did not resolve\n", e->c_str());
      return 1;
    }
  }
  std::vector<double> ours, reference;
  // The two commands alternate over five rounds so that any drift falls on both; answers that are
  // not numbers are dropped.
  for (int round = 0; round < 5; ++round) {
    auto a = shell.call_page_function("main", bench::timing_body(state, calls), 300s);
    if (a && a->is_number()) ours.push_back(a->get<double>());
    auto b = shell.call_page_function("main", bench::timing_body(zoom, calls), 300s);
    if (b && b->is_number()) reference.push_back(b->get<double>());
  }
  // Voice stops before its home is removed.
  tov::voice::stop_voice_for_exit();
  std::filesystem::remove_all(home);
  bench::stop_display(xvfb);
  if (ours.empty() || reference.empty()) {
    std::fprintf(stderr, "voice_page_bench: a measurement did not finish\n");
    return 1;
  }
  double a = bench::median(ours), b = bench::median(reference);
  std::printf("page round trip: 5 alternating rounds of %d sequential calls, each the median of batches of 50\n", calls);
  std::printf("  window.zero.invoke('tovalmere.voice.state')       : %7.3f ms\n", a);
  std::printf("  reference: tovalmere.window.zoom at its own size  : %7.3f ms\n", b);
  bench::print_ratio(a, b, "tovalmere.window.zoom at its own size", 1.5);
  std::fflush(nullptr);
  // Ends the process without running destructors or exit handlers, so the flush before it is what
  // gets the printed lines out.
  _exit(0);
}
