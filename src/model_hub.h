#pragma once
// The provider-accounts window: where it opens, and where it may go.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tov
