/*
 * Tests drive the permission guidance walk through fake permissions, alerts and a fake settings
 * opener, passing the guidance state and a time in milliseconds to free functions. Guidance moves
 * between Stopped, Waiting, AlertOpen, AlertFailed and Done. A kind that is still missing gets
 * 120000 ms of waiting before its alert, and polls step at most once a second. Denied kinds and
 * failed alerts are handled at the next poll. The tests also check each alert's wording, its
 * buttons, the settings pane for each kind, and a shared alert_open flag that lets only one
 * permission alert show at a time.
 */
#include "voice/runtime/permission_guidance.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/fakes/fake_alerts.h"
#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_settings_opener.h"
#include "voice/runtime/delivery_results.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/session.h"

namespace tov::voice {
namespace {

using platform::MicrophoneAccess;
using platform::SettingsPane;

// What each alert tells a person to do on this desktop.
constexpr std::string_view kMicrophoneBody =
    "No sound input was found. Connect a microphone or check the sound settings, then return here. Recording stays "
    "off until you start it.";
constexpr std::string_view kShortcutBody =
    "The shortcut needs an X11 display with the XInput 2 extension. Sign in to an X11 session, or turn on XWayland, "
    "then reopen the app.";
constexpr std::string_view kAccessibilityBody =
    "Turn on the desktop's accessibility bus (install at-spi2-core; on GNOME also run: gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true), then return here. Recording stays off until you start "
    "it.";
constexpr std::string_view kNoSettings = "This desktop has no settings program to open for this.";

class GuidanceTest : public ::testing::Test {
 protected:
  // The services hold the same shared fakes the tests mutate, so a status the test sets after
  // SetUp is what the guidance functions read.
  void SetUp() override {
    services.permissions = permissions;
    services.alerts = alerts;
    services.settings_opener = opener;
  }
  // A determined status settles the process's pending microphone request.
  void TearDown() override {
    // The pending microphone answer belongs to the process, not the fixture. The test below shows
    // it standing in for an Undetermined status, so without settling it here one test's answer
    // would reach the next.
    platform::FakePermissions settled;
    (void)microphone_authorization(settled);
  }
  // Collects each shown alert's message, the heading the tests compare against the expected alert
  // titles.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& a : alerts->shown) out.push_back(a.message);
    return out;
  }

