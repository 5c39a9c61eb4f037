#pragma once
// In-process sounds for tests: a set of known names, and a log of every play
// and stop with the volume it used.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sounds.h"

namespace tov::platform {

class FakeSounds : public Sounds {
 public:
  struct Event {
    enum Kind { Play, Stop } kind;
    std::string name;
    float volume;
    bool operator==(const Event&) const = default;
  };
  std::set<std::string, std::less<>> known{"Glass", "Tink", "Pop", "Purr"};
  bool play_fails = false;
  std::vector<Event> events;

  std::unique_ptr<Sound> sound_named(std::string_view name) override {
    if (!known.contains(name)) return nullptr;
    return std::make_unique<FakeSound>(this, std::string(name));
  }
  // The plays only, as (name, volume).
  std::vector<Event> plays() const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.kind == Event::Play) out.push_back(e);
    return out;
  }

 private:
  class FakeSound : public Sound {
   public:
    FakeSound(FakeSounds* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void set_volume(float volume) override { volume_ = volume; }
    void stop() override { owner_->events.push_back({Event::Stop, name_, volume_}); }
    bool play() override {
      if (owner_->play_fails) return false;
      owner_->events.push_back({Event::Play, name_, volume_});
      return true;
    }

   private:
    FakeSounds* owner_;
    std::string name_;
    float volume_ = 1.0f;
  };
};

}  // namespace tov::platform
