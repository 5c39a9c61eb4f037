// What a page pays for its audio elements playing the app's own schemes: the
// attribute calls every element goes through (setAttribute and getAttribute on
// a div) once the shell's media script is in the page, against the browser's
// own two functions kept from before it, in the same page, taking turns.
// Usage: media_hooks_bench [calls]   (a display of its own is started when there is none).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "orbel/orbel.h"
#include "orbel/page_core.h"
#include "shell/page_assets.h"
#include "support/bench_display.h"
#include "support/ratio.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  int calls = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
  pid_t xvfb = -1;
  if (!bench::ensure_display("media_hooks_bench", xvfb)) return 1;

  auto context = tov::generated_context(tov::embedded_page_assets());
  if (!context) return 1;
  tov::orbel::Builder builder;
  builder.uri_schemes["tovalmere-voice"] = [](const tov::SchemeRequest&) {
    return tov::SchemeResponse{404, "Not Found", {}, ""};
  };
  auto app = tov::orbel::build(std::move(builder), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "media_hooks_bench: %s\n", app.error().c_str());
    return 1;
  }
  auto& shell = **app;
  bool loaded = false;
  tov::WindowSpec spec;
  spec.label = "main";
  spec.url = "orbel://localhost/index.html";
  spec.command_bridge = false;  // the media script comes later, by hand
  spec.on_page_load = [&](tov::ShellWebview&, const std::string&, tov::PageLoadEvent e) {
    if (e == tov::PageLoadEvent::Finished) loaded = true;
  };
  if (!shell.build_window(spec) || !shell.run_until([&] { return loaded; }, 30s)) return 1;
  auto ready = shell.call_page_function(
      "main",
      "window.__native = { set: Element.prototype.setAttribute, get: Element.prototype.getAttribute }; " +
          tov::orbel::own_scheme_media_script({"tovalmere-voice"}) +
          " return Element.prototype.setAttribute !== window.__native.set;",
      30s);
  if (!ready || *ready != true) {
    std::fprintf(stderr, "media_hooks_bench: the media script did not take\n");
    return 1;
  }

  auto loop = [&](const char* set, const char* get) {
    return R"JS(
      const { set, get } = window.__native;
      const div = window.__div || (window.__div = document.createElement('div'));
      let total = 0;
      const t0 = performance.now();
      for (let i = 0; i < )JS" + std::to_string(calls) + "; i++) { " + set + "; total += " + get +
           R"JS(.length; }
      return [performance.now() - t0, total];
    )JS";
  };
  const std::string project = loop("div.setAttribute('data-n', i)", "div.getAttribute('data-n')");
  const std::string reference = loop("set.call(div, 'data-n', i)", "get.call(div, 'data-n')");
  auto time_of = [&](const std::string& body) -> std::optional<double> {
    auto r = shell.call_page_function("main", body, 300s);
    if (!r || !r->is_array() || r->size() != 2) return std::nullopt;
    return (*r)[0].get<double>();
  };
  time_of(project);  // warm up
  time_of(reference);
  std::vector<double> ours, theirs;
  for (int round = 0; round < 9; ++round) {
    auto run = [&](bool ours_now) {
      if (auto t = time_of(ours_now ? project : reference)) (ours_now ? ours : theirs).push_back(*t);
    };
    run(round % 2 == 0);
    run(round % 2 != 0);
  }
  bench::stop_display(xvfb);
  if (ours.empty() || theirs.empty()) {
    std::fprintf(stderr, "media_hooks_bench: a measurement did not finish\n");
    return 1;
  }
  double a = bench::median(ours), b = bench::median(theirs);
  std::printf("attribute calls on a div: 9 rounds of %d setAttribute + getAttribute pairs\n", calls);
  std::printf("  with the media script            : %8.3f ms\n", a);
  std::printf("  the browser's own two functions  : %8.3f ms\n", b);
  bench::print_ratio(a, b, "the browser's own attribute functions", 1.1);
  std::fflush(nullptr);
  _exit(0);
}
