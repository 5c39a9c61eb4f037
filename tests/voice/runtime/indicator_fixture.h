#pragma once
// An indicator part on fakes: one screen, a panel, a manual main thread, a
// clock the test moves, and hide threads that run when the test says.
#include <deque>
#include <functional>
#include <vector>

#include "platform/fakes/fake_indicator_panel.h"
#include "shell/shell_fakes.h"
#include "voice/runtime/indicator.h"

namespace tov::test {

struct IndicatorRig {
  ManualMainThread main;
  platform::FakeScreens screens;
  std::shared_ptr<platform::FakePanelWindow> panel = std::make_shared<platform::FakePanelWindow>();
  uint64_t now = 10000;
  std::vector<Json> sent;
  bool emit_ok = true;
  std::deque<std::function<void()>> threads;  // delayed hides, not yet run
  std::vector<uint64_t> slept;
  voice::IndicatorPart part;
  voice::VoiceSession session;

  IndicatorRig() {
    screens.list = {platform::ScreenInfo{{0, 0, 1920, 1080}}};
    screens.pointer = {{100, 100}};
    part.main = &main;
    part.screens = &screens;
    part.window = panel;
    part.emit = [this](const Json& body) {
      sent.push_back(body);
      return emit_ok;
    };
    part.clocks.monotonic_ms = [this] { return now; };
    part.clocks.sleep_ms = [this](uint64_t ms) {
      slept.push_back(ms);
      now += ms;
    };
    part.start_thread = [this](std::function<void()> body) {
      threads.push_back(std::move(body));
      return true;
    };
  }
  // Runs the scheduled hide threads, then the hides they posted.
  void run_hides() {
    while (!threads.empty()) {
      auto t = std::move(threads.front());
      threads.pop_front();
      t();
    }
    main.run_pending();
  }
  std::string last_state() const { return sent.empty() ? "" : sent.back().at("state").get<std::string>(); }
};

}  // namespace tov::test
