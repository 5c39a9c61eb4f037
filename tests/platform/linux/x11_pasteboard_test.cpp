/*
 * Exercises the X11 pasteboard on a private X server, with xclip and raw Xlib clients as the other
 * side of the clipboard. Tests cover the targets it serves, how its change count follows its own
 * writes and other owners, copying and restoring earlier contents with all their types, transfers
 * sent in increments, owners and readers that misbehave, and shutdown. Each fixture test gets its
 * own display and a pasteboard whose reads wait at most two seconds.
 */
#include "platform/linux/x11_pasteboard.h"

#include <gtest/gtest.h>

#include "platform/linux/x11_test_display.h"

// After the test headers: Xlib defines macros (None, Bool) they use as names.
#include <X11/Xlib.h>

namespace tov::platform {
namespace {

// Returns the bytes of the first type named `type`, searching items in order, or nullopt when no
// item carries it.
std::optional<std::string> text_of(const std::vector<PasteboardItem>& items, const std::string& type) {
  for (const auto& item : items)
    for (const auto& d : item.types)
      if (d.type == type) return d.bytes;
  return std::nullopt;
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = test::own_display();
    REQUIRE_DISPLAY(display, "no private X server could be started");
    // The wait bounds how long a read waits on another owner;
    // AnOwnerThatNeverAnswersCostsABoundedWait relies on it to finish.
    auto made = make_x11_pasteboard({.display = display->name(), .wait = std::chrono::milliseconds(2000)});
    ASSERT_TRUE(made) << made.error().message;
    board = std::move(*made);
  }

  // A nonzero exit code means the owner offered no such target or there is no owner.
  test::RunResult xclip_out(const std::string& target) {
    return test::run_x(display->name(), {"xclip", "-selection", "clipboard", "-o", "-t", target});
  }

  // Another client takes the clipboard with `text` and serves it until it loses it.
  std::unique_ptr<test::Spawned> other_client_offers(const std::string& text) {
    // The counter is bumped first and reused in the path below, so each offer gets its own file.
    test::write_text(dir / ("offer-" + std::to_string(++offers)), text);
    test::RunOptions o;
    o.env["DISPLAY"] = display->name();
    // Read before spawning, so any rise after it is the new client taking the clipboard.
    uint64_t before = board->change_count();
    auto client = std::make_unique<test::Spawned>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i",
                                 (dir / ("offer-" + std::to_string(offers))).string()},
        o);
    // Taking the clipboard is a change we count: that is the signal it owns it.
    EXPECT_TRUE(test::wait_until([&] { return board->change_count() > before; }));
    return client;
  }

  // Declared before `board`, so the board is destroyed first while its X server still runs.
  std::unique_ptr<test::VirtualDisplay> display;
  std::unique_ptr<Pasteboard> board;
  test::TempDir dir;
  int offers = 0;
};

TEST_F(X11PasteboardTest, ServesItsTextToOtherClients) {
  const std::string text = "Grüße, dictated ✓";
  ASSERT_TRUE(board->set_string(text));
  struct Case {
    const char* target;
    std::optional<std::string> want;
  };
  // STRING is refused for this text, which holds a check mark, while café gets STRING in the next
  // test.
  const Case cases[] = {{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}, {"STRING", std::nullopt}, {"image/png", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = xclip_out(c.target);
    if (c.want) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, *c.want);
    } else {
      EXPECT_NE(r.exit_code, 0);
    }
  }
  auto targets = xclip_out("TARGETS");
  // TARGETS and TIMESTAMP come first, then the text types; STRING is absent for this text.
  EXPECT_EQ(targets.out, "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\n");
}

TEST_F(X11PasteboardTest, OffersLatin1TextAsStringToo) {
  ASSERT_TRUE(board->set_string("café"));
  // \xE9 is é as one Latin-1 byte, where UTF8_STRING gives its two UTF-8 bytes.
  EXPECT_EQ(xclip_out("STRING").out, "caf\xE9");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "café");
}

TEST_F(X11PasteboardTest, CountsItsOwnChangesAtOnce) {
  uint64_t c0 = board->change_count();
  ASSERT_TRUE(board->set_string("one"));
  // Own writes count at once, with no wait on the server: one set_string adds 1 and clear_contents
  // returns c0 + 2.
  EXPECT_EQ(board->change_count(), c0 + 1);
  uint64_t n = board->clear_contents();
  EXPECT_EQ(n, c0 + 2);
  EXPECT_EQ(board->change_count(), n);
  EXPECT_TRUE(board->copy_items().empty());
  EXPECT_NE(xclip_out("UTF8_STRING").exit_code, 0);
}

TEST_F(X11PasteboardTest, SeesAndCopiesAnotherClientsText) {
  ASSERT_TRUE(board->set_string("ours"));
  uint64_t ours = board->change_count();
  auto client = other_client_offers("theirs");
  EXPECT_GT(board->change_count(), ours);
  auto items = board->copy_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text_of(items, "UTF8_STRING"), "theirs");
  // TARGETS is a meta-target and is never copied as a type of the item.
  for (const auto& d : items[0].types) EXPECT_NE(d.type, "TARGETS");
  // The other client leaving changes the clipboard too.
  uint64_t before = board->change_count();
  // Ending xclip drops its ownership, so the count rises again and nothing is left to copy.
  client->stop(SIGTERM);
  EXPECT_TRUE(test::wait_until([&] { return board->change_count() > before; }));
  EXPECT_TRUE(board->copy_items().empty());
}

