// Voice on the real desktop services, in the real program: the cue sounds
// through a private sound server, the availability's real permission states,
// and whole dictations from the two chords into another application's text
// field, the chords held and let go as people do while the key repeats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/linux/atspi_accessibility.h"
#include "support/desktop_harness.h"
#include "support/dictation_harness.h"
#include "support/private_accessibility.h"
#include "support/private_pulse.h"
#include "voice/pages/settings_store.h"
#include "voice/speech/speech_catalogue.h"
#include "voice/speech/speech_fixtures.h"

namespace tov {
namespace {

using namespace std::chrono_literals;
using test::DesktopRun;
using test::DesktopRunOptions;

std::string answer_of(const Json& a) {
  if (a.value("ok", false)) return json_dump(a["value"]).value_or("(unwritable)");
  return a["error"].is_string() ? a["error"].get<std::string>() : std::string("(not text)");
}

// What the program wrote about its deliveries, for a failure's message.
std::string delivery_trace(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home / "diagnostics", ec))
    if (e.path().filename().string().rfind("native-delivery-", 0) == 0) all += test::read_text(e.path());
  return all;
}

DesktopRunOptions desktop_page() {
  DesktopRunOptions o;
  o.home_page = "/e2e/voice-desktop.html";
  o.trace = false;
  return o;
}

TEST(VoiceDesktopE2E, SoundPreviewsPlayThroughTheSoundServer) {
  {
    test::PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    DesktopRun run(desktop_page());
    REQUIRE_RUN(run);
    auto sounds = run.wait_report("voice-desktop-sounds", 60s);
    ASSERT_TRUE(sounds) << "the page never reported";
    EXPECT_EQ(answer_of((*sounds)["preview"]), "null");
    EXPECT_EQ(answer_of((*sounds)["previewTick"]), "null");
  }
  // No sound server to play on.
  DesktopRun run(desktop_page());
  REQUIRE_RUN(run);
  auto sounds = run.wait_report("voice-desktop-sounds", 60s);
  ASSERT_TRUE(sounds) << "the page never reported";
  EXPECT_EQ(answer_of((*sounds)["preview"]), "This sound could not be played. Check your audio output.");
}

// Needs the live part (the dictation session) in the program: before it, the
// availability request answers "Voice is unavailable.".
TEST(VoiceDesktopE2E, AvailabilityAnswersTheDesktopsRealStates) {
  {
    test::PrivateAccessibilityBus bus;
    ASSERT_TRUE(bus.ok());
    test::PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    DesktopRun run(desktop_page());
    REQUIRE_RUN(run);
    auto a = run.wait_report("voice-desktop-availability", 90s);
    ASSERT_TRUE(a) << "the page never reported";
    ASSERT_TRUE(a->value("ok", false)) << answer_of(*a);
    const Json& v = (*a)["value"];
    EXPECT_EQ(*json_dump(v["permissions"]),
              R"({"accessibility":"granted","inputMonitoring":"granted","microphone":"granted"})");
    EXPECT_EQ(v["permission"], "granted");
    EXPECT_EQ(v["keyboardListening"], true);
    EXPECT_EQ(v["diagnostics"]["tapEnabled"], true);
  }
  // No sound server and no accessibility bus: the display alone still offers XInput2.
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovalmere-test-bus");
  test::ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  DesktopRun run(desktop_page());
  REQUIRE_RUN(run);
  auto a = run.wait_report("voice-desktop-availability", 90s);
  ASSERT_TRUE(a) << "the page never reported";
  ASSERT_TRUE(a->value("ok", false)) << answer_of(*a);
  EXPECT_EQ(*json_dump((*a)["value"]["permissions"]),
            R"({"accessibility":"denied","inputMonitoring":"granted","microphone":"denied"})");
}

// Run as a child of the tests below: waits until the application's focused
// field shows on the accessibility bus.
TEST(DictationE2EChild, FindsTheFocusedField) {
  const char* pid = std::getenv(test::kFocusedFieldPidVariable);
  if (!pid) GTEST_SKIP() << "run by DictationE2E only";
  auto ax = platform::make_atspi_accessibility();
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto app = ax->create_application(std::atoi(pid));
        return app && app->copy_attribute(platform::kAxFocusedUIElement).has_value();
      },
      15s));
}

// A person's dictation on the desktop: the program with a private microphone
// and accessibility bus and the shipped shortcuts, listening to the keyboard,
// and another application's text field with the focus.
class DictationE2E : public ::testing::Test {
 protected:
  static constexpr const char* kSpoken = "the weather is nice today. we should go outside";

