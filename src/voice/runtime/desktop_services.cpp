// The runtime's direct questions to the desktop, answered by its services.
#include "voice/runtime/permission_guidance.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {

DesktopServices desktop_services_from(const VoiceServices& services) {
  DesktopServices d = desktop_services_unavailable();
  if (auto permissions = services.permissions) {
    d.microphone = [permissions] {
      switch (microphone_authorization(*permissions)) {
        case platform::MicrophoneAccess::Granted:
          return MicrophoneAuthorization::Granted;
        case platform::MicrophoneAccess::Denied:
          return MicrophoneAuthorization::Denied;
        case platform::MicrophoneAccess::Undetermined:
          break;
      }
      return MicrophoneAuthorization::Undetermined;
    };
    d.input_monitoring = [permissions] { return permissions->listen_event_access(); };
    d.accessibility = [permissions] { return permissions->accessibility_trusted(); };
  }
  return d;
}

VoiceRuntimeOptions desktop_voice_options(VoiceServices services) {
  VoiceRuntimeOptions o = desktop_voice_options();
  o.desktop = desktop_services_from(services);
  o.services = std::move(services);
  return o;
}

}  // namespace tov::voice
