#include "shell/desktop_shell.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "base/clock.h"
#include "base/end_process.h"
#include "base/exit_signals.h"
#include "base/fs.h"
#include "shell/folders.h"
#include "shell/launch_failure.h"
#include "shell/page_assets.h"
#include "shell/space_document.h"
#include "voice/runtime/runtime_slot.h"
#include "voice/speech/voice_benchmark.h"

namespace tov {
namespace {

uint64_t g_launch_time_ms = 0;
std::once_flag g_launch_once;

void write_stderr(const std::string& s) { (void)write_all(STDERR_FILENO, s); }

struct ContextJob {
  EmbeddedPageAssets assets;
  std::optional<Context> result;
};

void* context_thread_main(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  auto c = build_generated_context(std::move(job->assets));
  if (c) job->result = std::move(*c);
  return nullptr;
}

}  // namespace

uint64_t launch_time_ms() { return g_launch_time_ms; }

Context build_context_on_thread(EmbeddedPageAssets assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    write_stderr("unable to create thread with 8MiB stack: " + IoError::from_errno(rc).message + "\n");
    end_process(101);
  }
  // Linux cuts thread names to 15 bytes.
  (void)pthread_setname_np(thread, std::string("generated orbel context creation").substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  if (!job.result) {
    write_stderr("the generated Orbel `Context` panicked during creation\n");
    end_process(101);
  }
  return std::move(*job.result);
}

int start_desktop_shell(int argc, char** argv, WindowShellRunner run_shell) {
  // 1. Launch time.
  std::call_once(g_launch_once, [] { g_launch_time_ms = unix_time_ms(); });

  // 2. Benchmark mode touches no folder.
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args) {
    if (a != "--voice-benchmark") continue;
    auto r = voice::run_voice_benchmark(args);
    if (r) return 0;
    write_stderr("Voice benchmark failed: " + r.error() + "\n");
    end_process(2);
  }

  // A SIGTERM or SIGINT from here until the event loop runs is acted on there,
  // through the exit path that stops the payload server.
  record_exit_signals();

  // 3-4. Folders.
  fs::path payload = resolve_payload_folder();
  fs::path desktop = resolve_desktop_folder();
  if (auto r = create_dir_all(desktop); !r)
    exit_with_startup_error("The application's own folder could not be made.", r.error().message);

  // 5-6. The Space folder and the personal Space index.
  auto space = resolve_space_folder(desktop, default_space_folder());
  if (auto r = prepare_space_document(desktop / "space-orbel", space.path, payload / "guide"); !r)
    exit_with_startup_error("The workspace could not be prepared.", r.error().message);

  // 7. The payload server.
  auto server = start_payload_server(payload, desktop, space.path, space.made_this_run, args);
  if (!server) exit_with_startup_error("The app's own server could not be started.", server.error());
  // From here a fatal error stops the server as the exit path would, or each
  // failed launch would keep one more of its ports.
  set_fatal_cleanup([child = server->child]() mutable { stop_payload_child(child); });

  // 8. Voice history needs a home root.
  auto home = resolve_home_root();
  if (!home) exit_with_launch_failure("There is no home folder for Voice history");

  // 9. What the setup hook will own.
  SetupInputs setup{*home, server->ready_file, server->ready_file, server->child,
                    std::make_shared<StartupNavigationState>()};

  // 11. The application context, on a thread of its own.
  Context context = build_context_on_thread(embedded_page_assets());

  // 10, 12-13. Configure and build the window shell, then run its loop.
  run_shell(ShellStart{std::move(args), std::move(setup), std::move(context)});
  std::abort();  // the runner never returns
}

void run_exit_path(PayloadChildSlot* slot) {
  voice::stop_voice_for_exit();
  // An exit before the setup hook ran (a signal during start-up): start-up
  // still holds the server.
  if (!slot) {
    run_fatal_cleanup();
    return;
  }
  // The slot's copy is the server's one owner now.
  set_fatal_cleanup(nullptr);
  std::optional<ChildProcess> child;
  {
    std::lock_guard l(slot->mu);
    child.swap(slot->child);
  }
  if (!child) return;
  stop_payload_child(*child);
}

}  // namespace tov
