#pragma once
// The two scripts the shell puts into the top frame of a window with a command
// bridge: the relay (isolated world, the only holder of the message handler)
// and the page core window.__orbel__ (the page's own world).
#include <set>
#include <string>

namespace tov::orbel {

inline constexpr const char* kBridgeWorld = "orbel-bridge";
inline constexpr const char* kMessageHandler = "orbel";

const std::string& relay_script();
const std::string& page_core_script();

// The top frame's audio and video elements play addresses of the app's own
// URL schemes (names without the colon), which WebKitGTK's media player does
// not open itself.
std::string own_scheme_media_script(const std::set<std::string>& schemes);

// A script that delivers one event to page listeners: {event, id, handler, payload}.
std::string deliver_event_script(const std::string& message_json);

}  // namespace tov::orbel
