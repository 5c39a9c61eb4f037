/*
 * Runs a task inline on the main thread, otherwise posts it.
 */
#include "shell/app_shell.h"

namespace tov {

bool MainThread::run(std::function<void()> task) {
  if (is_current()) {
    task();
    return true;
  }
  return post(std::move(task));
}

}  // namespace tov
