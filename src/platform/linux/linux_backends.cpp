/*
 * Builds every Linux backend once and gathers them into one struct that the program hands on. The
 * key tap and the key poster receive the same own-key ledger, timed in monotonic milliseconds.
 */
#include "platform/linux/linux_backends.h"

#include "base/clock.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/desktop_permissions.h"
#include "platform/linux/desktop_settings_opener.h"
#include "platform/linux/gtk_alerts.h"
#include "platform/linux/own_key_ledger.h"
#include "platform/linux/pulse_audio_input.h"
#include "platform/linux/pulse_sounds.h"
#include "platform/linux/system_opener.h"
#include "platform/linux/x11_pasteboard.h"
#include "platform/linux/xinput_key_tap.h"
#include "platform/linux/xtest_key_poster.h"

namespace tov::platform {

LinuxBackends make_linux_backends() {
  LinuxBackends s;
  // There is one ledger for both: the poster notes its keys in it and the tap consumes those
  // notes. With separate ledgers, the tap would never recognise the poster's keystrokes.
  auto ledger = std::make_shared<OwnKeyLedger>([] { return monotonic_ms(); });
  s.audio_input = make_pulse_audio_input();
  s.key_tap = make_xinput_key_tap({.ledger = ledger});
  s.key_poster = make_xtest_key_poster({.ledger = ledger});
  // Without a pasteboard, the field stays null.
  if (auto pasteboard = make_x11_pasteboard()) s.pasteboard = std::move(*pasteboard);
  s.accessibility = make_atspi_accessibility();
  s.permissions = make_desktop_permissions();
  s.sounds = make_pulse_sounds();
  s.alerts = make_gtk_alerts();
  s.url_opener = make_system_url_opener();
  s.settings_opener = make_desktop_settings_opener();
  return s;
}

}  // namespace tov::platform
