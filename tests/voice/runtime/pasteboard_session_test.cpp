/*
 * Tests the pasteboard session that delivers dictated text through the clipboard. Opening a
 * session records the board's change count as base_count. Writes are checked against that count,
 * so a change made by another writer makes them fail and closes the session. A session then ends
 * with finish after a confirmed insertion or with end without one, optionally restoring the
 * earlier items, and the pair of outcomes comes back as a DeliveryResult. The last test covers a
 * reader that sends the change count once over a oneshot channel.
 */
#include "voice/runtime/pasteboard_session.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_pasteboard.h"

namespace tov::voice {
namespace {

using platform::FakePasteboard;
using platform::PasteboardItem;

// An item with two types; a script can mark text/html unreadable to show that restore keeps only
// readable types.
const PasteboardItem kSecret{{{platform::kPasteboardTypeText, "hunter2"}, {"text/html", "<b>hunter2</b>"}}};
const PasteboardItem kImage{{{"image/png", "PNG..."}}};

// A session bound to a fresh fake board, one per test.
struct Board {
  std::shared_ptr<FakePasteboard> fake = std::make_shared<FakePasteboard>();
  PasteboardSession session{fake};
};

// Outside a session the write replaces the text, stores the resulting change count in written and
// saves no earlier items; opening a session clears written.
TEST(PasteboardSession, AWriteOutsideASessionLeavesTheTextAndRecordsIt) {
  Board b;
  b.fake->external_write({kSecret});
  auto w = write_pasteboard_text(b.session, "dictated", false, 0);
  ASSERT_TRUE(w);
  // The returned value is the board's change count right after the write.
  EXPECT_EQ(*w, b.fake->count());
  EXPECT_EQ(b.session.written, w);
  EXPECT_FALSE(b.session.open);
  EXPECT_FALSE(b.session.saved_items);
  EXPECT_EQ(b.fake->text(), "dictated");
  // The next delivery's opening forgets it.
  open_pasteboard_session(b.session);
  EXPECT_FALSE(b.session.written);
  EXPECT_EQ(b.session.base_count, b.fake->count());
}

TEST(PasteboardSession, RestorePutsBackEveryItemWithItsReadableTypes) {
  Board b;
  b.fake->set_script({.unreadable_types = {"text/html"}});
  b.fake->external_write({kSecret, kImage});
  open_pasteboard_session(b.session);
  auto w = write_pasteboard_in_session(b.session, "dictated", b.session.base_count);
  ASSERT_TRUE(w);
  EXPECT_EQ(b.fake->text(), "dictated");
  // The restore's empty result goes with both items coming back in full, apart from the unreadable
  // type.
  EXPECT_FALSE(restore_pasteboard(b.session, b.session.base_count, *w));
  // text/html could not be read, so the first item returns with its text type only, and the image
  // item returns whole.
  const std::vector<PasteboardItem> expected = {PasteboardItem{{{platform::kPasteboardTypeText, "hunter2"}}}, kImage};
  EXPECT_EQ(b.fake->items(), expected);
  EXPECT_FALSE(b.session.open);
  EXPECT_FALSE(b.session.saved_items);
}

// Each case opens a session over kSecret or an empty board and writes "dictated". Another writer
// may then replace it, or restore may be refused, before the session ends with finish (confirmed)
// or end. When another writer's text is there, restore leaves it alone.
TEST(PasteboardSession, EndingsGiveThePairTheClipboardAllows) {
  struct Case {
    const char* what;
    bool confirmed, restore, other_writes_after, refuse_restore, empty_before;
    DeliveryResult::Kind kind;
    FailureKind failure;  // Saved: saved_failure; Inserted: Clipboard means copy_failed
    std::optional<std::string> clipboard_after;
  };
  using K = DeliveryResult::Kind;
  const Case cases[] = {
      {"confirmed, keep", true, false, false, false, false, K::InsertedAndCopied, FailureKind::None, "dictated"},
      {"confirmed, keep, replaced", true, false, true, false, false, K::Inserted, FailureKind::None, "other"},
      {"confirmed, restore", true, true, false, false, false, K::Inserted, FailureKind::None, "hunter2"},
      {"confirmed, restore, empty before", true, true, false, false, true, K::Inserted, FailureKind::None,
       std::nullopt},
      {"confirmed, restore, replaced", true, true, true, false, false, K::Inserted, FailureKind::None, "other"},
      {"confirmed, restore refused", true, true, false, true, false, K::Inserted, FailureKind::Clipboard,
       std::nullopt},
      {"not inserted, keep", false, false, false, false, false, K::Copied, FailureKind::None, "dictated"},
      {"not inserted, keep, replaced", false, false, true, false, false, K::Saved, FailureKind::Insertion, "other"},
      {"not inserted, restore", false, true, false, false, false, K::Saved, FailureKind::Insertion, "hunter2"},
      {"not inserted, restore, replaced", false, true, true, false, false, K::Saved, FailureKind::Insertion,
       "other"},
      {"not inserted, restore refused", false, true, false, true, false, K::Saved, FailureKind::Clipboard,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    if (!c.empty_before) b.fake->external_write({kSecret});
    open_pasteboard_session(b.session);
    const uint64_t base = b.session.base_count;
    auto w = write_pasteboard_in_session(b.session, "dictated", base);
    ASSERT_TRUE(w);
    if (c.other_writes_after) b.fake->external_text("other");
    if (c.refuse_restore) b.fake->set_script({.refuse_write_items = true});
    // finish is taken only for a confirmed insertion; both calls take the same base count and
    // written count.
    auto r = c.confirmed ? finish_pasteboard_session(base, c.restore, *w, b.session)
                         : end_pasteboard_session(base, c.restore, *w, b.session);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Saved) {
      EXPECT_EQ(r.saved_failure, c.failure);
    }
    if (c.kind == K::Inserted) {
      EXPECT_EQ(r.copy_failed, c.failure == FailureKind::Clipboard);
    }
    EXPECT_EQ(b.fake->text(), c.clipboard_after);
    EXPECT_FALSE(b.session.open);
    EXPECT_FALSE(b.session.written);
  }
}

// Each block uses a fresh board and checks that a failed write leaves the board as the other
// writer or the earlier contents left it.
TEST(PasteboardSession, WritesThatRaceAnotherWriterFail) {
  // Changed between the opening and the write: nothing written, session closed.
  {
    Board b;
    b.fake->external_write({kSecret});
    open_pasteboard_session(b.session);
    b.fake->external_text("copied meanwhile");
    EXPECT_FALSE(write_pasteboard_in_session(b.session, "dictated", b.session.base_count));
    EXPECT_EQ(b.fake->text(), "copied meanwhile");
    EXPECT_FALSE(b.session.open);
  }
  // Written right after our clear: the write fails and leaves theirs alone.
  {
    Board b;
    b.fake->external_write({kSecret});
    open_pasteboard_session(b.session);
    // Reads: session check, two expected-count checks, then the one after the clear.
    b.fake->before_count_read(4, [&] { b.fake->external_text("theirs"); });
    EXPECT_FALSE(write_pasteboard_in_session(b.session, "dictated", b.session.base_count));
    EXPECT_EQ(b.fake->text(), "theirs");
    EXPECT_FALSE(b.session.open);
  }
  // The text refused: the earlier items come back.
  {
    Board b;
    b.fake->external_write({kSecret, kImage});
    b.fake->set_script({.refuse_set_string = true});
    open_pasteboard_session(b.session);
    EXPECT_FALSE(write_pasteboard_in_session(b.session, "dictated", b.session.base_count));
    // When set_string is refused, the write puts both earlier items back and leaves written unset.
    EXPECT_EQ(b.fake->items(), (std::vector<PasteboardItem>{kSecret, kImage}));
    EXPECT_FALSE(b.session.written);
  }
  // A stale base count.
  {
    Board b;
    open_pasteboard_session(b.session);
    // A base count that differs from the board's makes the write fail before anything is cleared
    // or written.
    EXPECT_FALSE(write_pasteboard_in_session(b.session, "dictated", b.session.base_count + 1));
    EXPECT_EQ(b.fake->text(), std::nullopt);
  }
}

// The reader sends one count and then drops its sender, so the next recv fails; with no pasteboard
// the sender is gone at once.
TEST(PasteboardSession, TheReaderHandsOverTheCountOnce) {
  auto fake = std::make_shared<FakePasteboard>();
  fake->external_text("a");
  fake->external_text("b");
  auto reader = start_pasteboard_change_count_reader(fake);
  auto count = reader.recv();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_FALSE(reader.recv());  // one message, then the sender is gone

  // No clipboard: a reader that never answers.
  auto none = start_pasteboard_change_count_reader(nullptr);
  EXPECT_EQ(none.try_recv().error(), RecvError::Disconnected);

  // Nobody listening: the number is dropped.
  auto [tx, rx] = oneshot_channel<uint64_t>();
  rx.reset();
  // Sending to a receiver already dropped must simply return; nothing else is checked.
  read_pasteboard_change_count(*fake, std::move(tx));
}

}  // namespace
}  // namespace tov::voice
