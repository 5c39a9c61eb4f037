#pragma once
// Names the calling thread for ps, top and debuggers. Linux keeps 15 bytes.
#include <pthread.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tov {

inline void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

// Runs `body` on a detached thread named `name`; the reason when no thread
// could be made.
inline std::expected<void, std::string> start_detached_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      name_this_thread(name);
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tov
