/*
 * Builds one LiveSession wired to fakes and drives it from the caller's thread. open() makes the
 * home, installs the model and sets up services, settings and the push-to-talk chord; press() and
 * release() queue key events into `keys`; each pass() hands those keys to process_session_events
 * for one step. release() does not pass, so callers move the session on with pass() or
 * pass_until(). open() must succeed before any other member is used, and close() destroys the
 * session before deleting the home it wrote into. Callers may change `settings` after open(), for
 * example the capture mode.
 */
#pragma once
// A live dictation session for benchmarks: the real session, capture worker
// and delivery over in-process desktop layers, the fake speech library
// streaming while speaking (the text is final at the stop, so nothing is
// transcribed after it), the installed speech model in a temporary home,
// and a paste keystroke poster that notes when it was posted.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/fakes/fake_accessibility.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/fake_indicator_panel.h"
#include "platform/fakes/fake_pasteboard.h"
#include "transcribe/transcribe_fake.h"
#include "voice/history/history_io.h"
#include "voice/pages/shortcut_binding.h"
#include "voice/runtime/session.h"
#include "voice/runtime/voice_bridge.h"
#include "voice_runtime_support.h"

namespace bench {

using Steady = std::chrono::steady_clock;

class NotingKeyPoster final : public tov::platform::KeyPoster {
 public:
  std::expected<void, tov::platform::KeyPostError> post_paste_key(bool key_down) override {
    // Only the first key-down after a reset is noted; key-ups and later key-downs leave it, so
    // callers reset posted_at before each dictation. Posting never fails.
    if (key_down && !posted_at) posted_at = Steady::now();
    return {};
  }
  std::optional<Steady::time_point> posted_at;
};

struct SessionBench {
  std::filesystem::path home;
  QuietApp app;
  tov::platform::FakeScreens screens;
  std::shared_ptr<tov::platform::FakeAudioInput> audio;
  std::shared_ptr<NotingKeyPoster> poster = std::make_shared<NotingKeyPoster>();
  std::shared_ptr<tov::platform::FakeAccessibility> ax = std::make_shared<tov::platform::FakeAccessibility>();
  std::unique_ptr<tov::voice::LiveSession> live;
  // Filled by press() and release(), emptied as a whole by each pass's take_keys.
  std::deque<tov::voice::SessionKey> keys;
  tov::voice::VoiceSettings settings;
  // Counted only by the indicator's emit when the body dumps; pass()'s emit does not count.
  std::atomic<uint64_t> indicator_events{0};

  // False (after saying why) when the home or the model could not be made.
  bool open(const char* name) {
    // The process id in the name gives two runs at once different homes.
    home = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    auto script = std::filesystem::path(TOVALMERE_SOURCE_DIR) / "scripts" / "install-speech-model";
    std::string command = tov::format_braces("'{}' '{}' >/dev/null", script.string(), home.string());
    // A nonzero status from std::system, including a shell that could not start, counts as
    // failure; the script's output is discarded.
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "%s: install-speech-model failed\n", name);
      return false;
    }
    if (!tov::voice::ensure_history_layout(history())) {
      std::fprintf(stderr, "%s: the history could not be made\n", name);
      return false;
    }
    // One feed commits "hello world" and the final text is the same, so the stop has its text with
    // nothing left to transcribe.
    tov::transcribe::reset_fake_transcribe({.feeds = {{.committed = "hello world", .tentative = ""}},
                                            .final_committed = "hello world"});

    tov::platform::FakeAudioScript mic;
    // 16 kHz mono 16-bit, so a batch of 1600 samples is 100 ms of audio.
    mic.format = {.linear_pcm = true, .sample_type = tov::platform::SampleType::I16, .bits_per_channel = 16,
                  .channels = 1, .sample_rate = 16000.0};
    audio = std::make_shared<tov::platform::FakeAudioInput>(mic);
    screens.list = {tov::platform::ScreenInfo{{0, 0, 1920, 1080}}};
    ax->frontmost = 4242;
    // A frontmost application with a focused text field gives delivery its target.
    ax->focus_text_field(4242, {0, 0});

