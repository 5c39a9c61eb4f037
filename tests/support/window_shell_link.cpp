// Tests that reach start-up code need the window shell it calls, which lives in
// a library linked before the core: naming it here pulls it in.
#include "desktop_shell.h"

[[gnu::used]] static void (*const keep_window_shell)(tov::ShellStart) = tov::run_window_shell;