  // Shared pointers let one fake sit in both the services and the test at once.
  std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
  std::shared_ptr<platform::FakeAlerts> alerts = std::make_shared<platform::FakeAlerts>();
  std::shared_ptr<platform::FakeSettingsOpener> opener = std::make_shared<platform::FakeSettingsOpener>();
  VoiceServices services;
  // Starts Stopped; every test passes it by reference together with the time of the call.
  PermissionGuidance g;
};

TEST_F(GuidanceTest, StatusOfEachKindWithoutPrompting) {
  permissions->microphone = MicrophoneAccess::Undetermined;
  permissions->listen = false;
  permissions->accessibility = true;
  // The three kinds map differently: microphone keeps its four-valued access, while input
  // monitoring and accessibility are plain flags that read as Granted or NotGranted.
  EXPECT_EQ(permission_status(services, PermissionKind::Microphone), PermissionStatus::Undetermined);
  EXPECT_EQ(permission_status(services, PermissionKind::InputMonitoring), PermissionStatus::NotGranted);
  EXPECT_EQ(permission_status(services, PermissionKind::Accessibility), PermissionStatus::Granted);
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_EQ(permission_status(services, PermissionKind::Microphone), PermissionStatus::Denied);
  // Reading a status must never prompt, so every request and prompt counter stays at zero.
  EXPECT_EQ(permissions->microphone_requests + permissions->listen_requests + permissions->accessibility_prompts, 0);
  // Without a permissions service nothing is granted.
  VoiceServices none;
  // An empty services object still answers: Undetermined for the microphone, NotGranted for the
  // flag kinds.
  EXPECT_EQ(permission_status(none, PermissionKind::Microphone), PermissionStatus::Undetermined);
  EXPECT_EQ(permission_status(none, PermissionKind::Accessibility), PermissionStatus::NotGranted);
}

TEST_F(GuidanceTest, EverythingGrantedIsDoneAtOnceShowingNothing) {
  // With every kind granted, require_capture_permissions returns true and never starts guidance.
  EXPECT_TRUE(require_capture_permissions(g, services, 5));
  EXPECT_EQ(g.step, GuidanceStep::Stopped);  // nothing to guide: never started
  // An explicit start with no first kind walks all kinds and finds none missing, so it ends in
  // Done without an alert.
  start_permission_guidance(g, services, all_permission_kinds(), std::nullopt, 5);
  EXPECT_EQ(g.step, GuidanceStep::Done);
  EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(GuidanceTest, ADismissedShortcutRequestGetsItsAlertAfterTheWaitOnce) {
  permissions->listen = false;
  // Starting at 1000 makes the one listen request and sets the deadline to 1000 + 120000 = 121000.
  EXPECT_FALSE(require_capture_permissions(g, services, 1000));
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  EXPECT_EQ(g.current_kind, PermissionKind::InputMonitoring);
  EXPECT_EQ(permissions->listen_requests, 1);
  // A second call within the same second makes no step.
  EXPECT_FALSE(require_capture_permissions(g, services, 1500));
  // 1999 is less than a second after the start at 1000, so this poll is skipped and no request is
  // repeated.
  step_permission_guidance(g, services, 1999);
  EXPECT_EQ(permissions->listen_requests, 1);
  step_permission_guidance(g, services, 2000);
  step_permission_guidance(g, services, 120999);  // the wait ends at 121000
  EXPECT_TRUE(alerts->shown.empty());
  step_permission_guidance(g, services, 121500);  // within a second of the last poll
  EXPECT_TRUE(alerts->shown.empty());
  // 121999 is a full second after the poll at 120999 and past the 121000 deadline, so the alert
  // appears now.
  step_permission_guidance(g, services, 121999);
  EXPECT_EQ(g.step, GuidanceStep::AlertOpen);
  EXPECT_EQ(titles(), std::vector<std::string>{"Set up the dictation shortcut"});
  EXPECT_EQ(alerts->shown[0].informative, std::string(kShortcutBody));
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Open Settings", "Not now"}));
  step_permission_guidance(g, services, 123000);  // no answer yet
  EXPECT_EQ(g.step, GuidanceStep::AlertOpen);
  // Index 1 is the second button; the poll below reads the answer and stops guidance without
  // opening settings.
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
  EXPECT_EQ(titles(), std::vector<std::string>{"Connect a microphone for dictation"});
  EXPECT_EQ(alerts->shown[0].informative, std::string(kMicrophoneBody));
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
  // The answer is returned as JSON at once; accessibility that is not granted reads "unknown", and
  // the request also starts guidance with one prompt.
  auto answer = request_voice_permission(g, services, PermissionKind::Accessibility, 0);
  EXPECT_EQ(*json_dump(answer), R"({"permission":"unknown"})");
  EXPECT_EQ(permissions->accessibility_prompts, 1);
  // Deadline 0 + 120000 is reached, so this poll shows the accessibility alert.
  step_permission_guidance(g, services, 120000);
  ASSERT_EQ(titles(), std::vector<std::string>{"Allow dictation to insert text"});
  EXPECT_EQ(alerts->shown[0].informative, std::string(kAccessibilityBody));
  // Choosing the first button opens the settings pane as soon as the answer arrives, before any
  // poll.
  alerts->answer(0);  // "Open Settings"
  EXPECT_EQ(opener->opened, std::vector<SettingsPane>{SettingsPane::Accessibility});
  // After "Open Settings" guidance waits again, this time with a deadline of 121000 + 120000 =
  // 241000.
  step_permission_guidance(g, services, 121000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 240999);  // the second wait ends at 241000
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  // The second wait has passed and the alert was already shown once, so guidance stops instead of
  // alerting again.
  step_permission_guidance(g, services, 241999);
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(GuidanceTest, GrantedWhileWaitingWalksOnToTheNextKind) {
  permissions->listen = false;
  permissions->accessibility = false;
  // Microphone is granted by default in the fake, so the walk starts at the first missing kind.
  start_permission_guidance(g, services, all_permission_kinds(), std::nullopt, 0);
  EXPECT_EQ(g.current_kind, PermissionKind::InputMonitoring);
  permissions->listen = true;
  // The poll finds input monitoring granted, moves to accessibility and gives it a fresh wait:
  // 1000 + 120000 = 121000.
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  EXPECT_EQ(g.current_kind, PermissionKind::Accessibility);
  EXPECT_EQ(g.deadline, 121000u);
}

TEST_F(GuidanceTest, AnAlertThatCannotBeShownIsTriedEverySecond) {
  permissions->microphone = MicrophoneAccess::Denied;
  alerts->refuse = true;  // no visible window but the indicator
  // Denied needs no wait, so the alert is tried at once; when the fake refuses it, guidance stays
  // in AlertFailed.
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  EXPECT_EQ(g.step, GuidanceStep::AlertFailed);
  step_permission_guidance(g, services, 999);
  EXPECT_EQ(g.step, GuidanceStep::AlertFailed);
  alerts->refuse = false;
  // 1000 is one second after the failure at 0, so the alert is retried and now opens.
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::AlertOpen);
  // While it is open no second permission alert is shown, and nothing stops.
  PermissionGuidance other;
  // Sharing the flag's storage with g is what keeps a second guidance object from showing its
  // alert.
  other.alert_open = g.alert_open;
  EXPECT_FALSE(show_permission_alert(other, services, PermissionKind::Accessibility));
  alerts->answer(std::nullopt);  // closed without a button counts as "Not now"
  step_permission_guidance(g, services, 2000);
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  EXPECT_FALSE(*g.alert_open);
}

TEST_F(GuidanceTest, DeniedAgainAfterItsAlertStops) {
  // A microphone that is already Denied gets its alert at time 0 with no wait.
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  alerts->answer(0);
  step_permission_guidance(g, services, 1000);
  // The first button opened settings, so guidance waits with a deadline of 1000 + 120000 = 121000.
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 2000);  // still denied, alert already shown
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  step_permission_guidance(g, services, 121000);
  // Still denied at the deadline with its alert already shown, guidance stops.
  EXPECT_EQ(g.step, GuidanceStep::Stopped);
  // A new start shows the alert again.
  EXPECT_FALSE(require_capture_permissions(g, services, 122000));
  EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(GuidanceTest, APermissionRequestDuringGuidanceChangesNothingButAnswers) {
  permissions->listen = false;
  permissions->accessibility = false;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  // A copy of the walk's kinds taken while guidance runs, to show that later requests leave the
  // list unchanged.
  auto kinds = g.kinds;
  // Input monitoring is never "denied", accessibility is not added.
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::InputMonitoring, 10)),
            R"({"permission":"unknown"})");
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::Accessibility, 20)),
            R"({"permission":"unknown"})");
  EXPECT_EQ(g.kinds, kinds);
  // A request during guidance does not become the first kind to handle.
  EXPECT_FALSE(g.first_kind);
  // Guidance is already running, so asking for accessibility answers with its status and does not
  // prompt.
  EXPECT_EQ(permissions->accessibility_prompts, 0);
  permissions->microphone = MicrophoneAccess::Denied;
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::Microphone, 30)),
            R"({"permission":"denied"})");
  // The same request reports the microphone's current status: Denied maps to "denied" and Granted
  // to "granted".
  permissions->microphone = MicrophoneAccess::Granted;
  EXPECT_EQ(*json_dump(request_voice_permission(g, services, PermissionKind::Microphone, 40)),
            R"({"permission":"granted"})");
}

