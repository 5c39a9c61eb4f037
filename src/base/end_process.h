#pragma once
// The one way this program ends itself once start-up has begun: WebKit's
// threads may be running, and static destructors must not race them.
#include <unistd.h>

#include <cstdio>

namespace tov {

[[noreturn]] inline void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tov
