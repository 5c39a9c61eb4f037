/*
 * Table-driven checks of OwnKeyLedger: each case replays notes of posted keys and takes of seen
 * keys against a fake clock, and every take must answer whether it consumed a matching, unexpired
 * note. A fresh ledger per case keeps cases apart.
 */
#include "platform/linux/own_key_ledger.h"

#include <gtest/gtest.h>

namespace tov::platform {
namespace {

TEST(OwnKeyLedger, ConsumesOnlyMatchingUnexpiredNotes) {
  struct Step {
    uint64_t at;
    enum { Note, Take } op;
    uint32_t keycode;
    bool press;
    bool own = false;  // for Take: the answer wanted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a note is taken once", {{0, Step::Note, 55, true}, {1, Step::Take, 55, true, true}, {2, Step::Take, 55, true, false}}},
      {"direction must match", {{0, Step::Note, 55, true}, {1, Step::Take, 55, false, false}, {2, Step::Take, 55, true, true}}},
      {"key must match", {{0, Step::Note, 55, true}, {1, Step::Take, 37, true, false}}},
      {"expired notes swallow nothing", {{0, Step::Note, 55, true}, {1000, Step::Take, 55, true, false}}},
      {"just before expiry", {{0, Step::Note, 55, true}, {999, Step::Take, 55, true, true}}},
      {"nothing noted", {{0, Step::Take, 55, true, false}}},
      {"a chord in order",
       {{0, Step::Note, 37, true},
        {0, Step::Note, 55, true},
        {0, Step::Note, 55, false},
        {0, Step::Note, 37, false},
        {5, Step::Take, 37, true, true},
        {5, Step::Take, 55, true, true},
        {5, Step::Take, 55, false, true},
        {5, Step::Take, 37, false, true},
        {5, Step::Take, 37, false, false}}},
      {"an unmatched older note does not block a later one",
       {{0, Step::Note, 10, true}, {0, Step::Note, 55, true}, {1, Step::Take, 55, true, true}, {2, Step::Take, 10, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t now = 0;
    // With a lifetime of 1000 clock units, a note made at 0 is still taken at 999 but not at 1000,
    // as the two expiry cases show.
    OwnKeyLedger ledger([&] { return now; }, 1000);
    for (const auto& s : c.steps) {
      // The clock lambda reads `now`, so each step sets the time before it notes or takes.
      now = s.at;
      if (s.op == Step::Note)
        ledger.note_posted(s.keycode, s.press);
      else
        EXPECT_EQ(ledger.take_own(s.keycode, s.press), s.own) << "at " << s.at;
    }
  }
}

}  // namespace
}  // namespace tov::platform
