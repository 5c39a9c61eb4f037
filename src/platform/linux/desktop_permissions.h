#pragma once
// Permissions on Linux: there is no system gate, so each permission is
// granted exactly when the service behind it works: the microphone when the
// sound server has a usable default source, key listening when the display
// offers XInput2, element reads when the accessibility bus answers. The
// system's requests show nothing and answer as the checks do.
#include <chrono>
#include <memory>

#include "platform/permissions.h"

namespace tov::platform {

struct DesktopPermissionsOptions {
  // Bound on each check's wait for the sound server or the accessibility bus.
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the sound server's client several times over:
  // on a busy machine its first answer came after more than a second.
  std::chrono::milliseconds timeout{5000};
#else
  std::chrono::milliseconds timeout{1000};
#endif
};

std::unique_ptr<Permissions> make_desktop_permissions(DesktopPermissionsOptions options = {});

// Whether the display named by DISPLAY offers XInput 2.
bool xinput2_usable();

// Whether the accessibility bus of this session answers within the timeout.
// Never starts a session bus of its own.
bool accessibility_bus_answers(std::chrono::milliseconds timeout);

}  // namespace tov::platform