    live = std::make_unique<tov::voice::LiveSession>();
    live->services.audio_input = audio;
    live->services.key_poster = poster;
    live->services.accessibility = ax;
    live->services.pasteboard = std::make_shared<tov::platform::FakePasteboard>();
    auto& ind = live->indicator;
    ind.main = &app.main;
    ind.screens = &screens;
    ind.window = std::make_shared<tov::platform::FakePanelWindow>();
    // The runtime's own emit: the body written as JSON, then handed to the shell.
    ind.emit = [this](const tov::Json& body) {
      if (!tov::json_dump(body)) return false;
      app.emit(std::string(tov::voice::kVoiceEventName), body);
      indicator_events.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    ind.start_thread = [](std::function<void()>) { return true; };  // no hides: the panel stays
    // Sleeps return at once, so waits in delivery add nothing to the time; the indicator copies
    // the clocks on the next line, after this change.
    live->clocks.sleep_ms = [](uint64_t) {};
    ind.clocks = live->clocks;
    live->pasteboard = tov::voice::PasteboardSession(live->services.pasteboard);
    // Built after the services above are set, since both read them.
    live->delivery_services = tov::voice::delivery_services(live->services, [] { return true; }, live->clocks);
    live->capture_services.api = &tov::transcribe::fake_transcribe_api();
    live->microphone_authorization = [] { return tov::voice::MicrophoneAuthorization::Granted; };
    tov::voice::wire_session_desk(*live);
    // These overrides follow wire_session_desk so that they replace whatever it set.
    live->desk.require_capture_permissions = [] { return true; };
    live->desk.start_keyboard_listener = [] { return tov::voice::SessionDesk::Listener::Listening; };
    live->desk.keyboard_lost = [] { return false; };
    live->desk.step_permission_guidance = [](uint64_t) {};
    live->desk.play_cue = [](uint8_t) {};

    settings = tov::voice::default_voice_settings("local", tov::voice::compiled_catalogue().id);
    settings.model = tov::voice::compiled_catalogue().id;
    settings.mode = tov::voice::CaptureMode::WhileSpeaking;
    tov::voice::ShortcutChord chord{0, "D"};
    chord.add(tov::voice::ShortcutModifier::Control);
    settings.push_to_talk = tov::voice::ShortcutBinding::of(chord);
    live->shortcuts.push_to_talk = settings.push_to_talk;
    return true;
  }

  std::filesystem::path history() const { return home / "voice-history"; }

  void pass() {
    tov::voice::SessionPass p;
    p.settings = &settings;
    p.home_root = home;
    p.payload_base_url = std::nullopt;
    p.vocabulary_page = history() / "vocabulary.md";
    p.now_ms = live->clocks.monotonic_ms();
    // Moves every queued key out in order and clears the queue, so each key is handled by exactly
    // one pass.
    p.take_keys = [this] {
      std::vector<tov::voice::SessionKey> out(keys.begin(), keys.end());
      keys.clear();
      return out;
    };
    p.emit = [this](const tov::Json& body) {
      app.emit(std::string(tov::voice::kVoiceEventName), body);
      return true;
    };
    tov::voice::process_session_events(*live, p);
  }

  // Passes until `done`; false after 20 s.
  template <class Done>
  bool pass_until(Done done) {
    // `done` is checked before each pass, so a condition already true returns without passing; the
    // deadline is checked only between passes.
    auto until = Steady::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Steady::now() > until) return false;
      pass();
      // Leaves the processor to other threads, such as the capture worker, between passes.
      std::this_thread::yield();
    }
    return true;
  }

  // Presses push-to-talk and waits until the capture's document exists.
  bool press() {
    keys.push_back({tov::voice::SessionKey::Kind::Down, settings.push_to_talk.chord});
    pass();
    // The press must reach Listening within this single pass.
    if (live->session.phase.kind != tov::voice::SessionPhase::Kind::Listening) return false;
    if (!audio->wait_for(tov::platform::FakeAudioInput::StreamState::Playing)) return false;
    // Waits for a worker that has no report yet.
    return pass_until([this] { return live->worker && !live->worker->report; });
  }
  // Only queues the key; the next pass handles it, and a caller's timer started before this
  // includes that pass.
  void release() { keys.push_back({tov::voice::SessionKey::Kind::Up, settings.push_to_talk.chord}); }
  bool idle() const {
    return live->session.phase.kind == tov::voice::SessionPhase::Kind::Idle && tov::voice::session_quiet(*live);
  }

  void close() {
    // The session goes first, so nothing still holds files in the home when it is removed.
    live.reset();
    std::filesystem::remove_all(home);
  }
};

}  // namespace bench
