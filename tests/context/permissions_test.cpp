/*
 * Checks the command permission table and admit_command, which returns nothing when a caller may
 * run a command and otherwise the refusal text. Each caller is given as a window label, a webview
 * label and a page URL. The own set names the schemes whose pages the cases admit for
 * tovalmere_startup_event.
 */
#include "context/permissions.h"

#include <gtest/gtest.h>

namespace tov {

TEST(Permissions, TableShape) {
  auto t = build_command_permission_table().value();
  EXPECT_EQ(t.allowed.size(), 97u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.governs_app_commands);
  EXPECT_EQ(shell_command_names().size(), 92u);
  for (auto& [name, grants] : t.allowed) {
    bool indicator = name == "plugin:event|listen" || name == "plugin:event|unlisten";
    // Each command has 17 grants: the first has no remote source, and the next 16 carry the
    // payload origins 4712 through 4727 in order. plugin:event|listen and unlisten have 34, twice
    // that.
    EXPECT_EQ(grants.size(), indicator ? 34u : 17u) << name;
    EXPECT_FALSE(grants[0].remote.has_value());
    EXPECT_EQ(grants[1].remote->source, "http://127.0.0.1:4712");
    EXPECT_EQ(grants[16].remote->source, "http://127.0.0.1:4727");
  }
  // allowed iterates in name order, so 'plugin:' entries come first and 'tovalmere_window' last.
  EXPECT_EQ(t.allowed.begin()->first.rfind("plugin:", 0), 0u);
  EXPECT_EQ(t.allowed.rbegin()->first, "tovalmere_window");
}

TEST(Permissions, Admission) {
  auto t = build_command_permission_table().value();
  const std::set<std::string> own = {"orbel", "tovalmere-voice"};
  // Only the URL's origin counts, not its path, query or fragment; ports outside 4712 to 4727,
  // https and localhost are refused. The indicator window may only listen and unlisten, and
  // model-hub is refused both commands it tries. Names match exactly, so a capital letter or a
  // trailing space is refused, and some window and webview commands are refused to every caller.
  struct Case { const char* window; const char* url; const char* command; bool admitted; } cases[] = {
      {"main", "http://127.0.0.1:4712/settings?tab=voice#top", "tovalmere_voice", true},
      {"main", "http://127.0.0.1:4727/", "plugin:app|version", true},
      {"main", "http://127.0.0.1:4728/", "tovalmere_voice", false},
      {"main", "http://127.0.0.1:4711/", "tovalmere_voice", false},
      {"main", "https://127.0.0.1:4712/", "tovalmere_voice", false},
      {"main", "http://localhost:4712/", "tovalmere_voice", false},
      {"main", "orbel://localhost/index.html", "tovalmere_startup_event", true},
      {"main", "tovalmere-voice://localhost/token", "tovalmere_startup_event", true},
      {"tovalmere-voice-indicator", "http://127.0.0.1:4712/voice-indicator", "plugin:event|listen", true},
      {"tovalmere-voice-indicator", "http://127.0.0.1:4712/voice-indicator", "plugin:event|unlisten", true},
      {"tovalmere-voice-indicator", "http://127.0.0.1:4712/voice-indicator", "plugin:event|emit", false},
      {"tovalmere-voice-indicator", "http://127.0.0.1:4712/voice-indicator", "tovalmere_voice", false},
      {"tovalmere-voice-indicator", "http://127.0.0.1:4712/voice-indicator", "plugin:window|title", false},
      {"model-hub", "http://127.0.0.1:4712/api/hub/providers", "tovalmere_voice", false},
      {"model-hub", "http://127.0.0.1:4712/api/hub/providers", "plugin:event|listen", false},
      {"main", "http://127.0.0.1:4712/", "plugin:window|set_title", false},
      {"main", "http://127.0.0.1:4712/", "plugin:window|destroy", false},
      {"main", "http://127.0.0.1:4712/", "plugin:webview|create_webview_window", false},
      {"main", "http://127.0.0.1:4712/", "Tovalmere_voice", false},
      {"main", "http://127.0.0.1:4712/", "tovalmere_voice ", false},
      {"main", "https://example.com/", "tovalmere_window", false},
  };
  for (auto& c : cases) {
    // The same label is passed as both window and webview.
    auto r = admit_command(t, c.command, CommandCaller{c.window, c.window, c.url}, own);
    if (c.admitted) {
      EXPECT_FALSE(r.has_value()) << c.window << " " << c.url << " " << c.command;
    } else {
      // The refusal text names the command exactly as asked, and value_or('') turns an unexpected
      // admission into a mismatch.
      EXPECT_EQ(r.value_or(""), std::string("Command ") + c.command + " not allowed by ACL")
          << c.window << " " << c.url;
    }
  }
}

}  // namespace tov
