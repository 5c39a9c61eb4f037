#pragma once
// The update command: this build takes no application updates, so every
// well-formed call is refused, off the main thread, without touching anything.
#include <functional>
#include <string>

#include "base/json.h"

namespace tov {

inline constexpr const char* kNoUpdatesMessage = "This build does not receive application updates.";

// Registered by the setup hook; the command only requires that it exists.
struct UpdateState {};

struct UpdateCall {
  bool from_webview_window = false;
  const UpdateState* state = nullptr;
  Json args;  // the call's argument object
};

// The rejection text for one call (the argument checks first).
std::string update_command_refusal(const UpdateCall& call);

// Runs the command on a worker thread and hands its rejection to `settle`,
// which the caller routes back to the main thread.
void run_update_command(UpdateCall call, std::function<void(std::string rejection)> settle);

}  // namespace tov
