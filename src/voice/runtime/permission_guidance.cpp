/*
 * Guides the user through granting microphone, shortcut input and text insertion access, using a
 * polled state machine kept in PermissionGuidance. start_permission_guidance sets the kinds to
 * walk and steps once. Later calls to step_permission_guidance, spaced by kGuidancePollMs, move it
 * on: RequestNext asks each kind not yet granted, Waiting polls that kind's status until a
 * deadline, AlertOpen reads the alert's answer from a channel, and Stopped or Done end the run.
 * Each kind's alert is shown at most once per run, as tracked in alert_shown. The answer to a
 * microphone request lands in a process-wide slot that microphone_authorization reads back.
 */
#include "voice/runtime/permission_guidance.h"

#include <limits>
#include <memory>
#include <string>

#include "platform/alerts.h"

namespace tov::voice {
namespace {

struct AlertText {
  const char* title;
  const char* body;
};

// Each permission stands for something of this desktop: a sound input, an
// X11 display with XInput 2, the accessibility bus.
AlertText alert_text(PermissionKind kind) {
  // Accessibility breaks out to the trailing return, which also covers any value outside the
  // enumerators.
  switch (kind) {
    case PermissionKind::Microphone:
      return {"Connect a microphone for dictation",
              "No sound input was found. Connect a microphone or check the sound settings, then return here. "
              "Recording stays off until you start it."};
    case PermissionKind::InputMonitoring:
      return {"Set up the dictation shortcut",
              "The shortcut needs an X11 display with the XInput 2 extension. Sign in to an X11 session, or turn on "
              "XWayland, then reopen the app."};
    case PermissionKind::Accessibility:
      break;
  }
  return {"Allow dictation to insert text",
          "Turn on the desktop's accessibility bus (install at-spi2-core; on GNOME also run: gsettings set "
          "org.gnome.desktop.interface toolkit-accessibility true), then return here. Recording stays off until you "
          "start it."};
}

constexpr const char* kNoSettingsProgram = "This desktop has no settings program to open for this.";
constexpr const char* kSettingsNotOpened = "The settings could not be opened";

size_t index_of(PermissionKind kind) { return static_cast<size_t>(kind); }

// Clamps instead of wrapping: a = UINT64_MAX - 3 and b = 10 give UINT64_MAX, so a deadline never
// wraps into the past.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The pending microphone access request: one slot, process-wide. Filled with
// the request's answer channel before the system is asked; the answer may
// come on any thread.
struct PendingMicrophoneRequest {
  std::mutex mu;
  bool pending = false;
  std::optional<Receiver<bool>> answer;
  std::optional<bool> answered;
};

PendingMicrophoneRequest& pending_microphone_request() {
  static PendingMicrophoneRequest slot;
  return slot;
}

// Sends the user's answer into the pending request's channel.
void forward_access_answer(Sender<bool>& to, bool granted) { (void)to.try_send(granted); }

// Asks the system for microphone access unless a request is pending already.
void request_microphone_access(platform::Permissions& permissions) {
  auto& slot = pending_microphone_request();
  Sender<bool> sender;
  {
    std::lock_guard l(slot.mu);
    if (slot.pending) return;
    // A capacity of one holds the single answer until microphone_authorization reads it.
    auto [tx, rx] = bounded_channel<bool>(1);
    slot.pending = true;
    slot.answer = std::move(rx);
    slot.answered.reset();
    sender = std::move(tx);
  }
  permissions.request_microphone_access(
      [tx = std::make_shared<Sender<bool>>(std::move(sender))](bool granted) { forward_access_answer(*tx, granted); });
}

void set_step_alert(PermissionGuidance& g, const VoiceServices& services, PermissionKind kind) {
  if (show_permission_alert(g, services, kind)) {
    g.alert_shown[index_of(kind)] = true;
    g.step = GuidanceStep::AlertOpen;
  } else {
    g.step = GuidanceStep::AlertFailed;
  }
}

platform::SettingsPane pane_for(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone:
      return platform::SettingsPane::Microphone;
    case PermissionKind::InputMonitoring:
      return platform::SettingsPane::InputMonitoring;
    case PermissionKind::Accessibility:
      break;
  }
  return platform::SettingsPane::Accessibility;
}

}  // namespace

std::vector<PermissionKind> capture_permission_kinds() {
  return {PermissionKind::Microphone, PermissionKind::InputMonitoring};
}

std::vector<PermissionKind> all_permission_kinds() {
  return {PermissionKind::Microphone, PermissionKind::InputMonitoring, PermissionKind::Accessibility};
}

bool PermissionGuidance::in_progress() const {
  return step == GuidanceStep::RequestNext || step == GuidanceStep::Waiting || step == GuidanceStep::AlertOpen ||
         step == GuidanceStep::AlertFailed;
}

