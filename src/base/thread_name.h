#pragma once
// Names the calling thread for ps, top and debuggers. Linux keeps 15 bytes.
#include <pthread.h>

#include <string>
#include <string_view>

namespace tov {

inline void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tov
