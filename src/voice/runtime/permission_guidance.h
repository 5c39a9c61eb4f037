#pragma once
// Permission guidance: walks the user through the permissions Voice needs,
// one at a time. It makes the desktop's own request for a permission, waits
// for it, and when the permission stays missing shows an alert whose
// "Open Settings" opens the matching settings of the desktop. It also
// answers the two permission requests and tells every other part the
// current status of a permission. Main thread only; it advances at most one
// poll a second, driven by the pump and by the requests that start it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "platform/permissions.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/voice_services.h"

namespace tov::voice {

enum class PermissionStatus : uint8_t { Granted = 0, NotGranted = 1, Undetermined = 2, Denied = 3 };

enum class GuidanceStep : uint8_t { Stopped = 0, RequestNext = 1, Waiting = 2, AlertOpen = 3, AlertFailed = 4, Done = 5 };

inline constexpr uint64_t kGuidancePollMs = 1000;
inline constexpr uint64_t kGuidanceWaitMs = 120000;

// Microphone, input monitoring.
std::vector<PermissionKind> capture_permission_kinds();
// Microphone, input monitoring, accessibility.
std::vector<PermissionKind> all_permission_kinds();

struct PermissionGuidance {
  std::vector<PermissionKind> kinds;
  // Handled before the list (whose own entry for it is then skipped); used once.
  std::optional<PermissionKind> first_kind;
  GuidanceStep step = GuidanceStep::Stopped;
  PermissionKind current_kind = PermissionKind::Microphone;
  uint64_t deadline = 0;
  uint64_t next_poll = 0;
  std::array<bool, 3> alert_shown{};
  // The open alert's answer: true for "Not now" or any dismissal, false for "Open Settings".
  std::optional<Receiver<bool>> alert_answer;
  // Set while a permission alert is on screen; its completion clears it.
  std::shared_ptr<bool> alert_open = std::make_shared<bool>(false);

  // Steps request-next to alert-failed.
  bool in_progress() const;
};

// The microphone's status as the guidance and the availability see it: the
// system's answer, or, while the system still says undetermined, the answer
// a pending access request already received. Process-wide, under a lock.
platform::MicrophoneAccess microphone_authorization(platform::Permissions& permissions);

// The status of one permission, without prompting. A missing permissions
// service counts as not granted (the microphone as undetermined).
PermissionStatus permission_status(const VoiceServices& services, PermissionKind kind);

// Starts guidance over `kinds` (first `first` when given), unless it is in
// progress already, then makes one step at `now_ms`.
void start_permission_guidance(PermissionGuidance& guidance, const VoiceServices& services,
                               std::vector<PermissionKind> kinds, std::optional<PermissionKind> first,
                               uint64_t now_ms);

// Advances the guidance by at most one step; does nothing within a second
// of the last poll.
void step_permission_guidance(PermissionGuidance& guidance, const VoiceServices& services, uint64_t now_ms);

// The walk through the kinds; called by the step.
void request_next_permission(PermissionGuidance& guidance, const VoiceServices& services, uint64_t now_ms);

// True when the microphone and input monitoring are both granted; otherwise
// starts guidance with the capture list (unless in progress), steps once and
// answers false.
bool require_capture_permissions(PermissionGuidance& guidance, const VoiceServices& services, uint64_t now_ms);

// "tovalmere.voice.permission.request": starts guidance with every kind and
// `kind` first (unless in progress), steps once, and answers
// {"permission": "granted" | "denied" | "unknown"} for `kind`.
Json request_voice_permission(PermissionGuidance& guidance, const VoiceServices& services, PermissionKind kind,
                              uint64_t now_ms);

// "tovalmere.voice.permission.open-settings": opens the desktop's settings for
// `kind`; false when there are none to open or they could not be started.
bool open_permission_settings(const VoiceServices& services, PermissionKind kind);

// Puts the alert for `kind` on the app's window; false (nothing shown) when
// another permission alert is open or the alert layer refuses.
bool show_permission_alert(PermissionGuidance& guidance, const VoiceServices& services, PermissionKind kind);

}  // namespace tov::voice
