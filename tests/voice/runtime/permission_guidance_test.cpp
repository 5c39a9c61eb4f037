#include "voice/runtime/permission_guidance.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_alerts.h"
#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_settings_opener.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {
namespace {

using platform::MicrophoneAccess;
using platform::SettingsPane;

class GuidanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.permissions = permissions;
    services.alerts = alerts;
    services.settings_opener = opener;
  }
  // A determined status settles the process's pending microphone request.
  void TearDown() override {
    platform::FakePermissions settled;
    (void)microphone_authorization(settled);
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& a : alerts->shown) out.push_back(a.message);
    return out;
  }

  std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
  std::shared_ptr<platform::FakeAlerts> alerts = std::make_shared<platform::FakeAlerts>();
  std::shared_ptr<platform::FakeSettingsOpener> opener = std::make_shared<platform::FakeSettingsOpener>();
  VoiceServices services;
  PermissionGuidance g;
};

TEST_F(GuidanceTest, StatusOfEachKindWithoutPrompting) {
  permissions->microphone = MicrophoneAccess::Undetermined;
  permissions->listen = false;
  permissions->accessibility = true;
  EXPECT_EQ(permission_status(services, PermissionKind::Microphone), PermissionStatus::Undetermined);
  EXPECT_EQ(permission_status(services, PermissionKind::InputMonitoring), PermissionStatus::NotGranted);
  EXPECT_EQ(permission_status(services, PermissionKind::Accessibility), PermissionStatus::Granted);
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_EQ(permission_status(services, PermissionKind::Microphone), PermissionStatus::Denied);
  EXPECT_EQ(permissions->microphone_requests + permissions->listen_requests + permissions->accessibility_prompts, 0);
  // Without a permissions service nothing is granted.
  VoiceServices none;
  EXPECT_EQ(permission_status(none, PermissionKind::Microphone), PermissionStatus::Undetermined);
  EXPECT_EQ(permission_status(none, PermissionKind::Accessibility), PermissionStatus::NotGranted);
}

TEST_F(GuidanceTest, EverythingGrantedIsDoneAtOnceShowingNothing) {
  EXPECT_TRUE(require_capture_permissions(g, services, 5));
  EXPECT_EQ(g.step, GuidanceStep::Stopped);  // nothing to guide: never started
  start_permission_guidance(g, services, all_permission_kinds(), std::nullopt, 5);
  EXPECT_EQ(g.step, GuidanceStep::Done);
  EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(GuidanceTest, ADismissedShortcutRequestGetsItsAlertAfterTheWaitOnce) {
  permissions->listen = false;
  EXPECT_FALSE(require_capture_permissions(g, services, 1000));
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  EXPECT_EQ(g.current_kind, PermissionKind::InputMonitoring);
  EXPECT_EQ(permissions->listen_requests, 1);
  // A second call within the same second makes no step.
  EXPECT_FALSE(require_capture_permissions(g, services, 1500));
  step_permission_guidance(g, services, 1999);
  EXPECT_EQ(permissions->listen_requests, 1);
  step_permission_guidance(g, services, 2000);
  step_permission_guidance(g, services, 120999);  // the wait ends at 121000
  EXPECT_TRUE(alerts->shown.empty());
  step_permission_guidance(g, services, 121500);  // within a second of the last poll
  EXPECT_TRUE(alerts->shown.empty());
  step_permission_guidance(g, services, 121999);
  EXPECT_EQ(g.step, GuidanceStep::AlertOpen);
  EXPECT_EQ(titles(), std::vector<std::string>{"Allow the dictation shortcut"});
  EXPECT_EQ(alerts->shown[0].informative,
            "Turn on this app in Input Monitoring settings, then return here. If macOS asks you to reopen the app, do so.");
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Open Settings", "Not now"}));
  step_permission_guidance(g, services, 123000);  // no answer yet
  EXPECT_EQ(g.step, GuidanceStep::AlertOpen);
  alerts->answer(1);  // "Not now"
  step_permission_guidance(g, services, 124000);
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  EXPECT_TRUE(opener->opened.empty());
  // It stays stopped until something starts it again.
  step_permission_guidance(g, services, 500000);
  EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(GuidanceTest, ARefusedMicrophoneShowsItsAlertAtTheNextPoll) {
  permissions->microphone = MicrophoneAccess::Undetermined;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  EXPECT_EQ(permissions->microphone_requests, 1);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  // A request that is pending is not made again.
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(permissions->microphone_requests, 1);
  permissions->answer_microphone(false);
  step_permission_guidance(g, services, 2000);
  EXPECT_EQ(titles(), std::vector<std::string>{"Allow microphone access for dictation"});
  EXPECT_EQ(alerts->shown[0].informative,
            "Turn on this app in Microphone settings, then return here. Recording stays off until you start it.");
}

TEST_F(GuidanceTest, APendingAnswerStandsInWhileTheSystemSaysUndetermined) {
  permissions->microphone = MicrophoneAccess::Undetermined;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  // The answer arrives, but the system's own status has not caught up.
  permissions->answer_microphone(true);
  permissions->microphone = MicrophoneAccess::Undetermined;
  EXPECT_EQ(microphone_authorization(*permissions), MicrophoneAccess::Granted);
  EXPECT_EQ(permission_status(services, PermissionKind::Microphone), PermissionStatus::Granted);
  // Granted while waiting: the walk goes on at once, to input monitoring (granted): done.
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::Done);
  // The system's own answer wins once it has one.
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_EQ(microphone_authorization(*permissions), MicrophoneAccess::Denied);
}

TEST_F(GuidanceTest, OpenSettingsGivesAnotherWaitThenStops) {
  permissions->accessibility = false;
  auto answer = request_voice_permission(g, services, PermissionKind::Accessibility, 0);
  EXPECT_EQ(*json_dump(answer), R"({"permission":"unknown"})");
  EXPECT_EQ(permissions->accessibility_prompts, 1);
  step_permission_guidance(g, services, 120000);
  ASSERT_EQ(titles(), std::vector<std::string>{"Allow dictation to insert text"});
  EXPECT_EQ(alerts->shown[0].informative,
            "Turn on this app in Accessibility settings, then return here. Recording stays off until you start it.");
  alerts->answer(0);  // "Open Settings"
  EXPECT_EQ(opener->opened, std::vector<SettingsPane>{SettingsPane::Accessibility});
  step_permission_guidance(g, services, 121000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 240999);  // the second wait ends at 241000
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 241999);
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(GuidanceTest, GrantedWhileWaitingWalksOnToTheNextKind) {
  permissions->listen = false;
  permissions->accessibility = false;
  start_permission_guidance(g, services, all_permission_kinds(), std::nullopt, 0);
  EXPECT_EQ(g.current_kind, PermissionKind::InputMonitoring);
  permissions->listen = true;
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  EXPECT_EQ(g.current_kind, PermissionKind::Accessibility);
  EXPECT_EQ(g.deadline, 121000u);
}

TEST_F(GuidanceTest, AnAlertThatCannotBeShownIsTriedEverySecond) {
  permissions->microphone = MicrophoneAccess::Denied;
  alerts->refuse = true;  // no visible window but the indicator
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  EXPECT_EQ(g.step, GuidanceStep::AlertFailed);
  step_permission_guidance(g, services, 999);
  EXPECT_EQ(g.step, GuidanceStep::AlertFailed);
  alerts->refuse = false;
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::AlertOpen);
  // While it is open no second permission alert is shown, and nothing stops.
  PermissionGuidance other;
  other.alert_open = g.alert_open;
  EXPECT_FALSE(show_permission_alert(other, services, PermissionKind::Accessibility));
  alerts->answer(std::nullopt);  // closed without a button counts as "Not now"
  step_permission_guidance(g, services, 2000);
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  EXPECT_FALSE(*g.alert_open);
}