TEST_F(GuidanceTest, TheRequestedKindGoesFirst) {
  permissions->microphone = MicrophoneAccess::Undetermined;
  permissions->accessibility = false;
  (void)request_voice_permission(g, services, PermissionKind::Accessibility, 0);
  // When guidance starts from a request, the requested kind goes first even though the microphone,
  // earlier in the order, is also missing.
  EXPECT_EQ(g.current_kind, PermissionKind::Accessibility);
  // The walk began at accessibility, so the undetermined microphone has not been asked yet.
  EXPECT_EQ(permissions->microphone_requests, 0);
  EXPECT_FALSE(g.first_kind);  // used once
}

// Every alert says what to do on this desktop, and offers "Open Settings"
// only where there are settings to open; without them it says so, and its
// one button leaves guidance watching as "Open Settings" would.
TEST_F(GuidanceTest, EachAlertSaysWhatToDoAndWhetherSettingsCanBeOpened) {
  // One row for each kind: the alert title and body that kind must show.
  struct Case {
    PermissionKind kind;
    std::string title;
    std::string_view body;
  };
  const Case cases[] = {
      {PermissionKind::Microphone, "Connect a microphone for dictation", kMicrophoneBody},
      {PermissionKind::InputMonitoring, "Set up the dictation shortcut", kShortcutBody},
      {PermissionKind::Accessibility, "Allow dictation to insert text", kAccessibilityBody},
  };
  for (const auto& c : cases) {
    for (bool available : {true, false}) {
      SCOPED_TRACE(c.title + (available ? " with settings" : " without settings"));
      PermissionGuidance guidance;
      // Starting from AlertFailed makes the single poll at 0 show the alert right away, with no
      // wait.
      guidance.step = GuidanceStep::AlertFailed;
      guidance.current_kind = c.kind;
      opener->available = available;
      opener->opened.clear();
      alerts->shown.clear();
      step_permission_guidance(guidance, services, 0);
      ASSERT_EQ(guidance.step, GuidanceStep::AlertOpen);
      ASSERT_EQ(alerts->shown.size(), 1u);
      const auto& shown = alerts->shown[0];
      EXPECT_EQ(shown.message, c.title);
      // Without settings the body gets a space and the no-settings sentence appended.
      EXPECT_EQ(shown.informative, available ? std::string(c.body) : std::string(c.body) + " " + std::string(kNoSettings));
      const std::vector<std::string> buttons =
          available ? std::vector<std::string>{"Open Settings", "Not now"} : std::vector<std::string>{"OK"};
      EXPECT_EQ(shown.buttons, buttons);
      // The listed phrases must not appear in either the title or the body.
      for (const auto& text : {shown.message, shown.informative}) {
        for (const char* other : {"macOS", "System Settings", "Input Monitoring", "this app in"})
          EXPECT_EQ(text.find(other), std::string::npos) << other;
      }
      // Button 0 is "Open Settings" when settings are available and "OK" when they are not; either
      // way the answer closes the alert.
      ASSERT_TRUE(alerts->answer(0));
      EXPECT_EQ(opener->opened.size(), available ? 1u : 0u);
      EXPECT_FALSE(alerts->open());
      // Both answers lead to the same Waiting step, so a person who fixes things by hand is still
      // noticed.
      step_permission_guidance(guidance, services, 1000);
      EXPECT_EQ(guidance.step, GuidanceStep::Waiting);
    }
  }
  // No opener at all counts as no settings.
  services.settings_opener = nullptr;
  PermissionGuidance guidance;
  // A null opener is treated like an unavailable one and gives the single "OK" button.
  ASSERT_TRUE(show_permission_alert(guidance, services, PermissionKind::Microphone));
  EXPECT_EQ(alerts->shown.back().buttons, std::vector<std::string>{"OK"});
}

