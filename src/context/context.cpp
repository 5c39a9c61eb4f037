/*
 * Builds the application context fixed at build time: product and bundle settings, the updater
 * plug-in's settings, the package version, the embedded window icon and the command permission
 * table. It then attaches the page assets that start-up hands in. parse_semver reads the version
 * the package info carries, and SemVer::text writes it back. A failure in the version or in the
 * permission table makes the whole context an error string.
 */
#include "context/context.h"

#include "base/embedded.h"
#include "base/text.h"

namespace tov {

// Appends "-pre_release" and "+build" only when they are non-empty, so parse_semver of the result
// gives back the same fields.
std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Build metadata is split off at the first '+' before the pre-release is split at the first '-',
// so a '-' inside the build stays there: "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1",
// then 1, 2 and 3.
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty()) return std::unexpected("empty build metadata in " + std::string(text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre_release.empty()) return std::unexpected("empty pre-release in " + std::string(text));
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::unexpected("unexpected end of version " + std::string(text));
    std::string_view num = rest.substr(0, dot);
    // Leading zeros such as "01" are refused, and at most 19 digits always fit in 64 bits, so
    // stoull cannot overflow here.
    if (num.empty() || !is_ascii_digits(num) || (num.size() > 1 && num[0] == '0') || num.size() > 19)
      return std::unexpected("invalid version number in " + std::string(text));
    *parts[i] = std::stoull(std::string(num));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::expected<Context, std::string> generated_context(EmbeddedPageAssets assets) {
  Context c;
  c.config.product_name = "Tovalmere";
  c.config.identifier = "dev.tovalmere.desktop.qmr";
  c.config.frontend_dist = "./frontend";
  c.config.bundle_icons = {"./assets/icon-macos@2x.png"};
  c.config.minimum_system_version = "10.13";
  // Fields in declaration order: a 660 × 400 window, the app at (180, 170) and the applications
  // link at (480, 170).
  c.config.dmg = DiskImageLayout{660, 400, 180, 170, 480, 170};
  c.config.minimum_ios_version = "14.0";

  OrderedJson updater = OrderedJson::object();
  updater["endpoints"] = OrderedJson::array();
  updater["pubkey"] = TOVALMERE_UPDATER_PUBKEY;
  // The text round trip turns the ordered object into the Json type the plug-in map holds; if the
  // text cannot be written, an empty object is parsed instead.
  c.config.plugins["updater"] = Json::parse(json_dump(updater).value_or("{}"), nullptr, false);

  auto version = parse_semver("0.2.5");
  if (!version) return std::unexpected(version.error());
  c.package = PackageInfo{"Tovalmere", *version, "",
                          "The second packaging of Tovalmere: the same payload in a Orbel window.",
                          "tovalmere-desktop-orbel"};

  c.default_window_icon = WindowIcon{
      1024, 1024,
      std::string_view(reinterpret_cast<const char*>(tovalmere_icon_rgba),
                       static_cast<size_t>(tovalmere_icon_rgba_end - tovalmere_icon_rgba))};

  auto table = build_command_permission_table();
  if (!table) return std::unexpected(table.error());
  c.permissions = std::move(*table);
  c.assets = std::move(assets);
  return c;
}

std::expected<Context, std::string> build_generated_context(EmbeddedPageAssets assets) {
  return generated_context(std::move(assets));
}

}  // namespace tov
