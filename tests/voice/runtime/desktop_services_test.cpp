// The runtime's direct questions to the desktop, answered by the services.
#include <gtest/gtest.h>

#include "platform/fakes/fake_pasteboard.h"
#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_sounds.h"
#include "voice/runtime/runtime_fixture.h"
#include "voice/runtime/sounds.h"

namespace tov::voice::test {
namespace {

// Fixture that gives the runtime fake permission and sound services. The fakes are held by shared
// pointer, so a test can change their answers after `start` and the running runtime sees the
// change.
class DesktopServicesTest : public RuntimeFixture {
 protected:
  // Both fakes go into `services` before `services` is put into the options, so the runtime starts
  // with them in place.
  VoiceRuntimeOptions with_services() {
    services.permissions = permissions;
    services.sounds = sounds;
    auto o = options(true);
    o.services = services;
    return o;
  }
  std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
  std::shared_ptr<platform::FakeSounds> sounds = std::make_shared<platform::FakeSounds>();
  VoiceServices services;
};

// `listen` is reported as `inputMonitoring` and `accessibility` as `accessibility`. `Undetermined`
// microphone access reads as "unknown". `permission` repeats the microphone answer. For example,
// the third case (Undetermined, true, false) reads accessibility denied, inputMonitoring granted,
// microphone unknown, permission unknown.
TEST_F(DesktopServicesTest, AvailabilityReportsWhatTheServicesAnswer) {
  struct Case {
    platform::MicrophoneAccess microphone;
    bool listen, accessibility;
    const char* permissions;
    const char* permission;
  };
  start(with_services());
  write_ready(4712);
  for (const auto& c : {
           Case{platform::MicrophoneAccess::Granted, true, true,
                R"({"accessibility":"granted","inputMonitoring":"granted","microphone":"granted"})", "granted"},
           Case{platform::MicrophoneAccess::Denied, false, true,
                R"({"accessibility":"granted","inputMonitoring":"denied","microphone":"denied"})", "denied"},
           Case{platform::MicrophoneAccess::Undetermined, true, false,
                R"({"accessibility":"denied","inputMonitoring":"granted","microphone":"unknown"})", "unknown"},
       }) {
    // The same running runtime is asked again for each case, so every answer comes from the fakes
    // at the time of the question, not from a value kept at start.
    permissions->microphone = c.microphone;
    permissions->listen = c.listen;
    permissions->accessibility = c.accessibility;
    Json a = ask_value("tovalmere.voice.availability");
    EXPECT_EQ(*json_dump(a["permissions"]), c.permissions);
    EXPECT_EQ(a["permission"], c.permission);
  }
  // Reading availability asks the system for nothing.
  EXPECT_EQ(permissions->microphone_requests + permissions->listen_requests + permissions->accessibility_prompts, 0);
  permissions->microphone = platform::MicrophoneAccess::Granted;
  (void)ask_value("tovalmere.voice.availability");
}

// The lowercase choice "pop" is accepted and played as "Pop". The capitalised name is refused as
// not being a choice. A failed play and an unknown sound each give their own message.
TEST_F(DesktopServicesTest, SoundPreviewPlaysThroughTheSoundService) {
  start(with_services());
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "pop"}}), "null");
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "Pop"}}), "Choose a dictation sound.");
  sounds->play_fails = true;
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "glass"}}),
            "This sound could not be played. Check your audio output.");
  sounds->known.clear();
  EXPECT_EQ(ask("tovalmere.voice.sound.preview", Json{{"sound", "tink"}}), "This sound could not be opened.");
  // Only the first request appears as a Play event, with the name "Pop" at volume 0.65.
  EXPECT_EQ(sounds->plays(), (std::vector<platform::FakeSounds::Event>{{platform::FakeSounds::Event::Play, "Pop", 0.65f}}));
}

// With no services given, the runtime reports denied for accessibility and input monitoring, and
// unknown for the microphone.
TEST_F(DesktopServicesTest, WithoutServicesEverythingIsUnavailable) {
  start(options(true));
  write_ready(4712);
  Json a = ask_value("tovalmere.voice.availability");
  EXPECT_EQ(*json_dump(a["permissions"]), R"({"accessibility":"denied","inputMonitoring":"denied","microphone":"unknown"})");
  EXPECT_EQ(a["permission"], "unknown");
}

}  // namespace
}  // namespace tov::voice::test
