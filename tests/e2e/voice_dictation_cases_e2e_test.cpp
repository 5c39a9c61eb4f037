// Dictation in the real program beside the common path: deliveries that must
// not type (a read-only field, a password field, a focus that moved on), a
// shortcut picked up from a page, a second copy on the same home, and the
// payload server's transcription route, and a web process killed under the
// window. Each run has its own display, sound
// server and accessibility bus; the main window shows e2e/voice-cases.html,
// which asks Voice what the test leaves for it and reports every Voice event.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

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
using test::DesktopRun;
using test::DesktopRunOptions;

constexpr const char* kSpoken = "the weather is nice today. we should go outside";

std::string answer_of(const Json& a) {
  if (a.value("ok", false)) return json_dump(a["value"]).value_or("(unwritable)");
  return a["error"].is_string() ? a["error"].get<std::string>() : std::string("(not text)");
}

// The main window's page: asks Voice one request at a time and keeps what it heard.
class CasesPage {
 public:
  explicit CasesPage(DesktopRun& run) : run_(run) {}

  bool wait_ready() { return run_.wait_report("voice-cases-ready", 90s).has_value(); }

  // The request's answer as the page saw it: {ok, value} or {ok: false, error}.
  Json ask(const std::string& name, const Json& payload = Json::object()) {
    int n = next_++;
    Json asked = Json::object();
    asked["name"] = name;
    asked["payload"] = payload;
    run_.write_report("voice-cases-ask-" + std::to_string(n), asked);
    auto answer = run_.wait_report("voice-cases-answer-" + std::to_string(n), 30s);
    if (!answer) {
      Json none = Json::object();
      none["ok"] = false;
      none["error"] = "the page never answered " + name;
      return none;
    }
    return *answer;
  }

  // The availability, asked until Voice's live part answers it (its start is
  // tried at most every 2 s).
  Json availability() {
    Json a;
    for (int i = 0; i < 20; ++i) {
      a = ask("tovalmere.voice.availability");
      if (a.value("ok", false)) break;
      std::this_thread::sleep_for(500ms);  // the next start attempt's turn, not readiness
    }
    return a;
  }

  // Every Voice event the page has heard so far, in order.
  std::vector<Json> events() {
    auto e = run_.wait_report("voice-cases-events", 0ms);
    std::vector<Json> out;
    if (e && e->is_array())
      for (const auto& x : *e) out.push_back(x);
    return out;
  }

  // The first event heard after the first `skip` that satisfies `pred`.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout,
                                 size_t skip = 0) {
    std::optional<Json> found;
    test::wait_until(
        [&] {
          auto all = events();
          for (size_t i = skip; i < all.size(); ++i)
            if (pred(all[i])) {
              found = all[i];
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.value("type", "") == "dictation-notice") out.push_back(e.value("message", ""));
    return out;
  }

  std::vector<std::string> indicator_states() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.value("type", "") == "indicator") out.push_back(e.value("state", ""));
    return out;
  }

 private:
  DesktopRun& run_;
  int next_ = 1;
};

// The shipped push-to-talk chord: Voice takes it from the focused application,
// so holding it types nothing into the field.
constexpr const char* kPushToTalkChord = "Mod+Shift+K";
constexpr const char* kPushToTalkKeys = "super+shift+k";

// A home whose settings name the given route and push-to-talk chord; the
// local route gets the build's model.
DesktopRunOptions cases_run(const std::string& provider, bool* prepared,
                            const std::string& push_to_talk = kPushToTalkChord) {
  DesktopRunOptions o;
  o.home_page = "/e2e/voice-cases.html";
  o.trace = false;
  o.prepare_home = [provider, prepared, push_to_talk](const fs::path& home) {
    bool ok = true;
    std::string model = voice::compiled_catalogue().id;
    if (provider == "local")
      ok = test::install_speech_model(home);
    else
      model = "pocketsphinx-en-us";
    auto settings = voice::default_voice_settings(provider, model);
    auto chord = voice::parse_chord(push_to_talk);
    ok &= chord.has_value();
    if (chord) settings.push_to_talk = voice::ShortcutBinding::of(*chord);
    fs::create_directories(home / "voice-history");
    ok &= voice::read_voice_settings(home / "voice-history" / "settings.md", settings).has_value();
    *prepared = ok;
  };
  return o;
}

