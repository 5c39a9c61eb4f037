/*
 * Opens and guards the provider-accounts window. A call from a payload page becomes a target on
 * that same payload origin: either the provider list or one provider's page. open_model_hub reuses
 * the labelled window when it is open and otherwise builds one. The window's navigation handler
 * checks each URL against a guard state that remembers one dashboard origin.
 */
#include "shell/model_hub.h"

#include <cctype>

#include "base/url.h"
#include "context/payload_origin.h"

namespace tov {

// An id starts with a letter or digit and continues with letters, digits, '-', '.' or '_'. For
// example, "acme.v2" passes, while "", ".x" and "a/b" fail, so no id can add a path segment or
// begin with a dot.
bool is_provider_id(std::string_view t) {
  if (t.empty() || !std::isalnum(static_cast<unsigned char>(t[0]))) return false;
  for (char c : t.substr(1))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

std::expected<std::string, std::string> model_hub_target_url(std::string_view page_url,
                                                             const std::optional<std::string>& provider) {
  auto url = parse_url(page_url);
  if (!url || !is_payload_origin(url_origin(*url)))
    return std::unexpected(std::string("This page cannot open provider accounts."));
  std::string path = "/api/hub/providers";
  if (provider) {
    if (!is_provider_id(*provider)) return std::unexpected(std::string("That provider could not be opened."));
    path = "/api/hub/provider/" + *provider;
  }
  // A payload origin is always http://127.0.0.1:<port>.
  return url_origin(*url) + path;
}

bool guard_model_hub_navigation(std::string_view url_text, ModelHubGuardState& state) {
  std::lock_guard l(state.mu);
  auto url = parse_url(url_text);
  if (!url) return false;
  std::string origin = url_origin(*url);
  const std::string& path = url->path;
  constexpr std::string_view one = "/api/hub/provider/";
  if (is_payload_origin(origin) &&
      (path == "/api/hub/providers" || (path.rfind(one, 0) == 0 && is_provider_id(std::string_view(path).substr(one.size()))))) {
    state.dashboard_origin.reset();
    return true;
  }
  if (url->scheme == "http" && url->host == "127.0.0.1" && (path == "/dashboard" || path.rfind("/dashboard/", 0) == 0)) {
    if (!state.dashboard_origin) {
      state.dashboard_origin = origin;
      return true;
    }
    return *state.dashboard_origin == origin;
  }
  return false;
}

WindowSpec model_hub_window_spec(const std::string& target) {
  WindowSpec spec;
  spec.label = kModelHubLabel;
  spec.title = "Provider accounts";
  spec.url = target;
  spec.width = 1080;
  spec.height = 780;
  spec.min_width = 720;
  spec.min_height = 480;
  spec.command_bridge = false;
  // Each built window gets a fresh guard state, held only by its navigation handler.
  auto state = std::make_shared<ModelHubGuardState>();
  spec.on_navigation = [state](ShellWebview&, const NavigationRequest& request) {
    return guard_model_hub_navigation(request.url, *state);
  };
  // Links are never handed to the system from this window, and it opens no other.
  spec.on_new_window = [](ShellWebview&, const NavigationRequest&) {};
  return spec;
}

CommandReply open_model_hub(ShellWebview& caller, AppShell& app, const std::optional<std::string>& provider) {
  auto page = caller.url();
  if (!page) return CommandReply::reject(page.error());
  auto target = model_hub_target_url(*page, provider);
  if (!target) return CommandReply::reject(target.error());
  // An open window is navigated, shown and focused in that order. The first step that fails
  // rejects the call.
  if (ShellWebview* hub = app.webview(kModelHubLabel)) {
    if (auto r = hub->navigate(*target); !r) return CommandReply::reject(r.error());
    if (auto r = hub->show(); !r) return CommandReply::reject(r.error());
    if (auto r = hub->focus(); !r) return CommandReply::reject(r.error());
    return CommandReply::resolve(nullptr);
  }
  auto built = app.build_window(model_hub_window_spec(*target));
  if (!built) return CommandReply::reject(built.error());
  return CommandReply::resolve(nullptr);
}

}  // namespace tov
