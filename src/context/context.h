#pragma once
// The application context: everything about the application fixed at build
// time, from which the window shell is built.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "context/permissions.h"

namespace tov {

// The first-screen files the shell serves at its own origin, with the
// content-security-policy hashes of its two scripts; start-up hands them in.
struct EmbeddedPageAssets {
  std::map<std::string, std::string_view> files;  // "/index.html" -> bytes
  std::string still_opening_hash;                 // "'sha256-...'" of /still-opening.js
  std::string startup_trace_hash;                 // "'sha256-...'" of /startup-trace.js as stored
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  std::string text() const;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct DiskImageLayout {
  int window_width = 0, window_height = 0;
  int app_x = 0, app_y = 0;
  int applications_link_x = 0, applications_link_y = 0;
};

struct ShellConfig {
  std::string product_name;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> windows;  // built in code, none from configuration
  bool tray_icon = false;
  std::optional<std::string> csp, dev_csp;
  std::map<std::string, std::string> extra_headers;
  bool isolation_frame = false;
  bool freeze_prototype = false;
  std::vector<std::string> asset_protocol_paths;
  std::vector<std::string> bundle_icons;
  std::string minimum_system_version;
  DiskImageLayout dmg;
  std::string minimum_ios_version;
  std::map<std::string, Json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::string_view rgba;  // held in the program
};

struct Context {
  ShellConfig config;
  PackageInfo package;
  std::optional<std::string_view> app_icon_bytes;
  WindowIcon default_window_icon;
  CommandPermissionTable permissions;
  EmbeddedPageAssets assets;
};

std::expected<Context, std::string> generated_context(EmbeddedPageAssets assets);
std::expected<Context, std::string> build_generated_context(EmbeddedPageAssets assets);

}  // namespace tov