  void SetUp() override {
    fixture = test::make_speech_fixture(dir.path(), kSpoken);
    ASSERT_TRUE(fixture);
    bus = std::make_unique<test::PrivateAccessibilityBus>();
    ASSERT_TRUE(bus->ok());
    pulse = std::make_unique<test::PrivatePulseServer>();
    ASSERT_TRUE(pulse->ok()) << pulse->log();

    DesktopRunOptions o;
    o.trace = false;
    bool installed = false;
    o.prepare_home = [&](const std::filesystem::path& home) {
      installed = test::install_speech_model(home);
      // The settings name the model this build installs.
      std::filesystem::create_directories(home / "voice-history");
      installed &= voice::read_voice_settings(home / "voice-history" / "settings.md",
                                              voice::default_voice_settings("local", voice::compiled_catalogue().id))
                       .has_value();
    };
    run = std::make_unique<DesktopRun>(o);
    REQUIRE_RUN(*run);
    ASSERT_TRUE(installed);
    // Voice listens for the shortcut once the payload server is ready.
    ASSERT_TRUE(test::wait_until([&] { return test::keyboard_lock_held(run->home()); }, 90s))
        << "Voice never took the keyboard lock";

    // Its field must be found where Voice looks for it. An application that
    // came up while the accessibility registry was still starting on a loaded
    // machine is never listed, so it is started once more.
    for (int attempt = 0; attempt < 2 && !field_found; ++attempt) {
      target.reset();
      target = std::make_unique<test::TextTargetApp>(run->display(), "text");
      ASSERT_TRUE(target->wait_focused());
      ASSERT_EQ(target->text(), "hello world");
      field_found = target->wait_accessible();
    }
    ASSERT_TRUE(field_found) << "the text field never showed on the accessibility bus";
  }

  // Recording: the microphone's stream runs and the capture document exists;
  // then the words are spoken into it.
  void speak_once_recording() {
    ASSERT_TRUE(test::wait_until([&] { return pulse->has_running_record_stream(); }, 30s)) << "no recording started";
    ASSERT_TRUE(test::wait_until([&] { return !test::capture_documents(run->home()).empty(); }, 30s));
    ASSERT_TRUE(test::write_fifo(pulse->fifo(), fixture->device_f32, 48000 * 2 * sizeof(float)));
  }

  // A chord pressed and let go at once, as a person taps a shortcut.
  void tap_chord(const std::string& keys) {
    test::HeldKeys chord(run->display(), keys);
    ASSERT_TRUE(chord.ok());
    ASSERT_TRUE(chord.release());
  }

  // The words land at the caret, after "hello", and nothing else: the
  // shortcut is Voice's, so its key is not typed into the field too.
  void expect_the_words_in_the_field() {
    std::string text;
    EXPECT_TRUE(test::wait_until(
        [&] {
          text = target->text();
          return voice::testing::heard(kSpoken, text);
        },
        60s))
        << "the field holds \"" << text << "\"\n"
        << delivery_trace(run->home());
    EXPECT_EQ(text.rfind("hello", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" world")) << text;
    EXPECT_EQ(text.find('K'), std::string::npos) << "the chord's key reached the field: " << text;
  }

  // The one recording is in the history with its outcome, its sealed audio beside it.
  void expect_one_inserted_capture() {
    std::vector<std::filesystem::path> documents;
    std::string document;
    EXPECT_TRUE(test::wait_until(
        [&] {
          documents = test::capture_documents(run->home());
          document = documents.size() == 1 ? test::read_text(documents[0]) : "";
          return document.find("outcome: inserted") != std::string::npos;
        },
        30s))
        << document << delivery_trace(run->home());
    ASSERT_EQ(documents.size(), 1u);
    auto wavs = test::capture_wavs(run->home());
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(wavs[0].stem(), documents[0].stem());
    EXPECT_GT(std::filesystem::file_size(wavs[0]), 44u + 16000u);
  }

  // The settings keep a copy of the words on the clipboard (the shipped
  // default). Gives the words.
  std::string expect_the_words_on_the_clipboard() {
    test::RunOptions x;
    x.env["DISPLAY"] = run->display();
    x.timeout = 10s;
    auto clipboard = test::run_program({"xclip", "-selection", "clipboard", "-o"}, x);
    EXPECT_EQ(clipboard.exit_code, 0) << clipboard.err;
    EXPECT_TRUE(voice::testing::heard(kSpoken, clipboard.out)) << clipboard.out;
    return clipboard.out;
  }

  test::TempDir dir;
  std::optional<test::SpeechFixture> fixture;
  std::unique_ptr<test::PrivateAccessibilityBus> bus;
  std::unique_ptr<test::PrivatePulseServer> pulse;
  std::unique_ptr<DesktopRun> run;
  std::unique_ptr<test::TextTargetApp> target;
  bool field_found = false;
};

