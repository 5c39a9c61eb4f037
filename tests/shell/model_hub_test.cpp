/*
 * Checks that a calling page's origin yields the provider-accounts addresses, and that the
 * navigation guard carries state between calls so it admits only provider pages and one dashboard
 * at a time.
 */
#include "shell/model_hub.h"

#include <gtest/gtest.h>

namespace tov {

TEST(ModelHub, TargetUrls) {
  // Only the scheme, host and port of this page carry over into the target; the path, query and
  // fragment are dropped.
  const std::string page = "http://127.0.0.1:4714/notes/x?y=1#z";
  EXPECT_EQ(model_hub_target_url(page, std::nullopt).value(), "http://127.0.0.1:4714/api/hub/providers");
  EXPECT_EQ(model_hub_target_url(page, "example-2.x_y").value(), "http://127.0.0.1:4714/api/hub/provider/example-2.x_y");
  // A leading dash, a space, a slash, a question mark or an empty name each gets the same refusal.
  for (const char* bad : {"-lead", "a b", "a/b", "", "a?b"})
    EXPECT_EQ(model_hub_target_url(page, std::string(bad)).error(), "That provider could not be opened.") << bad;
  EXPECT_EQ(model_hub_target_url("orbel://localhost/index.html", std::nullopt).error(),
            "This page cannot open provider accounts.");
  EXPECT_EQ(model_hub_target_url("http://127.0.0.1:4728/", std::nullopt).error(),
            "This page cannot open provider accounts.");
}

TEST(ModelHub, GuardKeepsToProviderPagesAndOneDashboard) {
  ModelHubGuardState s;
  // All steps share s, so their order matters: after 9123 takes the dashboard, 9124 is refused,
  // yet it is accepted once a provider page has loaded in between.
  struct Step { const char* url; bool allowed; } steps[] = {
      {"http://127.0.0.1:4712/api/hub/providers", true},
      {"http://127.0.0.1:9123/dashboard", true},
      {"http://127.0.0.1:9124/dashboard/x", false},
      {"http://127.0.0.1:9123/dashboard/deeper", true},
      {"http://127.0.0.1:4712/api/hub/provider/acme", true},
      {"http://127.0.0.1:9124/dashboard", true},
      {"http://localhost:9123/dashboard", false},
      {"https://127.0.0.1:9124/dashboard", false},
      {"http://127.0.0.1:9124/dashboards", false},
      {"http://127.0.0.1:4712/api/hub/other", false},
      {"http://127.0.0.1:4712/api/hub/provider/", false},
      {"http://127.0.0.1:4729/api/hub/providers", false},
      {"https://example.com/", false},
  };
  for (auto& st : steps) EXPECT_EQ(guard_model_hub_navigation(st.url, s), st.allowed) << st.url;
}

}  // namespace tov
