#pragma once
// This Linux session's backends of the platform services. The program hands
// them on; the indicator's panel and screens come from the window shell.
#include <memory>

#include "platform/accessibility.h"
#include "platform/alerts.h"
#include "platform/audio_input.h"
#include "platform/key_poster.h"
#include "platform/key_tap.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/settings_opener.h"
#include "platform/sounds.h"
#include "platform/url_opener.h"

namespace tov::platform {

struct LinuxBackends {
  std::shared_ptr<AudioInput> audio_input;
  std::shared_ptr<KeyTap> key_tap;
  std::shared_ptr<KeyPoster> key_poster;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<Sounds> sounds;
  std::shared_ptr<Alerts> alerts;
  std::shared_ptr<UrlOpener> url_opener;
  std::shared_ptr<SettingsOpener> settings_opener;
};

// The key poster and the key tap share one own-key ledger, so the tap
// ignores our paste keystrokes. A clipboard that cannot be served (no
// display) is left out and counts as unavailable.
LinuxBackends make_linux_backends();

}  // namespace tov::platform
