#pragma once
// The page bridge `window.zero` that pages of the main window and of the
// indicator reach the app through.
#include <string>

namespace tov {

// Defines `window.zero` (invoke and listen) over the shell's page core.
const std::string& page_bridge_script();

}  // namespace tov
