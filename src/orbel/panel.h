#pragma once
// Floating panels and the screens they sit on, for the app's indicator.
#include <expected>
#include <memory>
#include <string>

#include "orbel/orbel.h"
#include "platform/indicator_panel.h"

namespace tov::orbel {

// Builds a webview window that stays above the others, never takes the
// keyboard focus, lets clicks through to what lies beneath and starts hidden.
// The handle outlives the window: calls then answer an error.
std::expected<std::shared_ptr<platform::PanelWindow>, std::string> build_panel_window(App& app,
                                                                                        const WindowSpec& spec);

// The display's monitors and the pointer.
std::unique_ptr<platform::Screens> display_screens();

}  // namespace tov::orbel
