/*
 * Tests the update command: update_command_refusal answers with kNoUpdatesMessage only once its
 * arguments pass their checks, and run_update_command delivers its answer to a callback off the
 * calling thread. The answers are gathered on an unbounded channel; each callback holds its own
 * copy of the sender, so after tx.reset() the channel stays open only while those copies exist.
 */
#include "shell/app_updates.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <ostream>
#include <set>
#include <thread>

#include "base/channel.h"

namespace tov {

TEST(UpdateCommand, RefusesEveryActionAfterTheArgumentChecks) {
  UpdateState state;
  // Any string action, the empty one included, gets the same refusal once the checks have passed.
  for (const char* action : {"check", "download", "install", ""})
    EXPECT_EQ(update_command_refusal({true, &state, Json{{"action", action}}}), kNoUpdatesMessage);
  // A missing action, a numeric action, a null state or a false first field each fail a check
  // first and get a different message.
  EXPECT_NE(update_command_refusal({true, &state, Json::object()}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({true, &state, Json{{"action", 3}}}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({true, nullptr, Json{{"action", "check"}}}), kNoUpdatesMessage);
  EXPECT_NE(update_command_refusal({false, &state, Json{{"action", "check"}}}), kNoUpdatesMessage);
  EXPECT_EQ(std::string(kNoUpdatesMessage).size(), 48u);
}

TEST(UpdateCommand, OverlappingCallsAreAllAnsweredOffTheCallingThread) {
  UpdateState state;
  // Each answer carries the thread that gave it, so the test can tell whether the callback ran on
  // this thread.
  auto [tx, rx] = unbounded_channel<std::pair<std::string, std::thread::id>>();
  for (int i = 0; i < 8; ++i)
    run_update_command({true, &state, Json{{"action", "check"}}},
                       [tx = tx](std::string r) mutable { tx.send({r, std::this_thread::get_id()}); });
  tx.reset();
  for (int i = 0; i < 8; ++i) {
    // value() throws when nothing arrives within ten seconds, which fails the test instead of
    // hanging it.
    auto got = rx.recv_timeout(std::chrono::seconds(10)).value();
    EXPECT_EQ(got.first, kNoUpdatesMessage);
    EXPECT_NE(got.second, std::this_thread::get_id());
  }
}

TEST(UpdateCommand, OneNamedWorkerAnswersAFlood) {
  UpdateState state;
  struct Answer {
    std::thread::id thread;
    std::string name;
  };
  auto [tx, rx] = unbounded_channel<Answer>();
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i)
    run_update_command({true, &state, Json{{"action", "check"}}}, [tx = tx](std::string) mutable {
      // Sixteen bytes hold a Linux thread name of up to 15 characters and its terminator.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      tx.send({std::this_thread::get_id(), name});
    });
  tx.reset();
  std::set<std::thread::id> workers;
  for (int i = 0; i < kCalls; ++i) {
    auto got = rx.recv_timeout(std::chrono::seconds(10)).value();
    // A full queue answers on the caller's thread instead of starting another.
    if (got.thread == std::this_thread::get_id()) continue;
    workers.insert(got.thread);
    EXPECT_EQ(got.name, "tov-updates");
  }
  // Every answer not given on the calling thread came from one single thread named tov-updates.
  EXPECT_EQ(workers.size(), 1u);
}

}  // namespace tov