platform::MicrophoneAccess microphone_authorization(platform::Permissions& permissions) {
  auto system = permissions.microphone_access();
  auto& slot = pending_microphone_request();
  std::lock_guard l(slot.mu);
  if (system != platform::MicrophoneAccess::Undetermined) {
    // A determined status settles any request still pending.
    slot.pending = false;
    slot.answer.reset();
    slot.answered.reset();
    return system;
  }
  // While the system still reports undetermined, an answer taken from the channel is kept in
  // answered, so later calls still report it after the message is consumed. For example, the user
  // grants access, the callback sends true, and this returns Granted even though the system status
  // has not moved. pending stays set, so no second request is made until the system settles.
  if (slot.answer)
    if (auto a = slot.answer->try_recv()) slot.answered = *a;
  if (slot.answered) return *slot.answered ? platform::MicrophoneAccess::Granted : platform::MicrophoneAccess::Denied;
  return system;
}

PermissionStatus permission_status(const VoiceServices& services, PermissionKind kind) {
  auto* p = services.permissions.get();
  switch (kind) {
    case PermissionKind::Microphone: {
      // Without a permissions service, the microphone reads as undetermined and the other kinds as
      // not granted. Only the microphone can report Denied.
      if (!p) return PermissionStatus::Undetermined;
      auto a = microphone_authorization(*p);
      return a == platform::MicrophoneAccess::Granted  ? PermissionStatus::Granted
             : a == platform::MicrophoneAccess::Denied ? PermissionStatus::Denied
                                                        : PermissionStatus::Undetermined;
    }
    case PermissionKind::InputMonitoring:
      return p && p->listen_event_access() ? PermissionStatus::Granted : PermissionStatus::NotGranted;
    case PermissionKind::Accessibility:
      break;
  }
  return p && p->accessibility_trusted() ? PermissionStatus::Granted : PermissionStatus::NotGranted;
}

void start_permission_guidance(PermissionGuidance& g, const VoiceServices& services,
                               std::vector<PermissionKind> kinds, std::optional<PermissionKind> first,
                               uint64_t now_ms) {
  // Guidance that is already running is not reset: the new kinds and first kind are ignored, and
  // only a step is taken. A fresh start zeroes next_poll so that this step runs at once.
  if (!g.in_progress()) {
    g.step = GuidanceStep::RequestNext;
    g.next_poll = 0;
    g.alert_shown = {};
    g.first_kind = first;
    g.kinds = std::move(kinds);
  }
  step_permission_guidance(g, services, now_ms);
}

void step_permission_guidance(PermissionGuidance& g, const VoiceServices& services, uint64_t now_ms) {
  // Steps that come closer together than the poll interval do nothing.
  if (!g.in_progress() || now_ms < g.next_poll) return;
  g.next_poll = saturating_add(now_ms, kGuidancePollMs);
  switch (g.step) {
    case GuidanceStep::RequestNext:
      request_next_permission(g, services, now_ms);
      return;
    case GuidanceStep::Waiting: {
      // An undetermined status before the deadline keeps waiting. A denial opens the alert if it
      // has not been shown yet. At the deadline, the run stops if the alert was already shown, and
      // shows it otherwise.
      auto status = permission_status(services, g.current_kind);
      bool shown = g.alert_shown[index_of(g.current_kind)];
      if (status == PermissionStatus::Granted) {
        g.step = GuidanceStep::RequestNext;
        request_next_permission(g, services, now_ms);
      } else if (status == PermissionStatus::Denied && !shown) {
        set_step_alert(g, services, g.current_kind);
      } else if (now_ms >= g.deadline) {
        if (shown)
          g.step = GuidanceStep::Stopped;
        else
          set_step_alert(g, services, g.current_kind);
      }
      return;
    }
    case GuidanceStep::AlertOpen: {
      if (!g.alert_answer) return;
      auto answer = g.alert_answer->try_recv();
      if (!answer) {
        // A completion that could not answer counts as a dismissal.
        if (answer.error() != RecvError::Disconnected) return;
        answer = true;
      }
      g.alert_answer.reset();
      // The channel carries whether the first button was not pressed. The second button ends
      // guidance. The first, Open Settings or the lone OK, sends false, and guidance waits again
      // with a new deadline.
      if (*answer) {
        g.step = GuidanceStep::Stopped;
      } else {
        g.step = GuidanceStep::Waiting;
        g.deadline = saturating_add(now_ms, kGuidanceWaitMs);
      }
      return;
    }
    // A failed alert is retried on each poll until it shows, because alert_shown is set only on
    // success.
    case GuidanceStep::AlertFailed:
      if (g.alert_shown[index_of(g.current_kind)])
        g.step = GuidanceStep::Stopped;
      else
        set_step_alert(g, services, g.current_kind);
      return;
    case GuidanceStep::Stopped:
    case GuidanceStep::Done:
      return;
  }
}

