#include "base/thread_name.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace tov {
namespace {

std::string own_thread_name() {
  char name[16] = {};
  (void)pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(StartDetachedThread, RunsTheBodyOnAThreadWithTheNameCutTo15Bytes) {
  for (std::string name : {"tov-prune", "tov-a-name-longer-than-15"}) {
    // Shared: the detached thread may still be inside set_value when get returns.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto named = seen->get_future();
    auto started = start_detached_thread(name, [seen] { seen->set_value(own_thread_name()); });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(named.get(), name.substr(0, 15));
  }
}

}  // namespace
}  // namespace tov