TEST_F(X11PasteboardTest, RestoresTheEarlierContents) {
  auto client = other_client_offers("the earlier text");
  auto saved = board->copy_items();
  ASSERT_EQ(text_of(saved, "UTF8_STRING"), "the earlier text");
  ASSERT_TRUE(board->set_string("dictated"));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "dictated");
  uint64_t before = board->change_count();
  // Writing the saved items back counts as exactly one change, and copying them again gives back
  // the same items.
  ASSERT_TRUE(board->write_items(saved));
  EXPECT_EQ(board->change_count(), before + 1);
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "the earlier text");
  EXPECT_EQ(board->copy_items(), saved);
}

TEST_F(X11PasteboardTest, OffersEveryTypeOfEarlierCopiesOnce) {
  std::vector<PasteboardItem> copies = {
      PasteboardItem{{{"text/html", "<b>bold</b>"}, {"UTF8_STRING", "bold"}}},
      PasteboardItem{{{"UTF8_STRING", "second item"}, {"image/png", std::string("\x89PNG\0\1", 6)}}}};
  ASSERT_TRUE(board->write_items(copies));
  // Each type is listed once in first-seen order; UTF8_STRING, present in both items, is served
  // from the first ("bold", not "second item").
  EXPECT_EQ(xclip_out("TARGETS").out, "TARGETS\nTIMESTAMP\ntext/html\nUTF8_STRING\nimage/png\n");
  EXPECT_EQ(xclip_out("text/html").out, "<b>bold</b>");
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "bold");
  // The PNG bytes include a NUL and must come back whole.
  EXPECT_EQ(xclip_out("image/png").out, std::string("\x89PNG\0\1", 6));
}

TEST_F(X11PasteboardTest, ReadsLargeTextSentInIncrements) {
  std::string big;
  // Over three million bytes of numbered lines, big enough to need an incremental transfer each
  // way.
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + "\n";
  auto client = other_client_offers(big);
  auto items = board->copy_items();
  auto got = text_of(items, "UTF8_STRING");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both huge strings.
  EXPECT_TRUE(*got == big);
  // And serves it again whole.
  ASSERT_TRUE(board->write_items(items));
  auto r = xclip_out("UTF8_STRING");
  EXPECT_EQ(r.out.size(), big.size());
}

TEST_F(X11PasteboardTest, AnOwnerThatNeverAnswersCostsABoundedWait) {
  // This client takes CLIPBOARD but never reads its events, so requests sent to it are never
  // answered.
  Display* silent = XOpenDisplay(display->name().c_str());
  ASSERT_TRUE(silent);
  Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  uint64_t before = board->change_count();
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
  XSync(silent, False);
  // Checked without waiting: the takeover is already counted once XSync returns.
  EXPECT_EQ(board->change_count(), before + 1);
  // Its requests are never read, so nothing is ever answered.
  EXPECT_TRUE(board->copy_items().empty());
  // After the bounded wait the pasteboard can take the clipboard back and serve again.
  ASSERT_TRUE(board->set_string("still works"));
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "still works");
  XCloseDisplay(silent);
}

TEST_F(X11PasteboardTest, AReaderThatVanishesBeforeTheAnswerHarmsNothing) {
  ASSERT_TRUE(board->set_string("kept"));
  Display* reader = XOpenDisplay(display->name().c_str());
  ASSERT_TRUE(reader);
  Window w = XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(reader, "CLIPBOARD", False);
  // The reply is asked into property P on a window destroyed right after, so it targets a window
  // that is gone.
  XConvertSelection(reader, clipboard, XInternAtom(reader, "UTF8_STRING", False), XInternAtom(reader, "P", False), w,
                    CurrentTime);
  XDestroyWindow(reader, w);  // our answer then goes to a window that is gone
  XSync(reader, False);
  XCloseDisplay(reader);
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "kept");
}

TEST_F(X11PasteboardTest, StopsCleanlyAndLeavesNoThread) {
  ASSERT_TRUE(board->set_string("x"));
  // After set_string a thread named tovalmere-clip runs; resetting the board must end it.
  EXPECT_TRUE(test::has_thread("tovalmere-clip"));
  board.reset();
  EXPECT_FALSE(test::has_thread("tovalmere-clip"));
  // What it offered went with it.
  EXPECT_NE(xclip_out("UTF8_STRING").exit_code, 0);
}

TEST(X11Pasteboard, NoDisplayIsAnError) {
  // With no server on :999 the pasteboard cannot be made, and it says why.
  auto made = make_x11_pasteboard({.display = ":999"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "the X display could not be opened");
}

}  // namespace
}  // namespace tov::platform