// The one capture document once its outcome is stored (no longer "recording").
std::string wait_finished_document(const fs::path& home, std::chrono::milliseconds timeout) {
  std::string document;
  test::wait_until(
      [&] {
        auto documents = test::capture_documents(home);
        document = documents.size() == 1 ? test::read_text(documents[0]) : "";
        return document.find("\noutcome: ") != std::string::npos &&
               document.find("\noutcome: recording") == std::string::npos;
      },
      timeout);
  return document;
}

// The program's delivery trace: why a delivery went the way it did.
std::string delivery_trace(const DesktopRun& run) {
  return test::read_text(run.home() / "diagnostics" / ("native-delivery-" + std::to_string(run.pid()) + ".log"));
}

// The text target has the focus and answers on the accessibility bus.
::testing::AssertionResult ready_to_receive(test::TextTargetApp& target) {
  if (!target.wait_focused()) return ::testing::AssertionFailure() << "the text target never took the focus";
  if (!target.wait_accessible())
    return ::testing::AssertionFailure() << "the text target never answered on the accessibility bus";
  return ::testing::AssertionSuccess();
}

// Nothing was typed: the recording keeps the words as copied, and the
// clipboard holds them (the shipped settings keep a copy).
void expect_copied_not_typed(const DesktopRun& run) {
  std::string document = wait_finished_document(run.home(), 90s);
  EXPECT_NE(document.find("\noutcome: copied\n"), std::string::npos) << document;
  EXPECT_NE(document.find("\nfailureKind: insertion\n"), std::string::npos) << document;
  EXPECT_TRUE(voice::testing::heard(kSpoken, document));
  EXPECT_TRUE(voice::testing::heard(kSpoken, test::clipboard_of(run.display())));
}

// Typed at the caret, after "hello": the recording says so, and a copy stays
// on the clipboard (the shipped settings). Gives the capture document.
std::string expect_typed(const DesktopRun& run, const test::TextTargetApp& target) {
  std::string document = wait_finished_document(run.home(), 90s);
  EXPECT_NE(document.find("\noutcome: inserted-and-copied\n"), std::string::npos) << document;
  std::string text;
  EXPECT_TRUE(test::wait_until(
      [&] {
        text = target.text();
        return voice::testing::heard(kSpoken, text);
      },
      30s))
      << text;
  EXPECT_TRUE(text.starts_with("hello")) << text;
  EXPECT_TRUE(text.ends_with(" world")) << text;
  EXPECT_TRUE(voice::testing::heard(kSpoken, test::clipboard_of(run.display())));
  return document;
}

// One program on the cases page, with what its dictation needs around it:
// the spoken fixture, the accessibility bus and the sound server with its pipe
// microphone. Destroyed in reverse: the program ends before its services.
class DictationCasesE2E : public ::testing::Test {
 protected:
  struct Start {
    std::string provider = "local";
    std::string push_to_talk = kPushToTalkChord;
    bool accessibility = true;
  };

  // Starts the program and waits until Voice holds the keyboard; skips the
  // test when no virtual display can be had.
  void start(const Start& s) {
    fixture_ = test::make_speech_fixture(dir_.path(), kSpoken);
    ASSERT_TRUE(fixture_);
    if (s.accessibility) {
      bus_ = std::make_unique<test::PrivateAccessibilityBus>();
      ASSERT_TRUE(bus_->ok());
    }
    pulse_ = std::make_unique<test::PrivatePulseServer>();
    ASSERT_TRUE(pulse_->ok()) << pulse_->log();
    bool prepared = false;
    DesktopRunOptions o = cases_run(s.provider, &prepared, s.push_to_talk);
    if (!s.accessibility) {
      o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/tovalmere-test-bus";
      o.env["AT_SPI_BUS_ADDRESS"] = std::nullopt;
    }
    run_ = std::make_unique<DesktopRun>(o);
    REQUIRE_RUN(*run_);
    ASSERT_TRUE(prepared);
    page_ = std::make_unique<CasesPage>(*run_);
    ASSERT_TRUE(listening(*run_, *page_));
  }

