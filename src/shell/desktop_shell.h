#pragma once
// Program start and the exit path.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "shell/payload_server.h"
#include "shell/startup_navigation.h"
#include "voice/runtime/voice_services.h"

namespace tov {

// The payload child, kept as application state until the exit path takes it out.
struct PayloadChildSlot {
  std::mutex mu;
  std::optional<ChildProcess> child;
};

// What start-up hands to the setup hook.
struct SetupInputs {
  std::filesystem::path home_root;
  std::filesystem::path ready_file_for_voice;
  std::filesystem::path ready_file_for_navigation;
  ChildProcess payload_child;
  std::shared_ptr<StartupNavigationState> navigation;
  // The desktop's services for Voice, made once the app exists (the program
  // passes its Linux backends); without it Voice has none.
  std::function<voice::VoiceServices(AppShell& app)> voice_services{};
};

// Everything the window shell needs once start-up has reached the event loop.
struct ShellStart {
  std::vector<std::string> args;
  SetupInputs setup;
  Context context;
};

// Builds the window shell and runs its event loop (steps 12-13); never returns.
using WindowShellRunner = void (*)(ShellStart start);

// The program: `run_shell` is the window shell's runner, handed in by main so
// that the core does not depend on the GTK library.
int start_desktop_shell(int argc, char** argv, WindowShellRunner run_shell);

// The launch time in whole milliseconds since the Unix epoch; 0 until recorded.
uint64_t launch_time_ms();

// Runs the context builder on its own thread with an 8 MiB stack; ends the
// process with status 101 when the thread cannot start or the builder fails.
Context build_context_on_thread(EmbeddedPageAssets assets);

// The exit event: stop Voice, then stop and reap the payload server.
void run_exit_path(PayloadChildSlot* slot);

}  // namespace tov
