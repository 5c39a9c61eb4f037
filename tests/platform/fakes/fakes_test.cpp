/*
 * Checks that the accessibility, alerts, sounds, permissions and URL opener fakes answer as
 * scripted and record what they were asked. The scripting goes through public fields and helpers,
 * and the records are kept as call counts, event lists and stored callbacks. Alerts and microphone
 * requests stay pending until the test answers them, and each answer is delivered once. Failures
 * can be scripted per attribute, per pid or for the whole opener.
 */
#include <gtest/gtest.h>

#include "platform/fakes/fake_accessibility.h"
#include "platform/fakes/fake_alerts.h"
#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_sounds.h"
#include "platform/fakes/fake_url_opener.h"

namespace tov::platform {
namespace {

TEST(PlatformFakes, AccessibilityAnswersWhatTheTestScripted) {
  FakeAccessibility ax;
  ax.frontmost = 42;
  // Registers a focused field for pid 42 with a selected range of {3, 2}, reachable through the
  // application's focused element.
  auto field = ax.focus_text_field(42, {3, 2});
  // A scripted failure for one attribute; attributes that are neither scripted nor set fail with
  // NoValue, as AXTitle shows below.
  field->fail(kAxSubrole, AxStatus::AttributeUnsupported);
  auto app = ax.create_application(42);
  ASSERT_NE(app, nullptr);
  auto focused = app->copy_attribute(kAxFocusedUIElement);
  ASSERT_TRUE(focused);
  EXPECT_TRUE(std::get<AxElementRef>(*focused)->same_as(*field));
  EXPECT_EQ(std::get<AxTextRange>(*field->copy_attribute(kAxSelectedTextRange)), (AxTextRange{3, 2}));
  EXPECT_EQ(field->copy_attribute(kAxSubrole).error().status, AxStatus::AttributeUnsupported);
  EXPECT_EQ(field->copy_attribute("AXTitle").error().status, AxStatus::NoValue);
  // Only one read of the range was made, so the per-attribute counter is 1.
  EXPECT_EQ(field->reads(kAxSelectedTextRange), 1);
  ax.refuse_application(7);
  EXPECT_EQ(ax.create_application(7), nullptr);
}

TEST(PlatformFakes, AlertsSoundsPermissionsAndOpenerRecordWhatHappened) {
  FakeAlerts alerts;
  std::vector<int> answers;
  ASSERT_TRUE(alerts.begin_sheet({"t", "b", {"Open Settings", "Not now"}}, [&](int r) { answers.push_back(r); }));
  EXPECT_FALSE(alerts.begin_sheet({"second", "", {}}, [](int) {}));  // one at a time
  // Pressing index 1 maps to the first-button response plus one; a second answer fails because no
  // sheet is left open.
  EXPECT_TRUE(alerts.answer(1));
  EXPECT_FALSE(alerts.answer(0));
  EXPECT_EQ(answers, std::vector<int>{kAlertFirstButtonResponse + 1});

  FakeSounds sounds;
  // Lookup is case-sensitive: only "Glass" exists.
  EXPECT_EQ(sounds.sound_named("glass"), nullptr);
  auto glass = sounds.sound_named("Glass");
  glass->set_volume(0.65f);
  glass->stop();
  EXPECT_TRUE(glass->play());
  // Each event records the volume in effect at that moment, so the stop before play still shows
  // 0.65.
  EXPECT_EQ(sounds.events, (std::vector<FakeSounds::Event>{{FakeSounds::Event::Stop, "Glass", 0.65f},
                                                           {FakeSounds::Event::Play, "Glass", 0.65f}}));

  FakePermissions permissions;
  // With Undetermined the request stays pending until answered, and answering false also fixes the
  // status at Denied.
  permissions.microphone = MicrophoneAccess::Undetermined;
  std::optional<bool> granted;
  permissions.request_microphone_access([&](bool g) { granted = g; });
  EXPECT_TRUE(permissions.microphone_request_pending());
  EXPECT_TRUE(permissions.answer_microphone(false));
  EXPECT_EQ(granted, false);
  EXPECT_EQ(permissions.microphone_access(), MicrophoneAccess::Denied);

  FakeUrlOpener opener;
  opener.succeed = false;
  // The URL is recorded even though opening it is scripted to fail.
  EXPECT_FALSE(opener.open_url("x-settings:privacy"));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"x-settings:privacy"});
}

}  // namespace
}  // namespace tov::platform
