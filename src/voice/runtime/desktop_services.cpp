// Voice on the desktop's services.
#include "voice/runtime/runtime.h"

namespace tov::voice {

VoiceRuntimeOptions desktop_voice_options(VoiceServices services) {
  VoiceRuntimeOptions o = desktop_voice_options();
  o.services = std::move(services);
  return o;
}

}  // namespace tov::voice
