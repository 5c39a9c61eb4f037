// Stands in for the window shell until it exists: start-up waits where the
// event loop would run, and SIGTERM or SIGINT take the exit path.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "desktop_shell.h"

namespace tov {

void run_window_shell(ShellStart start) {
  PayloadChildSlot slot;
  slot.child = start.setup.payload_child;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  run_exit_path(&slot);
  std::exit(0);
}

}  // namespace tov
