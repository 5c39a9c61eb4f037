/*
 * Checks the sound lookup. find_sound matches an id exactly, with no case folding or trimming, and
 * returns its label and system sound name. sound_choices lists four sounds, from "glass" to
 * "purr".
 */
#include "voice/pages/sound_choices.h"

#include <gtest/gtest.h>

namespace tov::voice {
namespace {

TEST(SoundChoices, FindSound) {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> label;
    std::string_view system_name;
  } cases[] = {
      {"glass", "Glass chime", "Glass"}, {"tink", "Soft tick", "Tink"}, {"pop", "Water drop", "Pop"},
      {"purr", "Gentle pulse", "Purr"},  {"Glass", std::nullopt, ""},   {"", std::nullopt, ""},
      {"glass ", std::nullopt, ""},      {"basso", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = find_sound(c.id);
    ASSERT_EQ(s.has_value(), c.label.has_value()) << c.id;
    if (!s) continue;
    EXPECT_EQ(s->id, c.id);
    EXPECT_EQ(s->label, *c.label);
    EXPECT_EQ(s->system_name, c.system_name);
  }
  // The size is asserted first, so index 3 is in range.
  ASSERT_EQ(sound_choices().size(), 4u);
  EXPECT_EQ(sound_choices()[0].id, "glass");
  EXPECT_EQ(sound_choices()[3].id, "purr");
}

}  // namespace
}  // namespace tov::voice
