#include "shell/app_updates.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "base/channel.h"

namespace tov {

TEST(UpdateCommand, RefusesEveryActionAfterTheArgumentChecks) {
  UpdateState state;
  for (const char* action : {"check", "download", "install", ""})
    EXPECT_EQ(update_command_refusal({true, &state, Json{{"action", action}}}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({true, &state, Json::object()}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({true, &state, Json{{"action", 3}}}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({true, nullptr, Json{{"action", "check"}}}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({false, &state, Json{{"action", "check"}}}), kNoUpdatesMessage);
  EXPECT_EQ(std::string(kNoUpdatesMessage).size(), 48u);
}

TEST(UpdateCommand, OverlappingCallsAreAllAnsweredOffTheCallingThread) {
  UpdateState state;
  auto [tx, rx] = unbounded_channel<std::pair<std::string, std::thread::id>>();
  for (int i = 0; i < 8; ++i)
    run_update_command({true, &state, Json{{"action", "check"}}},
                       [tx = tx](std::string r) mutable { tx.send({r, std::this_thread::get_id()}); });
  tx.reset();
  for (int i = 0; i < 8; ++i) {
    auto got = rx.recv_timeout(std::chrono::seconds(10)).value();
    EXPECT_EQ(got.first, kNoUpdatesMessage);
    EXPECT_NE(got.second, std::this_thread::get_id());
  }
}

}  // namespace tov
