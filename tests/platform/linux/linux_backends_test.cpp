#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/linux/x11_test_display.h"
#include "support/private_pulse.h"
#include "voice/runtime/runtime_fixture.h"

namespace tov::platform {
namespace {

// The backends on a display: every one is there, and the paste keystrokes of
// the key poster are known to the key tap as this process's own.
TEST(LinuxBackends, EveryServiceAndOneOwnKeyLedger) {
  TOV_NEED_OWN_DISPLAY(x);
  test::ScopedEnv display("DISPLAY", x->name());
  auto s = make_linux_backends();
  EXPECT_TRUE(s.audio_input && s.key_tap && s.key_poster && s.pasteboard && s.accessibility && s.permissions &&
              s.sounds && s.alerts && s.url_opener && s.settings_opener);
  EXPECT_TRUE(s.permissions->listen_event_access());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<KeyTapEvent> events;
  auto tap = s.key_tap->create("tov-test-keys", [&](const KeyTapEvent& e) {
    std::lock_guard l(mu);
    events.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(tap) << tap.error().message;
  ASSERT_TRUE(s.key_poster->post_paste_key(true));
  ASSERT_TRUE(s.key_poster->post_paste_key(false));
  std::unique_lock l(mu);
  // The bound only keeps a broken tap from hanging the test.
  cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() >= 4; });
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_TRUE(e.own_event);
}

// The availability request over these backends answers what this session
// really offers: a sound server with a source, a display with XInput2, and
// no accessibility bus.
class LinuxAvailabilityTest : public voice::test::RuntimeFixture {};

TEST_F(LinuxAvailabilityTest, ReportsTheSessionsRealStates) {
  TOV_NEED_OWN_DISPLAY(x);
  test::ScopedEnv display("DISPLAY", x->name());
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovalmere-test-bus");
  test::ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  test::PrivatePulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  auto o = options(true);
  auto backends = make_linux_backends();
  o.services.permissions = backends.permissions;
  start(std::move(o));
  write_ready(4712);
  Json a = ask_value("tovalmere.voice.availability");
  EXPECT_EQ(*json_dump(a["permissions"]),
            R"({"accessibility":"denied","inputMonitoring":"granted","microphone":"granted"})");
  // The microphone goes with its source.
  ASSERT_TRUE(pulse.unplug_source());
  a = ask_value("tovalmere.voice.availability");
  EXPECT_EQ(a["permissions"]["microphone"], "denied");
  EXPECT_EQ(a["permission"], "denied");
  // The services' X connections end before their display does.
  voice::stop_voice_for_exit();
  backends = {};
}

}  // namespace
}  // namespace tov::platform
