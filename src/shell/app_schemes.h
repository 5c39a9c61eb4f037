#pragma once
// The app's own URL schemes as the window shell calls them.
#include "orbel/app_shell.h"

namespace tov {

// tovalmere-voice: past recordings, answered by the Voice audio handler for
// the webview that asked.
SchemeResponse serve_voice_scheme(const SchemeRequest& request);

// The standard reason phrase of an HTTP status, "" for one we do not name.
const char* http_reason_phrase(int status);

}  // namespace tov