TEST_F(GuidanceTest, DeniedAgainAfterItsAlertStops) {
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  alerts->answer(0);
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 2000);  // still denied, alert already shown
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 121000);
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  // A new start shows the alert again.
  EXPECT_FALSE(require_capture_permissions(g, services, 122000));
  EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(GuidanceTest, APermissionRequestDuringGuidanceChangesNothingButAnswers) {
  permissions->listen = false;
  permissions->accessibility = false;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  auto kinds = g.kinds;
  // Input monitoring is never "denied", accessibility is not added.
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::InputMonitoring, 10)),
            R"({"permission":"unknown"})");
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::Accessibility, 20)),
            R"({"permission":"unknown"})");
  EXPECT_EQ(g.kinds, kinds);
  EXPECT_FALSE(g.first_kind);
  EXPECT_EQ(permissions->accessibility_prompts, 0);
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::Microphone, 30)),
            R"({"permission":"denied"})");
  permissions->microphone = MicrophoneAccess::Granted;
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::Microphone, 40)),
            R"({"permission":"granted"})");
}

TEST_F(GuidanceTest, TheRequestedKindGoesFirst) {
  permissions->microphone = MicrophoneAccess::Undetermined;
  permissions->accessibility = false;
  (void)request_voice_permission(g, services, PermissionKind::Accessibility, 0);
  EXPECT_EQ(g.current_kind, PermissionKind::Accessibility);
  EXPECT_EQ(permissions->microphone_requests, 0);
  EXPECT_FALSE(g.first_kind);  // used once
}

TEST_F(GuidanceTest, OpenSettingsPerKind) {
  struct Case {
    PermissionKind kind;
    SettingsPane pane;
  };
  for (auto c : {Case{PermissionKind::Microphone, SettingsPane::Microphone},
                 Case{PermissionKind::InputMonitoring, SettingsPane::InputMonitoring},
                 Case{PermissionKind::Accessibility, SettingsPane::Accessibility}}) {
    opener->opened.clear();
    EXPECT_TRUE(open_permission_settings(services, c.kind));
    EXPECT_EQ(opener->opened, std::vector<SettingsPane>{c.pane});
  }
  opener->succeed = false;
  EXPECT_FALSE(open_permission_settings(services, PermissionKind::Microphone));
  services.settings_opener = nullptr;
  EXPECT_FALSE(open_permission_settings(services, PermissionKind::Microphone));
}

}  // namespace
}  // namespace tov::voice
