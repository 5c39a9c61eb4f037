// Opening the provider-accounts window from a page, and moving it on.
#include <gtest/gtest.h>

#include "shell/model_hub.h"
#include "shell/shell_fakes.h"

namespace tov {
namespace {

// Wraps a fake app whose main page has url as its committed address, or none, then empties specs
// so later checks count only the windows that open_model_hub builds.
struct Caller {
  test::FakeApp app;
  test::FakeWebview* page = nullptr;
  explicit Caller(std::optional<std::string> url) {
    // The result is dereferenced here, so build_error may only be set after this constructor, as
    // the failure case below does.
    page = static_cast<test::FakeWebview*>(*app.build_window(WindowSpec{.label = "main"}));
    page->page = std::move(url);
    app.specs.clear();
  }
  CommandReply open(std::optional<std::string> provider) { return open_model_hub(*page, app, provider); }
};

TEST(ModelHubWindow, BuiltOnceWithItsSettingsAtTheCallersOrigin) {
  Caller c("http://127.0.0.1:4714/notes/x?y=1#z");
  auto r = c.open(std::nullopt);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  ASSERT_EQ(c.app.specs.size(), 1u);
  const WindowSpec& spec = c.app.specs[0];
  EXPECT_EQ(spec.label, "model-hub");
  EXPECT_EQ(spec.title, "Provider accounts");
  EXPECT_EQ(spec.url, "http://127.0.0.1:4714/api/hub/providers");
  EXPECT_EQ(spec.width, 1080);
  EXPECT_EQ(spec.height, 780);
  EXPECT_EQ(spec.min_width, 720);
  EXPECT_EQ(spec.min_height, 480);
  EXPECT_FALSE(spec.command_bridge) << "the window gets no bridge";
  EXPECT_TRUE(spec.init_scripts.empty());
  EXPECT_FALSE(spec.menu_bar);
  EXPECT_FALSE(spec.on_download) << "downloads from this window are cancelled";
  // Both handlers must be present; the guard test further down calls them directly on a copied
  // spec.
  ASSERT_TRUE(spec.on_navigation && spec.on_new_window);

  // A second call moves the same window: load, show, focus, in that order.
  auto* hub = static_cast<test::FakeWebview*>(c.app.webview("model-hub"));
  ASSERT_TRUE(hub);
  r = c.open(std::string("example-2.x_y"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(c.app.specs.size(), 1u) << "no second window";
  // The window stored under the model-hub label is reused, and the provider address reaches it
  // through navigate rather than through a new spec.
  EXPECT_EQ(hub->navigations, std::vector<std::string>{"http://127.0.0.1:4714/api/hub/provider/example-2.x_y"});
  EXPECT_EQ(hub->ops, (std::vector<std::string>{"navigate", "show", "focus"}));
}

TEST(ModelHubWindow, RefusalsAndFailuresReachThePage) {
  {
    Caller c("orbel://localhost/index.html");
    EXPECT_EQ(c.open(std::nullopt).error, "This page cannot open provider accounts.");
    EXPECT_TRUE(c.app.specs.empty());
  }
  {
    Caller c(std::nullopt);  // no page committed yet
    // FakeWebview::url answers "no page" when nothing is committed, and open_model_hub passes that
    // text through unchanged.
    EXPECT_EQ(c.open(std::nullopt).error, "no page");
  }
  for (const char* bad : {"-lead", "a b", "a/b", ""}) {
    Caller c("http://127.0.0.1:4712/");
    EXPECT_EQ(c.open(std::string(bad)).error, "That provider could not be opened.") << bad;
    EXPECT_TRUE(c.app.specs.empty());
  }
  {
    Caller c("http://127.0.0.1:4712/");
    // Only this open's build fails; the main window was already built by the constructor.
    c.app.build_error = "the window could not be made";
    EXPECT_EQ(c.open(std::nullopt).error, "the window could not be made");
  }
  {
    // The first failing step ends the request; the later ones are not done.
    Caller c("http://127.0.0.1:4712/");
    ASSERT_TRUE(c.open(std::nullopt).ok);
    auto* hub = static_cast<test::FakeWebview*>(c.app.webview("model-hub"));
    // Clearing leaves only the second call's operations in ops, so the check shows exactly where
    // the sequence stopped.
    hub->ops.clear();
    hub->failing["show"] = "the window cannot be shown";
    EXPECT_EQ(c.open(std::nullopt).error, "the window cannot be shown");
    // focus is absent because show's failure ends the request first.
    EXPECT_EQ(hub->ops, (std::vector<std::string>{"navigate", "show"}));
  }
}

TEST(ModelHubWindow, EachWindowHasItsOwnGuard) {
  Caller c("http://127.0.0.1:4712/");
  ASSERT_TRUE(c.open(std::nullopt).ok);
  WindowSpec first = c.app.specs[0];
  test::FakeWebview hub("model-hub");
  // Every step uses the same unregistered FakeWebview; only the spec changes, and with it the
  // guard state its handlers hold.
  auto go = [&](WindowSpec& s, const char* url) { return s.on_navigation(hub, NavigationRequest{url, false, false}); };
  EXPECT_TRUE(go(first, "http://127.0.0.1:4712/api/hub/providers"));
  EXPECT_TRUE(go(first, "http://127.0.0.1:9123/dashboard"));
  EXPECT_FALSE(go(first, "http://127.0.0.1:9124/dashboard"));
  EXPECT_FALSE(go(first, "https://example.com/"));
  // Closed and built again: a fresh guard remembers nothing.
  WindowSpec second = model_hub_window_spec("http://127.0.0.1:4712/api/hub/providers");
  // The freshly built spec accepts 9124 at once, although the first spec refused 9124 after 9123
  // had taken the dashboard.
  EXPECT_TRUE(go(second, "http://127.0.0.1:9124/dashboard"));
  // New windows are refused without acting.
  first.on_new_window(hub, NavigationRequest{"http://127.0.0.1:4712/api/hub/providers", true, false});
  // The refused new-window request must not load anything in the window it came from.
  EXPECT_TRUE(hub.navigations.empty());
}

}  // namespace
}  // namespace tov
