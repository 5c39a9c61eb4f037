// Dictation into a text field of the program's own main window, in the real
// program, with the settings keeping no copy: the words land in the field,
// and the clipboard gets back what it held before once the window has taken
// the paste. Its own display, sound server and accessibility bus.
#include <gtest/gtest.h>

#include "support/desktop_harness.h"
#include "support/dictation_harness.h"
#include "support/private_accessibility.h"
#include "support/private_pulse.h"
#include "voice/pages/settings_store.h"
#include "voice/speech/speech_catalogue.h"
#include "voice/speech/speech_fixtures.h"

namespace tov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSpoken = "the weather is nice today. we should go outside";
constexpr const char* kEarlier = "what the clipboard held before";

std::string delivery_trace(const test::DesktopRun& run) {
  return test::read_text(run.home() / "diagnostics" / ("native-delivery-" + std::to_string(run.pid()) + ".log"));
}

TEST(DictationE2EOwnWindow, TheWordsLandAndTheEarlierClipboardComesBack) {
  test::TempDir dir;
  auto fixture = test::make_speech_fixture(dir.path(), kSpoken);
  ASSERT_TRUE(fixture);
  test::PrivateAccessibilityBus bus;
  ASSERT_TRUE(bus.ok());
  test::PrivatePulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();

  test::DesktopRunOptions o;
  o.home_page = "/e2e/voice-own-field.html";
  o.trace = false;
  bool prepared = false;
  o.prepare_home = [&](const fs::path& home) {
    prepared = test::install_speech_model(home);
    auto settings = voice::default_voice_settings("local", voice::compiled_catalogue().id);
    settings.copy_final_text_to_clipboard = false;
    fs::create_directories(home / "voice-history");
    prepared &= voice::read_voice_settings(home / "voice-history" / "settings.md", settings).has_value();
  };
  test::DesktopRun run(o);
  REQUIRE_RUN(run);
  ASSERT_TRUE(prepared);
  auto ready = run.wait_report("own-field-ready", 90s);
  ASSERT_TRUE(ready) << "the page never loaded";
  ASSERT_EQ(*ready, true) << "the field did not take the page's focus";
  ASSERT_TRUE(test::wait_until([&] { return test::keyboard_lock_held(run.home()); }, 90s))
      << "Voice never took the keyboard lock";
  ASSERT_TRUE(test::turn_key_repeat_off(run.display()));
  ASSERT_TRUE(test::focus_window_of(run.display(), run.pid()));

  // Another program holds the clipboard; it lets go once Voice writes.
  test::write_text(dir / "earlier.txt", kEarlier);
  test::RunOptions x;
  x.env["DISPLAY"] = run.display();
  test::Spawned owner({"xclip", "-selection", "clipboard", "-quiet", "-i", (dir / "earlier.txt").string()}, x);
  ASSERT_TRUE(test::wait_until([&] { return test::clipboard_of(run.display()) == kEarlier; }, 20s));

  {
    test::HeldKeys chord(run.display(), "super+shift+k");
    ASSERT_TRUE(chord.ok());
    ASSERT_TRUE(test::wait_until([&] { return pulse.has_running_record_stream(); }, 30s)) << "no recording started";
    ASSERT_TRUE(test::wait_until([&] { return !test::capture_documents(run.home()).empty(); }, 30s));
    ASSERT_TRUE(test::write_fifo(pulse.fifo(), fixture->device_f32, 48000 * 2 * sizeof(float)));
    ASSERT_TRUE(chord.release());
  }

  // The words at the caret, after "hello".
  std::string text;
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto r = run.wait_report("own-field-text", 0ms);
        text = r && r->is_string() ? r->get<std::string>() : "";
        return voice::testing::heard(kSpoken, text);
      },
      90s))
      << "the field holds \"" << text << "\"\n"
      << delivery_trace(run);
  EXPECT_TRUE(text.starts_with("hello")) << text;
  EXPECT_TRUE(text.ends_with(" world")) << text;

  // Our own window's paste cannot be confirmed, so it is never counted as
  // typed: the recording keeps the words as saved.
  std::string document;
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto documents = test::capture_documents(run.home());
        document = documents.size() == 1 ? test::read_text(documents[0]) : "";
        return document.find("\noutcome: saved\n") != std::string::npos;
      },
      30s))
      << document << delivery_trace(run);
  EXPECT_NE(document.find("\nfailureKind: insertion\n"), std::string::npos) << document;
  std::string trace = delivery_trace(run);
  EXPECT_NE(trace.find("voice-delivery freeze=app-paste-fallback own_app=true\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("voice-delivery paste=own-app-dispatched-unconfirmed\n"), std::string::npos) << trace;

  // The clipboard holds what it held before, and not the words.
  std::string clipboard;
  EXPECT_TRUE(test::wait_until(
      [&] {
        clipboard = test::clipboard_of(run.display());
        return clipboard == kEarlier;
      },
      30s))
      << "the clipboard holds \"" << clipboard << "\"";
}

}  // namespace
}  // namespace tov
