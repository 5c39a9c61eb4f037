#pragma once
// The provider-accounts window: where it opens, and where it may go.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/app_shell.h"

namespace tov {

inline constexpr const char* kModelHubLabel = "model-hub";

bool is_provider_id(std::string_view text);

// The window's target for a call from `page_url`, or the message for the page.
std::expected<std::string, std::string> model_hub_target_url(std::string_view page_url,
                                                             const std::optional<std::string>& provider);

struct ModelHubGuardState {
  std::mutex mu;
  std::optional<std::string> dashboard_origin;
};

bool guard_model_hub_navigation(std::string_view url_text, ModelHubGuardState& state);

// The window, first at `target`, with a guard state of its own. Its pages get
// no command bridge, and every new window they ask for is denied.
WindowSpec model_hub_window_spec(const std::string& target);

// tovalmere_model_hub: opens the window for the calling page, or moves the
// open one to the requested page and brings it forward.
CommandReply open_model_hub(ShellWebview& caller, AppShell& app, const std::optional<std::string>& provider);

}  // namespace tov
