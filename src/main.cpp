#include "desktop_shell.h"
#include "launch_failure.h"
#include "orbel/orbel.h"

// Start-up (in the core library) calls the window shell, which lives in the
// shell library linked before it: naming it here pulls it into the program.
[[gnu::used]] static void (*const keep_window_shell)(tov::ShellStart) = tov::run_window_shell;

int main(int argc, char** argv) {
  tov::set_launch_alert(tov::orbel::show_launch_alert_dialog);
  return tov::start_desktop_shell(argc, argv);
}
