#pragma once
// The desktop services Voice uses, on this Linux session's backends. The
// indicator's panel and screens come from the window shell and are added by
// the program; they are left empty here.
#include "voice/runtime/voice_services.h"

namespace tov::platform {

// The key poster and the key tap share one own-key ledger, so the tap
// ignores our paste keystrokes. A clipboard that cannot be served (no
// display) is left out and counts as unavailable.
voice::VoiceServices make_linux_voice_services();

}  // namespace tov::platform