  // Holds `keys`, speaks into the microphone once recording runs, and lets
  // go. `while_recording` runs after the words are spoken, before the release.
  ::testing::AssertionResult dictate(const std::string& keys, const std::function<bool()>& while_recording = {}) {
    test::HeldKeys held(run().display(), keys);
    if (!held.ok()) return ::testing::AssertionFailure() << "xdotool could not press " << keys;
    if (!test::wait_until([&] { return pulse_->has_running_record_stream(); }, 30s))
      return ::testing::AssertionFailure() << "no recording started for " << keys;
    if (!test::wait_until([&] { return !test::capture_documents(run().home()).empty(); }, 30s))
      return ::testing::AssertionFailure() << "no capture document appeared";
    if (!test::write_fifo(pulse_->fifo(), fixture_->device_f32, 48000 * 2 * sizeof(float)))
      return ::testing::AssertionFailure() << "the microphone could not be fed";
    if (while_recording && !while_recording())
      return ::testing::AssertionFailure() << "the step while recording failed";
    if (!held.release()) return ::testing::AssertionFailure() << "xdotool could not release " << keys;
    return ::testing::AssertionSuccess();
  }

  // The page has loaded and Voice holds the keyboard lock.
  static ::testing::AssertionResult listening(DesktopRun& run, CasesPage& page) {
    if (!page.wait_ready()) return ::testing::AssertionFailure() << "the page never loaded";
    if (!test::wait_until([&] { return test::keyboard_lock_held(run.home()); }, 90s))
      return ::testing::AssertionFailure() << "Voice never took the keyboard lock";
    return ::testing::AssertionSuccess();
  }

  DesktopRun& run() { return *run_; }
  CasesPage& page() { return *page_; }

 private:
  test::TempDir dir_;
  std::optional<test::SpeechFixture> fixture_;
  std::unique_ptr<test::PrivateAccessibilityBus> bus_;
  std::unique_ptr<test::PrivatePulseServer> pulse_;
  std::unique_ptr<DesktopRun> run_;
  std::unique_ptr<CasesPage> page_;
};

#define START(...)                           \
  ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__)); \
  if (IsSkipped()) return

// ---- delivery refusals ------------------------------------------------------

// The focused field takes no typing: nothing is frozen, so nothing is pasted;
// the words are only copied and the recording keeps them.
class RefusedFieldE2E : public DictationCasesE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedFieldE2E, TheWordsAreCopiedNotTyped) {
  START({});
  DesktopRun& run = this->run();
  CasesPage& page = this->page();

  test::TextTargetApp target(run.display(), GetParam());
  ASSERT_TRUE(ready_to_receive(target));
  ASSERT_TRUE(dictate(kPushToTalkKeys));

