#pragma once
// Hands a URL to the desktop's default handler for its scheme (the browser,
// the mail program, the dialler) without waiting for it.
#include <string>

namespace tov::platform {

// False when no handler could be started; the caller drops that.
bool launch_default_for_uri(const std::string& url);

}  // namespace tov::platform