// Settings that were there but did not start: a second alert says so, and
// no other permission alert comes while it is up.
TEST_F(GuidanceTest, SettingsThatDoNotOpenAreSaidInAnAlert) {
  permissions->microphone = MicrophoneAccess::Denied;
  // The opener is available but fails, so the first alert still offers "Open Settings".
  opener->succeed = false;
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  ASSERT_EQ(g.step, GuidanceStep::AlertOpen);
  ASSERT_TRUE(alerts->answer(0));  // "Open Settings"
  // The failed open is still recorded with the microphone pane, and its failure immediately raises
  // a follow-up alert.
  EXPECT_EQ(opener->opened, std::vector<SettingsPane>{SettingsPane::Microphone});
  ASSERT_EQ(alerts->shown.size(), 2u);
  EXPECT_EQ(alerts->shown[1].message, "The settings could not be opened");
  // The follow-up keeps the kind's instructions as its body under a new title.
  EXPECT_EQ(alerts->shown[1].informative, std::string(kMicrophoneBody));
  EXPECT_EQ(alerts->shown[1].buttons, std::vector<std::string>{"OK"});
  step_permission_guidance(g, services, 1000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);  // it waits as after a successful open
  PermissionGuidance other;
  other.alert_open = g.alert_open;
  // The follow-up holds the shared flag, so another kind's alert is refused while it is up.
  EXPECT_FALSE(show_permission_alert(other, services, PermissionKind::Accessibility));
  ASSERT_TRUE(alerts->answer(0));
  EXPECT_FALSE(*g.alert_open);
  EXPECT_EQ(alerts->shown.size(), 2u);
  // Opened: nothing more is shown.
  opener->succeed = true;
  PermissionGuidance again;
  ASSERT_TRUE(show_permission_alert(again, services, PermissionKind::Microphone));
  ASSERT_TRUE(alerts->answer(0));
  EXPECT_EQ(alerts->shown.size(), 3u);
  EXPECT_FALSE(alerts->open());
}

