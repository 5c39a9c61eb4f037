/*
 * Tests the cue-sound helpers against FakeSounds, each test starting from the "glass"/"purr"
 * session pair set in SetUp. play_sound accepts only ids from a case-sensitive table and turns
 * each kind of failure into its own user message. Every play stops the sound before playing it
 * again at the given volume. Cue kinds map onto the remembered session pair, and the tick plays
 * the stop sound at a lower volume. Previews play at the cue volume.
 */
#include "voice/runtime/sounds.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_sounds.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {
namespace {

using platform::FakeSounds;
using Event = FakeSounds::Event;

class CueSoundsTest : public ::testing::Test {
 protected:
  // The session sounds are per thread; every test starts from the first pair.
  void SetUp() override { remember_session_sounds("glass", "purr"); }
  std::shared_ptr<FakeSounds> fake = std::make_shared<FakeSounds>();
  // This is the same object as fake, seen through the platform::Sounds interface, so plays made
  // through sounds are recorded in fake->events.
  std::shared_ptr<platform::Sounds> sounds = fake;
};

TEST_F(CueSoundsTest, PlayAnswersEachFailureWithItsMessage) {
  struct Case {
    const char* what;
    std::string id;
    bool known = true;
    bool play_fails = false;
    std::string message{};  // empty: played
  };
  const Case cases[] = {
      {"played", "pop"},
      {"letter case counts", "Glass", true, false, "Choose a dictation sound."},
      {"not in the table", "basso", true, false, "Choose a dictation sound."},
      {"the system has no such sound", "tink", false, false, "This sound could not be opened."},
      {"no audio output", "purr", true, true, "This sound could not be played. Check your audio output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = std::make_shared<FakeSounds>();
    // With its known set emptied, the fake has no sound for any id. This lets an id that passes
    // the table check still fail to open.
    if (!c.known) f->known.clear();
    f->play_fails = c.play_fails;
    auto r = play_sound(f, c.id, 0.5f);
    // An empty expected message means the play must succeed. A failed result is compared by its
    // error text.
    EXPECT_EQ(r ? std::string() : r.error(), c.message);
  }
  // A null service gets the same message as a sound the system cannot open.
  EXPECT_EQ(play_sound(nullptr, "glass", 0.5f).error(), "This sound could not be opened.");
}

TEST_F(CueSoundsTest, APlayRestartsTheSameSoundAtTheGivenVolume) {
  ASSERT_TRUE(play_sound(sounds, "glass", 0.65f));
  ASSERT_TRUE(play_sound(sounds, "glass", 0.16f));
  // Each play is a Stop and then a Play at the new volume. The id is checked in lower case but
  // reaches the service capitalised, so "glass" arrives as "Glass".
  EXPECT_EQ(fake->events, (std::vector<Event>{{Event::Stop, "Glass", 0.65f},
                                              {Event::Play, "Glass", 0.65f},
                                              {Event::Stop, "Glass", 0.16f},
                                              {Event::Play, "Glass", 0.16f}}));
}

TEST_F(CueSoundsTest, CuesPlayTheSessionSoundsAndTheTickAtItsOwnVolume) {
  remember_session_sounds("pop", "tink");
  play_cue_sound(sounds, kCueStart);
  play_cue_sound(sounds, kCueTick);
  play_cue_sound(sounds, kCueStop);
  play_cue_sound(sounds, 7);  // every kind above 2 is the stop cue
  // With the pair ("pop", "tink"), start plays Pop at 0.65, tick plays the stop sound Tink at
  // 0.16, and stop plays Tink at 0.65. These are the same two volumes used in the restart test.
  EXPECT_EQ(fake->plays(), (std::vector<Event>{{Event::Play, "Pop", 0.65f},
                                               {Event::Play, "Tink", 0.16f},
                                               {Event::Play, "Tink", 0.65f},
                                               {Event::Play, "Tink", 0.65f}}));
  // A failing cue is silent.
  fake->play_fails = true;
  // Neither of these calls returns anything to check. The test passes as long as a failing fake
  // and a null service are handled without error.
  play_cue_sound(sounds, kCueStart);
  play_cue_sound(nullptr, kCueStart);
}

TEST_F(CueSoundsTest, SessionSoundsChangeOnlyAsAPairOfKnownIds) {
  using Pair = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(session_sounds(), Pair("glass", "purr"));
  remember_session_sounds("tink", "Pop");
  // "Pop" is not a known id because letter case counts, so the whole pair is refused and the
  // earlier pair stays.
  EXPECT_EQ(session_sounds(), Pair("glass", "purr"));
  std::string start = "pop", stop = "tink";
  remember_session_sounds(start, stop);
  start = "xxx";  // the session keeps its own ids, not the caller's text
  EXPECT_EQ(session_sounds(), Pair("pop", "tink"));
}

TEST_F(CueSoundsTest, PreviewPlaysAtTheCueVolume) {
  EXPECT_TRUE(preview_sound(sounds, "purr"));
  EXPECT_EQ(preview_sound(sounds, "Purr").error(), "Choose a dictation sound.");
  // Only the first preview reaches the service. The mis-cased id is refused before anything is
  // played.
  EXPECT_EQ(fake->plays(), (std::vector<Event>{{Event::Play, "Purr", 0.65f}}));
}

// A new sound service (a new object at perhaps the old address) never plays
// through sounds of the one before.
TEST_F(CueSoundsTest, ANewServiceGetsItsOwnSounds) {
  ASSERT_TRUE(play_sound(sounds, "pop", 0.65f));
  fake.reset();
  sounds.reset();
  auto next = std::make_shared<FakeSounds>();
  ASSERT_TRUE(play_sound(next, "pop", 0.65f));
  // Only the new fake's own plays are counted, so a sound created for the reset service is not
  // reused.
  EXPECT_EQ(next->plays().size(), 1u);
}

}  // namespace
}  // namespace tov::voice