  expect_copied_not_typed(run);
  // The editable field beside it was never written to.
  EXPECT_EQ(target.text(), "hello world");
  std::string trace = delivery_trace(run);
  EXPECT_NE(trace.find("voice-delivery freeze=ineligible-field\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("voice-delivery paste="), std::string::npos) << trace;

  // The indicator's last word is "copied"; no notice (Accessibility is allowed).
  ASSERT_TRUE(page.wait_event([](const Json& e) { return e.value("state", "") == "copied"; }, 30s))
      << json_dump(Json(page.events())).value_or("");
  auto a = page.availability();
  ASSERT_TRUE(a.value("ok", false)) << answer_of(a);
  EXPECT_TRUE(a["value"]["dictationNotice"].is_null()) << answer_of(a);
  EXPECT_TRUE(page.notices().empty());
}

INSTANTIATE_TEST_SUITE_P(DictationCasesE2E, RefusedFieldE2E, ::testing::Values("readonly", "password"));

// Another application takes the focus while the words are spoken: the frozen
// field is no longer focused, so nothing is pasted anywhere.
TEST_F(DictationCasesE2E, FocusMovedToAnotherApplicationCopiesTheWords) {
  START({});
  DesktopRun& run = this->run();
  CasesPage& page = this->page();

  test::TextTargetApp first(run.display(), "text");
  ASSERT_TRUE(ready_to_receive(first));
  std::unique_ptr<test::TextTargetApp> second;
  ASSERT_TRUE(dictate(kPushToTalkKeys, [&] {
    second = std::make_unique<test::TextTargetApp>(run.display(), "text");
    return second->wait_focused();
  }));

  expect_copied_not_typed(run);
  EXPECT_EQ(first.text(), "hello world");
  EXPECT_EQ(second->text(), "hello world");
  std::string trace = delivery_trace(run);
  EXPECT_NE(trace.find("voice-delivery freeze=ready\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("voice-delivery revalidate focus_same=false"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("voice-delivery paste="), std::string::npos) << trace;
  EXPECT_TRUE(page.wait_event([](const Json& e) { return e.value("state", "") == "copied"; }, 30s));
  auto a = page.availability();
  ASSERT_TRUE(a.value("ok", false)) << answer_of(a);
  EXPECT_TRUE(a["value"]["dictationNotice"].is_null()) << answer_of(a);
}

// No accessibility bus: Voice cannot find the field, so the words are only
// copied, and the notice says what to allow.
TEST_F(DictationCasesE2E, WithoutAccessibilityTheWordsAreCopiedAndTheNoticeSaysWhy) {
  START({.accessibility = false});
  DesktopRun& run = this->run();
  CasesPage& page = this->page();
  auto before = page.availability();
  ASSERT_TRUE(before.value("ok", false)) << answer_of(before);
  ASSERT_EQ(before["value"]["permissions"]["accessibility"], "denied");

  test::TextTargetApp target(run.display(), "text");
  ASSERT_TRUE(target.wait_focused());
  ASSERT_TRUE(dictate(kPushToTalkKeys));

  expect_copied_not_typed(run);
  EXPECT_EQ(target.text(), "hello world");
  EXPECT_NE(delivery_trace(run).find("voice-delivery freeze=accessibility-denied\n"), std::string::npos);

  const std::string notice =
      "The words were copied but not typed where the cursor is. Turn on the desktop's accessibility bus "
      "(at-spi2-core), then dictate again.";
  auto event = page.wait_event([](const Json& e) { return e.value("type", "") == "dictation-notice"; }, 30s);
  ASSERT_TRUE(event) << json_dump(Json(page.events())).value_or("");
  EXPECT_EQ((*event)["message"], notice);
  EXPECT_EQ((*event)["kind"], "error");
  auto a = page.availability();
  ASSERT_TRUE(a.value("ok", false)) << answer_of(a);
  EXPECT_EQ(a["value"]["dictationNotice"], notice);
}

// ---- shortcut capture from a page -----------------------------------------

bool is_type(const Json& e, const char* type) { return e.value("type", "") == type; }

TEST_F(DictationCasesE2E, ACapturedChordIsSavedAndStartsTheNextDictation) {
  START({.push_to_talk = "Mod+Shift+K"});
  DesktopRun& run = this->run();
  CasesPage& page = this->page();
  test::TextTargetApp target(run.display(), "text");
  ASSERT_TRUE(ready_to_receive(target));

  Json action = Json::object();
  action["action"] = "push-to-talk";
  Json begun = page.ask("tovalmere.voice.shortcut.capture", action);
  ASSERT_TRUE(begun.value("ok", false)) << answer_of(begun);
  size_t seen = page.events().size();
  {
    test::HeldKeys chord(run.display(), "super+shift+F7");
    ASSERT_TRUE(chord.ok());
    auto changed = page.wait_event([](const Json& e) { return is_type(e, "settings-changed"); }, 20s, seen);
    ASSERT_TRUE(changed) << json_dump(Json(page.events())).value_or("");
    EXPECT_EQ((*changed)["settings"]["voiceShortcuts"]["push-to-talk"]["chord"], "Mod+Shift+F7");
  }
  Json read = page.ask("tovalmere.voice.settings.read");
  ASSERT_TRUE(read.value("ok", false)) << answer_of(read);
  EXPECT_EQ(read["value"]["voiceShortcuts"]["push-to-talk"]["chord"], "Mod+Shift+F7");
  EXPECT_EQ(read["value"]["voiceShortcuts"]["toggle-dictation"]["chord"], "Mod+Alt+K");
  EXPECT_NE(test::read_text(run.home() / "voice-history" / "settings.md").find("Mod+Shift+F7"), std::string::npos);

  // The new chord dictates.
  ASSERT_TRUE(dictate("super+shift+F7"));
  expect_typed(run, target);
}

TEST_F(DictationCasesE2E, ReservedAndConflictingChordsAreRefused) {
  START({.push_to_talk = "Mod+Shift+K"});
  DesktopRun& run = this->run();
  CasesPage& page = this->page();
  std::string before = test::read_text(run.home() / "voice-history" / "settings.md");

  struct Case {
    const char* keys;
    const char* reason;
    const char* message;
  };
  const Case cases[] = {
      {"super+shift+3", "reserved", "That shortcut is already used by Screenshot."},
      {"super+alt+k", "voice-action", "That shortcut is already used for Toggle dictation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    Json action = Json::object();
    action["action"] = "push-to-talk";
    size_t seen = page.events().size();
    Json begun = page.ask("tovalmere.voice.shortcut.capture", action);
    ASSERT_TRUE(begun.value("ok", false)) << answer_of(begun);
    test::HeldKeys chord(run.display(), c.keys);
    ASSERT_TRUE(chord.ok());
    auto refused = page.wait_event([](const Json& e) { return is_type(e, "shortcut-refused"); }, 20s, seen);
    ASSERT_TRUE(refused) << json_dump(Json(page.events())).value_or("");
    EXPECT_EQ((*refused)["action"], "push-to-talk");
    EXPECT_EQ((*refused)["reason"], c.reason);
    EXPECT_EQ((*refused)["message"], c.message);
    ASSERT_TRUE(chord.release());
  }
  // Nothing was saved, and no capture is left pending.
  EXPECT_EQ(test::read_text(run.home() / "voice-history" / "settings.md"), before);
  auto a = page.availability();
  ASSERT_TRUE(a.value("ok", false)) << answer_of(a);
  EXPECT_EQ(a["value"]["diagnostics"]["shortcutCaptureAcceptedCount"], 1);  // the reserved chord
  Json read = page.ask("tovalmere.voice.settings.read");
  EXPECT_EQ(read["value"]["voiceShortcuts"]["push-to-talk"]["chord"], "Mod+Shift+K") << answer_of(read);
}

// ---- two copies on one home -----------------------------------------------

TEST_F(DictationCasesE2E, ASecondCopyOnTheSameHomeDoesNotListen) {
  START({});
  DesktopRun& first = run();
  CasesPage& first_page = page();

  DesktopRunOptions o;
  o.home_page = "/e2e/voice-cases.html";
  o.trace = false;
  o.env["TOVALMERE_HOME"] = first.home().string();
  DesktopRun second(o);
  ASSERT_TRUE(second.ok());
  CasesPage second_page(second);
  ASSERT_TRUE(second_page.wait_ready());

  const std::string another_copy =
      "Another copy of this app is already listening for the dictation shortcut, so this window is not. Quit one "
      "of them, then press the shortcut again.";
  auto a = second_page.availability();
  ASSERT_TRUE(a.value("ok", false)) << answer_of(a);
  EXPECT_EQ(a["value"]["keyboardListening"], false);
  EXPECT_EQ(a["value"]["dictationNotice"], another_copy);
  // No key tap runs in it.
  EXPECT_EQ(a["value"]["diagnostics"]["tapEnabled"], false);
  EXPECT_EQ(a["value"]["diagnostics"]["keyDownCount"], 0);
  // However often it tries again, it says so once.
  auto notices = second_page.notices();
  EXPECT_LE(std::count(notices.begin(), notices.end(), another_copy), 1);
  // The first copy still listens.
  auto f = first_page.availability();
  ASSERT_TRUE(f.value("ok", false)) << answer_of(f);
  EXPECT_EQ(f["value"]["keyboardListening"], true);
  EXPECT_TRUE(f["value"]["dictationNotice"].is_null()) << answer_of(f);
}

// ---- the payload server's route ---------------------------------------------

TEST_F(DictationCasesE2E, ThePayloadServersRouteTypesTheWords) {
  START({.provider = "example"});
  DesktopRun& run = this->run();
  test::TextTargetApp target(run.display(), "text");
  ASSERT_TRUE(ready_to_receive(target));

  ASSERT_TRUE(dictate(kPushToTalkKeys));
  std::string document = expect_typed(run, target);
  EXPECT_NE(document.find("\nprovider: \"example\"\n"), std::string::npos) << document;
  // No speech model was ever installed: the words came from the payload server.
  EXPECT_FALSE(fs::exists(run.home() / "speech-models"));
}

// ---- a window that outlives its web process ----------------------------------

const std::string kMainReloads = "Window \"main\": its web process ended (crashed); the page loads again.";
const std::string kPanelReloads =
    "Window \"tovalmere-voice-indicator\": its web process ended (crashed); the page loads again.";
const std::string kMainDidNotOpen =
    "Window \"main\": its web process ended (crashed), 3 times within a minute; the window shows that the app did not "
    "open.";

std::vector<std::string> lines_of_window(const DesktopRun& run, const std::string& label) {
  std::vector<std::string> out;
  for (auto& line : run.launch_lines())
    if (line.starts_with("Window \"" + label + "\":")) out.push_back(line);
  return out;
}

// The indicator's pill: the panel sits at the top of the screen, in its middle.
size_t pill_pixels(const test::Screenshot& s) {
  return s.count_near(0x18181c, 8, s.width / 2 - 140, 0, s.width / 2 + 140, 200);
}

// Every file of the Voice history, by its place in the folder, with its bytes.
std::map<std::string, std::string> history_files(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home / "voice-history"))
    if (e.is_regular_file()) out[fs::relative(e.path(), home).string()] = test::read_text(e.path());
  return out;
}

// Killed once: the page loads again and its bridge answers, each window of the
// process says so in the diagnostics, and the next dictation shows the panel,
// whose page loaded again too (until it does, nothing of it reaches the screen).
TEST_F(DictationCasesE2E, AKilledWebProcessComesBackAndTheNextDictationShowsThePanel) {
  START({});
  DesktopRun& run = this->run();
  CasesPage& page = this->page();
  auto before = test::grab_screen(run.display());
  ASSERT_TRUE(before);
  ASSERT_LT(pill_pixels(*before), 100u) << "the panel shows before any dictation";

  run.clear_report("voice-cases-ready");
  ASSERT_TRUE(run.kill_web_processes());
  // The page listens through the bridge again before it says it is there.
  ASSERT_TRUE(run.wait_report("voice-cases-ready", 20s)) << "the page did not come back";
  auto state = page.ask("tovalmere.voice.state");
  EXPECT_TRUE(state.value("ok", false)) << answer_of(state);
  std::vector<std::string> lines;
  EXPECT_TRUE(test::wait_until([&] { return (lines = run.launch_lines()).size() >= 2; }, 10s));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{kMainReloads, kPanelReloads}));
  // The killed process was reaped.
  EXPECT_TRUE(test::wait_until([&] { return run.zombie_children().empty(); }, 10s));

  test::TextTargetApp target(run.display(), "text");
  ASSERT_TRUE(ready_to_receive(target));
  size_t pill = 0;
  ASSERT_TRUE(dictate(kPushToTalkKeys, [&] {
    return test::wait_until(
        [&] {
          auto shot = test::grab_screen(run.display());
          pill = shot ? pill_pixels(*shot) : 0;
          return pill > 2000;
        },
        15s);
  })) << "pixels of the pill on the screen: " << pill;
  expect_typed(run, target);
}

// Killed three times within a minute: the main window gives up and shows the
// did-not-open state, and the Voice history on disk is as it was.
TEST_F(DictationCasesE2E, ThreeKilledWebProcessesInAMinuteEndInDidNotOpenAndTheHistoryStays) {
  START({});
  DesktopRun& run = this->run();
  {
    test::TextTargetApp target(run.display(), "text");
    ASSERT_TRUE(ready_to_receive(target));
    ASSERT_TRUE(dictate(kPushToTalkKeys));
    expect_typed(run, target);
  }
  auto history = history_files(run.home());
  ASSERT_FALSE(history.empty());

  for (size_t n = 1; n <= 3; ++n) {
    run.clear_report("voice-cases-ready");
    ASSERT_TRUE(run.kill_web_processes()) << "kill " << n;
    ASSERT_TRUE(test::wait_until([&] { return lines_of_window(run, "main").size() == n; }, 15s))
        << "no line for kill " << n;
    // Each kill ends the process the page came back in.
    if (n < 3) {
      ASSERT_TRUE(run.wait_report("voice-cases-ready", 20s)) << "the page did not come back after kill " << n;
    }
  }
  EXPECT_EQ(lines_of_window(run, "main"), (std::vector<std::string>{kMainReloads, kMainReloads, kMainDidNotOpen}));

  // The first screen's three lines in the middle of the 1280 × 860 window.
  constexpr int kWinW = 1280, kWinH = 860;
  std::optional<test::Screenshot> shot;
  EXPECT_TRUE(test::wait_until(
      [&] {
        shot = test::grab_screen(run.display());
        return shot && shot->count_not_white(0, kWinH / 2 - 80, kWinW, kWinH / 2 + 80) > 300 &&
               shot->count_near(0x5f5e59, 24, 0, kWinH / 2 - 80, kWinW, kWinH / 2 + 80) > 50;
      },
      20s))
      << "the did-not-open state did not show";
  EXPECT_FALSE(run.wait_report("voice-cases-ready", 0ms)) << "the page loaded again after the third kill";
  EXPECT_FALSE(run.wait_exit(0ms)) << "the app ended";
  EXPECT_EQ(history_files(run.home()), history);
}

}  // namespace
}  // namespace tov