// An alert left open does not keep the alert layer alive: the layer holds
// the alert's completion until it is answered, and that completion may
// itself show the alert that says the settings did not open.
TEST(GuidanceAlertLife, AnOpenAlertDoesNotKeepTheAlertLayerAlive) {
  auto alerts = std::make_shared<platform::FakeAlerts>();
  // A weak pointer observes the fake's lifetime without keeping it alive.
  std::weak_ptr<platform::FakeAlerts> layer = alerts;
  VoiceServices services;
  services.alerts = alerts;
  services.settings_opener = std::make_shared<platform::FakeSettingsOpener>();
  PermissionGuidance g;
  // The fake now holds the alert's completion until it is answered.
  ASSERT_TRUE(show_permission_alert(g, services, PermissionKind::Accessibility));
  ASSERT_TRUE(alerts->open());
  services.alerts.reset();
  alerts.reset();
  // If the held completion kept a strong reference to the alert layer, this pointer would still be
  // alive.
  EXPECT_TRUE(layer.expired());
}

// The notices that send a person to fix something name what to do here.
TEST(GuidanceNotices, TheNoticesSayWhatToDoOnThisDesktop) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Numeric notice codes 2 and 4 are looked up, and code 4 must read the same as kKeyboardLost.
  const Case cases[] = {
      {dictation_notice_text(2),
       "Set up what Voice is missing (a microphone, or an X11 display for the shortcut), then press your dictation "
       "shortcut again."},
      {dictation_notice_text(4),
       "The dictation shortcut stopped receiving keyboard events. Reopen the app, then press the shortcut again."},
      {kKeyboardLost,
       "The dictation shortcut stopped receiving keyboard events. Reopen the app, then press the shortcut again."},
      {kAccessibilityNotTyped,
       "The words were copied but not typed where the cursor is. Turn on the desktop's accessibility bus "
       "(at-spi2-core), then dictate again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    // As with the alerts, none of the listed phrases may appear in a notice.
    for (const char* other : {"macOS", "System Settings", "Input Monitoring", "this app in", "permissions in"})
      EXPECT_EQ(c.text.find(other), std::string_view::npos) << c.text;
  }
}

TEST_F(GuidanceTest, OpenSettingsPerKind) {
  struct Case {
    PermissionKind kind;
    SettingsPane pane;
  };
  // Each kind opens its own pane, recorded by the fake in call order.
  for (auto c : {Case{PermissionKind::Microphone, SettingsPane::Microphone},
                 Case{PermissionKind::InputMonitoring, SettingsPane::InputMonitoring},
                 Case{PermissionKind::Accessibility, SettingsPane::Accessibility}}) {
    opener->opened.clear();
    EXPECT_TRUE(open_permission_settings(services, c.kind));
    EXPECT_EQ(opener->opened, std::vector<SettingsPane>{c.pane});
  }
  // False is returned in three cases: an opener that fails, one that is unavailable, and no opener
  // at all.
  opener->succeed = false;
  EXPECT_FALSE(open_permission_settings(services, PermissionKind::Microphone));
  opener->succeed = true;
  opener->available = false;
  EXPECT_FALSE(open_permission_settings(services, PermissionKind::Microphone));
  services.settings_opener = nullptr;
  EXPECT_FALSE(open_permission_settings(services, PermissionKind::Microphone));
}

}  // namespace
}  // namespace tov::voice
