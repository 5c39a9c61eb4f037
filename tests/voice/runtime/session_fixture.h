#pragma once
// A started runtime whose live part is the real one, on the platform fakes:
// a microphone the test feeds, a panel, a capture worker on the fake speech
// library, a clock the test moves, key events the test queues and a desk
// whose delivery and listener answers the test scripts.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/fake_indicator_panel.h"
#include "transcribe/transcribe_fake.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_io.h"
#include "voice/pages/settings_store.h"
#include "voice/runtime/runtime_fixture.h"
#include "voice/runtime/session.h"

namespace tov::voice {
CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes);
}

namespace tov::voice::test {

class SessionFixture : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    catalogue = install_test_model(home.path(), "model bytes");
    transcribe::reset_fake_transcribe({.run_text = "hello world"});
  }
  void TearDown() override {
    stop_voice_for_exit();  // joins the session's threads before the home goes
    RuntimeFixture::TearDown();
  }

  VoiceRuntimeOptions session_options() {
    auto o = options(false);
    platform::FakeAudioScript mic;
    mic.format = {.linear_pcm = true, .sample_type = platform::SampleType::I16, .bits_per_channel = 16,
                  .channels = 1, .sample_rate = 16000.0};
    audio = std::make_shared<platform::FakeAudioInput>(mic);
    o.services.audio_input = audio;
    screens = std::make_shared<platform::FakeScreens>();
    screens->list = {platform::ScreenInfo{{0, 0, 1920, 1080}}};
    o.services.screens = screens;
    o.services.build_panel = [this](const WindowSpec& spec) -> std::expected<std::shared_ptr<platform::PanelWindow>, std::string> {
      panel_spec = spec;
      if (panel_fails) return std::unexpected(std::string("no panel"));
      return panel;
    };
    o.start_thread = [this](std::function<void()> body) {
      threads.push_back(std::move(body));
      return true;
    };
    o.clocks.sleep_ms = [this](uint64_t ms) { slept.push_back(ms); };
    o.build_live_part = voice_live_part([this](LiveSession& l) {
      use_fake_speech(l);
      auto& d = l.desk;
      d.require_capture_permissions = [this] { return permissions_ok; };
      d.start_keyboard_listener = [this] { return listener; };
      d.keyboard_listening = [this] { return listener == SessionDesk::Listener::Listening; };
      d.keyboard_lost = [this] { return std::exchange(lost, false); };
      d.take_keys = [this] {
        std::vector<SessionKey> out(keys.begin(), keys.end());
        keys.clear();
        return out;
      };
      d.freeze_delivery_target = [this] {
        calls.push_back("freeze");
        return std::optional<std::string>("display-1");
      };
      d.accessibility_denied = [] { return false; };
      d.release_delivery_target = [] {};
      d.start_change_count_reader = [this] { reader = true; };
      d.has_change_count_reader = [this] { return reader; };
      d.drop_change_count_reader = [this] { reader = false; };
      d.deliver_final_text = [this](const std::string& text, bool copy, bool paste) {
        calls.push_back("deliver " + text + (copy ? " copy" : "") + (paste ? " paste" : ""));
        return delivery;
      };
      d.write_pasteboard_text = [this](std::string_view text) {
        calls.push_back("pasteboard " + std::string(text));
        return pasteboard_ok;
      };
      d.end_shortcut_capture = [] {};
      d.play_cue = [this](uint8_t k) { cues.push_back(k); };
      d.main_display = [] { return std::string("main"); };
    });
    return o;
  }

  void start_session(const std::function<void(VoiceSettings&)>& edit = {}) { start_session_with(session_options(), edit); }

  // Starts Voice with `o` on settings that name the test's model, edited by `edit`.
  void start_session_with(VoiceRuntimeOptions o, const std::function<void(VoiceSettings&)>& edit = {}) {
    start(std::move(o));
    auto page = history() / "settings.md";
    auto current = read_voice_settings(page, default_voice_settings("local", pinned_model_id()));
    ASSERT_TRUE(current);
    VoiceSettings next = current->settings;
    next.model = catalogue.id;
    if (edit) edit(next);
    ASSERT_TRUE(save_voice_settings(page, next, current->revision));
    settings = next;
    write_ready(4712);
    finish_voice_start();
    ASSERT_NE(session, nullptr);
  }

  // Pump until the session is back to idle with no worker left.
  void finish() { ASSERT_TRUE(pump_until([&] { return phase() == SessionPhase::Kind::Idle && session_quiet(*session); })); }

  // After a final state the panel is hidden 2 s later.
  void expect_hidden_after_two_seconds() {
    EXPECT_TRUE(panel->visible);
    run_hides();
    EXPECT_FALSE(panel->visible);
    EXPECT_NE(std::find(slept.begin(), slept.end(), kIndicatorHideDelayMs), slept.end());
  }

  // A page's start for the composer with the test's model, `extra` on top.
  Json page_start(Json extra = Json::object()) {
    Json p{{"target", "tovalmere-composer"},
           {"mode", "after-recording"},
           {"language", "automatic"},
           {"provider", "local"},
           {"model", catalogue.id}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }

  void pump() {
    pump_voice_runtime();
    note_capture();
  }
  // The newest capture's id, noted while its session runs.
  void note_capture() {
    if (session && session->session.capture_id) last_capture = *session->session.capture_id;
  }
  std::string ask_noting(const std::string& command, const Json& payload = Json::object()) {
    auto r = ask(command, payload);
    note_capture();
    return r;
  }

  // The session's speech goes to the fake library, the microphone is allowed.
  void use_fake_speech(LiveSession& l) {
    session = &l;
    l.catalogue = &catalogue;
    l.capture_services.api = &transcribe::fake_transcribe_api();
    l.capture_services.catalogue = &catalogue;
    l.microphone_authorization = [] { return MicrophoneAuthorization::Granted; };
  }

  // Passes until `done` holds; the capture worker and the microphone run on
  // their own threads, so a pass may find nothing new yet.
  bool pump_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump();
      std::this_thread::yield();
    }
    return true;
  }

  SessionPhase::Kind phase() const { return session->session.phase.kind; }

  SessionKey down(const ShortcutBinding& b, bool held = false) {
    return SessionKey{SessionKey::Kind::Down, b.chord, false, false, held};
  }
  SessionKey up(const ShortcutBinding& b) { return SessionKey{SessionKey::Kind::Up, b.chord}; }
  SessionKey escape() { return SessionKey{SessionKey::Kind::Down, std::nullopt, true}; }

  // Feeds one batch of loud samples once the microphone's stream plays.
  void speak(size_t samples = 1600) {
    ASSERT_TRUE(audio->wait_for(platform::FakeAudioInput::StreamState::Playing));
    std::vector<int16_t> batch(samples, 8000);
    ASSERT_TRUE(audio->deliver_i16(batch));
  }

  // Runs the scheduled hide threads (each sleeps on the test's clock), then
  // the hides they posted to the main thread.
  void run_hides() {
    while (!threads.empty()) {
      auto t = std::move(threads.front());
      threads.pop_front();
      t();
    }
    app.main.run_pending();
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& b : events_of("indicator")) out.push_back(b.at("state").get<std::string>());
    return out;
  }
  std::string last_state() const {
    auto s = states();
    return s.empty() ? "" : s.back();
  }

  // "outcome failureKind" of the newest capture's document; "(none)" without one.
  std::string stored_outcome() {
    if (last_capture.empty()) return "(none)";
    auto text = tov::test::read_text(capture_document_path(history(), last_capture));
    auto field = [&](const std::string& key) -> std::string {
      auto at = text.find("\n" + key + ": ");
      if (at == std::string::npos) return "-";
      at += key.size() + 3;
      return text.substr(at, text.find('\n', at) - at);
    };
    return field("outcome") + " " + field("failureKind");
  }

  CompiledCatalogue catalogue;
  std::shared_ptr<platform::FakeAudioInput> audio;
  std::shared_ptr<platform::FakeScreens> screens;
  std::shared_ptr<platform::FakePanelWindow> panel = std::make_shared<platform::FakePanelWindow>();
  bool panel_fails = false;
  std::optional<WindowSpec> panel_spec;
  std::deque<std::function<void()>> threads;
  std::vector<uint64_t> slept;
  LiveSession* session = nullptr;
  std::string last_capture;
  VoiceSettings settings;

  bool permissions_ok = true;
  SessionDesk::Listener listener = SessionDesk::Listener::Listening;
  bool lost = false;
  std::deque<SessionKey> keys;
  bool reader = false;
  bool pasteboard_ok = true;
  DeliveryResult delivery{DeliveryResult::Kind::InsertedAndCopied};
  std::vector<std::string> calls;
  std::vector<int> cues;
};

}  // namespace tov::voice::test
