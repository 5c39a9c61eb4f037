#pragma once
// The desktop as Voice sees it: one object holding every service the live
// part and the session call. The app passes the Linux backends; tests pass
// the in-process fakes. A missing service counts as unavailable.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orbel/app_shell.h"
#include "platform/accessibility.h"
#include "platform/alerts.h"
#include "platform/audio_input.h"
#include "platform/indicator_panel.h"
#include "platform/key_poster.h"
#include "platform/key_tap.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/settings_opener.h"
#include "platform/sounds.h"
#include "platform/url_opener.h"

namespace tov::voice {

using PanelBuilder =
    std::function<std::expected<std::shared_ptr<platform::PanelWindow>, std::string>(const WindowSpec& spec)>;

struct VoiceServices {
  std::shared_ptr<platform::AudioInput> audio_input;
  std::shared_ptr<platform::KeyTap> key_tap;
  std::shared_ptr<platform::KeyPoster> key_poster;
  std::shared_ptr<platform::Pasteboard> pasteboard;
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::Permissions> permissions;
  std::shared_ptr<platform::Screens> screens;
  // Builds the indicator's floating window (hidden, never focused, clicks pass through).
  PanelBuilder build_panel;
  std::shared_ptr<platform::Sounds> sounds;
  std::shared_ptr<platform::Alerts> alerts;
  std::shared_ptr<platform::UrlOpener> url_opener;
  // The desktop's settings for what a permission stands for.
  std::shared_ptr<platform::SettingsOpener> settings_opener;
};

}  // namespace tov::voice