// Push-to-talk ("Mod+Shift+K"): held while the words are spoken, then let go,
// on a display that does not repeat held keys.
TEST_F(DictationE2E, HoldingPushToTalkWithKeyRepeatOffTypesTheSpokenWordsIntoTheFocusedField) {
  ASSERT_TRUE(test::turn_key_repeat_off(run->display()));
  test::HeldKeys chord(run->display(), "super+shift+k");
  ASSERT_TRUE(chord.ok());
  speak_once_recording();
  ASSERT_TRUE(chord.release());

  expect_the_words_in_the_field();
  expect_one_inserted_capture();
  expect_the_words_on_the_clipboard();
}

// Toggle dictation ("Mod+Alt+K"): one press starts, the next one stops.
TEST_F(DictationE2E, TogglingDictationTypesTheSpokenWordsIntoTheFocusedField) {
  tap_chord("super+alt+k");
  speak_once_recording();
  tap_chord("super+alt+k");

  expect_the_words_in_the_field();
  expect_one_inserted_capture();
  expect_the_words_on_the_clipboard();
}

// A chord held as people hold it, on a display that repeats held keys (the
// server's default): held for a while, then let go in some order. Holding
// push-to-talk always outlasts the key's repeat delay (the words are spoken
// meanwhile); `hold` is how much longer it is kept down. For toggle dictation
// the press that starts is held that long; the one that stops is a short
// press, let go in the same order, so the paste comes after it: a paste
// made while the chord's modifiers are still down carries them, and the
// field takes it for another shortcut.
struct HeldChord {
  bool toggle = false;
  std::chrono::milliseconds hold{0};
  test::ReleaseOrder order = test::ReleaseOrder::KeyFirst;
};

std::string name_of(const HeldChord& c) {
  return std::string(c.toggle ? "Toggle" : "PushToTalk") + "Held" + std::to_string(c.hold.count()) + "ms" +
         test::name_of(c.order);
}
std::string test_name_of(const ::testing::TestParamInfo<HeldChord>& info) { return name_of(info.param); }
void PrintTo(const HeldChord& c, std::ostream* out) { *out << name_of(c); }

class HeldChordE2E : public DictationE2E, public ::testing::WithParamInterface<HeldChord> {
 protected:
  // Presses the chord, keeps it down `hold` after `while_held`, lets go.
  void hold_chord(const std::string& keys, std::chrono::milliseconds hold,
                  const std::function<void()>& while_held = {}) {
    test::HeldKeys chord(run->display(), keys);
    ASSERT_TRUE(chord.ok());
    if (while_held) {
      ASSERT_NO_FATAL_FAILURE(while_held());
    }
    std::this_thread::sleep_for(hold);  // a person's hold, not readiness
    ASSERT_TRUE(chord.release(GetParam().order, 200ms));
  }
};

// Nothing of the chord reaches the field, whatever is let go first and
// however long the key repeats: the field holds the dictated words and nothing
// else, and the recording says they were typed there.
TEST_P(HeldChordE2E, OnlyTheDictatedWordsReachTheField) {
  ASSERT_TRUE(test::key_repeat_on(run->display())) << "the display does not repeat held keys";
  test::KeyRepeats repeats(run->display(), "k");
  ASSERT_TRUE(repeats.ok());
  if (GetParam().toggle) {
    ASSERT_NO_FATAL_FAILURE(hold_chord("super+alt+k", GetParam().hold));
    speak_once_recording();
    ASSERT_NO_FATAL_FAILURE(hold_chord("super+alt+k", 100ms));
  } else {
    ASSERT_NO_FATAL_FAILURE(hold_chord("super+shift+k", GetParam().hold, [&] { speak_once_recording(); }));
  }
  // The held key really repeated.
  EXPECT_GT(repeats.count(), 0);

  expect_one_inserted_capture();
  std::string words = expect_the_words_on_the_clipboard();
  std::string text;
  EXPECT_TRUE(test::wait_until([&] { return (text = target->text()) == "hello" + words + " world"; }, 30s))
      << "the field holds \"" << text << "\", the words are \"" << words << "\"\n"
      << delivery_trace(run->home());
}

using test::ReleaseOrder;
INSTANTIATE_TEST_SUITE_P(DictationE2E, HeldChordE2E,
                         ::testing::Values(HeldChord{false, 300ms, ReleaseOrder::KeyFirst},
                                           HeldChord{false, 300ms, ReleaseOrder::ModifiersFirst},
                                           HeldChord{false, 300ms, ReleaseOrder::AllAtOnce},
                                           HeldChord{false, 3000ms, ReleaseOrder::KeyFirst},
                                           HeldChord{false, 3000ms, ReleaseOrder::ModifiersFirst},
                                           HeldChord{false, 3000ms, ReleaseOrder::AllAtOnce},
                                           HeldChord{true, 3000ms, ReleaseOrder::KeyFirst},
                                           HeldChord{true, 3000ms, ReleaseOrder::ModifiersFirst},
                                           HeldChord{true, 3000ms, ReleaseOrder::AllAtOnce}),
                         test_name_of);

}  // namespace
}  // namespace tov
