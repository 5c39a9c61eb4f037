// The session each test runs in: a bus of its own on which nothing starts,
// and accessibility buses that no two tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/private_accessibility.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

test::RunResult ask_for_accessibility_bus() {
  test::RunOptions o;
  o.timeout = 10s;
  return test::run_program({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                            "--method", "org.a11y.Bus.GetAddress"},
                           o);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(TestSession, ItsBusAnswersAtOnceAndStartsNothing) {
  std::string bus = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(bus.rfind("unix:path=" + (std::filesystem::temp_directory_path() / "tovalmere-test-").string(), 0), 0u)
      << "the session bus is not this test's own: " << bus;
  EXPECT_EQ(env_or_empty("NO_AT_BRIDGE"), "1");
  EXPECT_EQ(std::getenv("AT_SPI_BUS_ADDRESS"), nullptr);
  EXPECT_NE(env_or_empty("XDG_RUNTIME_DIR").find(env_or_empty("TOVALMERE_TEST_SESSION")), std::string::npos);
  // An accessibility bus launcher would be started by a bus that can start
  // services; ours says at once that there is none.
  auto asked = ask_for_accessibility_bus();
  EXPECT_FALSE(asked.timed_out);
  EXPECT_NE(asked.exit_code, 0);
  EXPECT_NE(asked.err.find("ServiceUnknown"), std::string::npos) << asked.err;
}

TEST(TestSession, TwoAccessibilityBusesAtOnceShareNothingAndLeaveNothing) {
  std::string first_address, second_address;
  {
    test::PrivateAccessibilityBus first;
    ASSERT_TRUE(first.ok());
    auto a = ask_for_accessibility_bus();
    ASSERT_EQ(a.exit_code, 0) << a.err;
    first_address = a.out;
    {
      test::PrivateAccessibilityBus second;
      ASSERT_TRUE(second.ok());
      auto b = ask_for_accessibility_bus();
      ASSERT_EQ(b.exit_code, 0) << b.err;
      second_address = b.out;
    }
    // The first is still there for its own test once the second has gone.
    auto again = ask_for_accessibility_bus();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, first_address);
  }
  auto path_of = [](const std::string& reply) {
    auto at = reply.find("unix:path=");
    auto end = reply.find_first_of(",'", at);
    return at == std::string::npos ? std::string() : reply.substr(at + 10, end - at - 10);
  };
  std::string first_path = path_of(first_address), second_path = path_of(second_address);
  ASSERT_FALSE(first_path.empty()) << first_address;
  ASSERT_FALSE(second_path.empty()) << second_address;
  EXPECT_NE(first_path, second_path);
  // Neither accessibility bus outlives its owner.
  auto running = [](const std::string& path) {
    return test::run_program({"pgrep", "-f", "--", "unix:path=" + path}).exit_code == 0;
  };
  EXPECT_TRUE(test::wait_until([&] { return !running(first_path) && !running(second_path); }, 10s));
}

}  // namespace
}  // namespace tov
