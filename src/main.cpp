#include "shell/desktop_shell.h"
#include "shell/launch_failure.h"
#include "shell/navigation_policy.h"
#include "orbel/orbel.h"
#include "platform/linux/system_opener.h"

int main(int argc, char** argv) {
  tov::set_launch_alert(tov::orbel::show_launch_alert_dialog);
  // Links the app does not show itself go to the desktop's default handler.
  tov::set_system_opener([](const std::string& url) { (void)tov::platform::launch_default_for_uri(url); });
  return tov::start_desktop_shell(argc, argv, tov::run_window_shell);
}
