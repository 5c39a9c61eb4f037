#pragma once
// The two scripts the shell puts into the top frame of a window with a command
// bridge: the relay (isolated world, the only holder of the message handler)
// and the page core window.__orbel__ (the page's own world).
#include <string>

namespace tov::orbel {

inline constexpr const char* kBridgeWorld = "orbel-bridge";
inline constexpr const char* kMessageHandler = "orbel";

const std::string& relay_script();
const std::string& page_core_script();

// A script that delivers one event to page listeners: {event, id, handler, payload}.
std::string deliver_event_script(const std::string& message_json);

}  // namespace tov::orbel
