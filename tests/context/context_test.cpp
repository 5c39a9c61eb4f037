/*
 * Checks the application context that generated_context builds from the embedded page assets. It
 * covers package identity and the parsed version, window and security settings, the single updater
 * plugin entry and the default icon. It also checks the hashes of the embedded scripts, which must
 * agree with csp_script_hash.
 */
#include "context/context.h"
#include "shell/page_assets.h"

#include <gtest/gtest.h>

namespace tov {

TEST(Context, IdentityVersionAndUpdaterSettings) {
  auto c = generated_context(EmbeddedPageAssets{}).value();
  EXPECT_EQ(c.package.name, "Tovalmere");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 2u);
  EXPECT_EQ(c.package.version.patch, 5u);
  EXPECT_EQ(c.package.version.text(), "0.2.5");
  EXPECT_TRUE(c.package.version.pre_release.empty() && c.package.version.build.empty());
  EXPECT_EQ(c.package.description.size(), 70u);
  EXPECT_EQ(c.package.package_name, "tovalmere-desktop-orbel");
  EXPECT_EQ(c.config.identifier, "dev.tovalmere.desktop.qmr");
  EXPECT_TRUE(c.config.windows.empty());
  EXPECT_FALSE(c.config.csp.has_value());
  EXPECT_TRUE(c.config.extra_headers.empty());
  ASSERT_EQ(c.config.plugins.size(), 1u);
  const Json& updater = c.config.plugins.at("updater");
  EXPECT_TRUE(updater.at("endpoints").is_array());
  EXPECT_TRUE(updater.at("endpoints").empty());
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(c.default_window_icon.width, 1024u);
  // 4,194,304 bytes is 1024 rows of 1024 pixels at four bytes each.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4'194'304u);
  EXPECT_FALSE(c.app_icon_bytes.has_value());
}

TEST(Context, SemverParsing) {
  // Pre-release and build parts survive parsing and text(). The bad list has a missing part, a
  // leading zero, letters, an empty pre-release, empty text and a fourth part.
  EXPECT_EQ(parse_semver("1.20.3-beta.1+build.5").value().text(), "1.20.3-beta.1+build.5");
  for (const char* bad : {"0.2", "01.2.3", "a.b.c", "1.2.3-", "", "1.2.3.4"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

TEST(Context, EmbeddedAssetsAndScriptHashes) {
  auto a = embedded_page_assets();
  for (const char* p : {"/index.html", "/still-opening.js", "/startup-trace.js", "/startup-colours.css"})
    EXPECT_TRUE(a.files.count(p)) << p;
  // 53 characters is the quote and 'sha256-' (8), 44 base64 characters for the 32-byte digest, and
  // the closing quote, as in the empty-script hash below.
  EXPECT_EQ(a.still_opening_hash.size(), 53u);
  EXPECT_EQ(a.startup_trace_hash.size(), 53u);
  EXPECT_EQ(a.still_opening_hash, csp_script_hash(a.files.at("/still-opening.js")));
  // The well-known hash source of an empty script.
  EXPECT_EQ(csp_script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace tov
