/*
 * Exercises the key tap, key poster and pasteboard fakes. The tap passes scripted events and the
 * poster's keys to one callback, and marks only the posted keys as the poster's own. Construction
 * options and set_script make each fake refuse on demand. The pasteboard counts every change and
 * can inject another writer's text just before a chosen count read.
 */
#include <gtest/gtest.h>

#include "platform/fakes/fake_key_poster.h"
#include "platform/fakes/fake_key_tap.h"
#include "platform/fakes/fake_pasteboard.h"

namespace tov::platform {
namespace {

TEST(FakeKeyTap, DeliversWhatTheTestScriptsAndThePostersOwnKeys) {
  FakeKeyTap tap;
  // The poster is wired to the tap, so its paste keys arrive through the tap's callback after the
  // scripted event.
  FakeKeyPoster poster(&tap);
  std::vector<KeyTapEvent> seen;
  auto handle = tap.create("keys", [&](const KeyTapEvent& e) { seen.push_back(e); });
  ASSERT_TRUE(handle);
  EXPECT_EQ(tap.thread_name(), "keys");
  ASSERT_TRUE(tap.deliver({.type = KeyEventType::FlagsChanged, .flags = kKeyFlagCommand, .key_code = 55}));
  ASSERT_TRUE(poster.post_paste_key(true));
  ASSERT_TRUE(poster.post_paste_key(false));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].own_event);
  EXPECT_TRUE(seen[1].own_event && seen[2].own_event);
  EXPECT_EQ(poster.posted(), (std::vector<bool>{true, false}));
  // A simulated timeout switches the handle off until enable is called.
  EXPECT_TRUE(tap.disable(KeyEventType::TapDisabledByTimeout));
  EXPECT_FALSE((*handle)->is_enabled());
  EXPECT_TRUE((*handle)->enable());
  // Once the handle is released, deliver has no callback to reach and returns false.
  handle->reset();
  EXPECT_FALSE(tap.deliver({}));
}

TEST(FakeKeyTap, ScriptedRefusals) {
  FakeKeyTap tap({.listen_access = false, .fail_create = "no tap"});
  EXPECT_FALSE(tap.preflight_listen_access());
  auto handle = tap.create("keys", [](const KeyTapEvent&) {});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, "no tap");
  FakeKeyPoster poster;
  poster.set_fail(true);
  EXPECT_FALSE(poster.post_paste_key(true));
}

TEST(FakePasteboard, CountsEveryWriteAndPlaysOtherWriters) {
  // Items of the unreadable type are dropped from copy_items, so saved keeps only the UTF8_STRING
  // entry of the first item.
  FakePasteboard board({.unreadable_types = {"image/png"}});
  EXPECT_EQ(board.change_count(), 0u);
  board.external_write({PasteboardItem{{{"UTF8_STRING", "a"}, {"image/png", "png"}}}, PasteboardItem{{{"x/y", "b"}}}});
  auto saved = board.copy_items();
  EXPECT_EQ(saved, (std::vector<PasteboardItem>{PasteboardItem{{{"UTF8_STRING", "a"}}}, PasteboardItem{{{"x/y", "b"}}}}));
  // The count runs 1 after the external write, 2 after the clear and 3 after set_string.
  EXPECT_EQ(board.clear_contents(), 2u);
  EXPECT_TRUE(board.set_string("text"));
  EXPECT_EQ(board.text(), "text");
  // Another writer slips in just before the second read from now.
  board.before_count_read(2, [&] { board.external_text("theirs"); });
  EXPECT_EQ(board.change_count(), 3u);
  // The injected external_text raises the count to 4 before this second read, and its text
  // replaces "text".
  EXPECT_EQ(board.change_count(), 4u);
  EXPECT_EQ(board.text(), "theirs");
  EXPECT_TRUE(board.write_items(saved));
  EXPECT_EQ(board.items(), saved);
  board.set_script({.refuse_set_string = true, .refuse_write_items = true});
  EXPECT_FALSE(board.set_string("no"));
  EXPECT_FALSE(board.write_items(saved));
  // write_items made it 5; the two refused writes leave it there.
  EXPECT_EQ(board.count(), 5u);
}

}  // namespace
}  // namespace tov::platform
