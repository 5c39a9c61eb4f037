#pragma once
// Hands a URL to the desktop's default handler for its scheme (the browser,
// the mail program, the dialler) without waiting for it.
#include <memory>
#include <string>

#include "platform/url_opener.h"

namespace tov::platform {

// False when no handler could be started; the caller drops that.
bool launch_default_for_uri(const std::string& url);

// The same behind the opener layer.
std::unique_ptr<UrlOpener> make_system_url_opener();

}  // namespace tov::platform