void request_next_permission(PermissionGuidance& g, const VoiceServices& services, uint64_t now_ms) {
  // The first kind is used once and is walked ahead of the rest. For example, kinds Microphone,
  // InputMonitoring, Accessibility with first Accessibility are walked as Accessibility,
  // Microphone, InputMonitoring.
  auto first = g.first_kind;
  g.first_kind.reset();
  std::vector<PermissionKind> walk;
  if (first) walk.push_back(*first);
  for (auto k : g.kinds)
    if (!first || k != *first) walk.push_back(k);

  auto* p = services.permissions.get();
  for (auto kind : walk) {
    if (permission_status(services, kind) == PermissionStatus::Granted) continue;
    PermissionStatus after = PermissionStatus::Undetermined;
    if (p) {
      switch (kind) {
        case PermissionKind::Microphone: {
          // The microphone is asked only while undetermined. If the answer has not arrived yet,
          // after stays undetermined and the step moves to Waiting.
          if (microphone_authorization(*p) == platform::MicrophoneAccess::Undetermined) request_microphone_access(*p);
          auto a = microphone_authorization(*p);
          after = a == platform::MicrophoneAccess::Granted  ? PermissionStatus::Granted
                  : a == platform::MicrophoneAccess::Denied ? PermissionStatus::Denied
                                                             : PermissionStatus::Undetermined;
          break;
        }
        case PermissionKind::InputMonitoring:
          (void)p->request_listen_event_access();
          if (p->listen_event_access()) after = PermissionStatus::Granted;
          break;
        case PermissionKind::Accessibility:
          (void)p->accessibility_trusted_with_prompt();
          if (p->accessibility_trusted()) after = PermissionStatus::Granted;
          break;
      }
    }
    if (after == PermissionStatus::Granted) continue;
    // The first kind still missing becomes current_kind and ends this walk.
    g.current_kind = kind;
    if (after == PermissionStatus::Denied) {
      if (g.alert_shown[index_of(kind)])
        g.step = GuidanceStep::Stopped;
      else
        set_step_alert(g, services, kind);
      return;
    }
    g.step = GuidanceStep::Waiting;
    g.deadline = saturating_add(now_ms, kGuidanceWaitMs);
    return;
  }
  // Reached only when every walked kind is granted.
  g.step = GuidanceStep::Done;
}

bool require_capture_permissions(PermissionGuidance& g, const VoiceServices& services, uint64_t now_ms) {
  // Only the microphone and input monitoring are checked and guided here; accessibility is left
  // out of capture.
  if (permission_status(services, PermissionKind::Microphone) == PermissionStatus::Granted &&
      permission_status(services, PermissionKind::InputMonitoring) == PermissionStatus::Granted)
    return true;
  start_permission_guidance(g, services, capture_permission_kinds(), std::nullopt, now_ms);
  return false;
}

Json request_voice_permission(PermissionGuidance& g, const VoiceServices& services, PermissionKind kind,
                              uint64_t now_ms) {
  start_permission_guidance(g, services, all_permission_kinds(), kind, now_ms);
  // The status is read right after the first step, so an answer that arrives later shows as
  // unknown. NotGranted also maps to unknown.
  auto status = permission_status(services, kind);
  Json j = Json::object();
  j["permission"] = status == PermissionStatus::Granted ? "granted"
                    : status == PermissionStatus::Denied ? "denied"
                                                         : "unknown";
  return j;
}

bool open_permission_settings(const VoiceServices& services, PermissionKind kind) {
  return services.settings_opener && services.settings_opener->open_pane(pane_for(kind));
}

bool show_permission_alert(PermissionGuidance& g, const VoiceServices& services, PermissionKind kind) {
  // Only one alert at a time: an open one, marked through alert_open, refuses another.
  if (*g.alert_open || !services.alerts) return false;
  auto text = alert_text(kind);
  const auto pane = pane_for(kind);
  auto opener = services.settings_opener;
  // "Open Settings" is offered only where there is something to open; the
  // one button then leaves guidance watching, as "Open Settings" does.
  platform::AlertSpec spec{text.title, text.body, {"Open Settings", "Not now"}};
  // Without an opener that has this pane, the body gains a note and only OK is offered.
  if (!opener || !opener->has_pane(pane))
    spec = {text.title, std::string(text.body) + " " + kNoSettingsProgram, {"OK"}};
  const bool offers_settings = spec.buttons.size() == 2;
  auto [tx, rx] = bounded_channel<bool>(1);
  // The completion holds the alert service weakly, so it does not keep the service alive.
  std::weak_ptr<platform::Alerts> alerts = services.alerts;
  auto done = [alerts, opener, pane, offers_settings, text, tx = std::make_shared<Sender<bool>>(std::move(tx)),
               open = g.alert_open](int response) {
    const bool first = response == platform::kAlertFirstButtonResponse;
    (void)tx->try_send(!first);
    *open = false;
    // Settings that did not start are said, not silently dropped; guidance waits either way.
    if (!first || !offers_settings || opener->open_pane(pane)) return;
    // Reached only on the first button with settings offered, which implies an opener exists. A
    // failed open shows a second sheet and keeps alert_open set until that sheet is dismissed.
    platform::AlertSpec failed{kSettingsNotOpened, text.body, {"OK"}};
    if (auto shown = alerts.lock(); shown && shown->begin_sheet(failed, [open](int) { *open = false; })) *open = true;
  };
  // If the sheet cannot start, the completion and its sender are dropped, and the caller marks the
  // step AlertFailed.
  if (!services.alerts->begin_sheet(spec, std::move(done))) return false;
  *g.alert_open = true;
  g.alert_answer = std::move(rx);
  return true;
}

}  // namespace tov::voice
