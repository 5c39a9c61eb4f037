#include "platform/linux/linux_voice_services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/linux/x11_test_display.h"

namespace tov::platform {
namespace {

// The program's services on a display: every one is there but the panel and
// screens (the window shell adds those), and the paste keystrokes of the key
// poster are known to the key tap as this process's own.
TEST(LinuxVoiceServices, EveryServiceAndOneOwnKeyLedger) {
  TOV_NEED_OWN_DISPLAY(x);
  test::ScopedEnv display("DISPLAY", x->name());
  auto s = make_linux_voice_services();
  EXPECT_TRUE(s.audio_input && s.key_tap && s.key_poster && s.pasteboard && s.accessibility && s.permissions &&
              s.sounds && s.alerts && s.url_opener && s.settings_opener);
  EXPECT_FALSE(s.screens);
  EXPECT_FALSE(s.build_panel);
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

}  // namespace
}  // namespace tov::platform
