// Delivery results: writing them, the composer's acknowledgement and its
// expiry, and the save retry with its limit.
#include <gtest/gtest.h>

#include "voice/runtime/delivery_results.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/indicator_fixture.h"

namespace tov::voice {
namespace {

using K = SessionPhase::Kind;
using O = CaptureOutcome;
using F = FailureKind;
using R = DeliveryResult;

struct Rig : test::IndicatorRig {
  DeliverySlots slots;
  int failures_left = 0;  // saves that fail before one succeeds; -1: all fail
  std::vector<std::tuple<std::string, O, F>> written;
  std::vector<std::string> notices;
  DeliveryContext ctx{session, part, slots};
  CaptureRecordRef record{"cap-1", "/history/cap-1.md"};

  Rig() {
    ctx.write = [this](const std::filesystem::path& doc, O o, F f) -> CaptureFileStatus {
      if (failures_left != 0) {
        if (failures_left > 0) --failures_left;
        return std::unexpected(CaptureFileError{});
      }
      written.emplace_back(doc.string(), o, f);
      return {};
    };
    set_dictation_notice_hook([this](std::string_view text, bool) { notices.emplace_back(text); });
    clear_dictation_notice();
  }
  ~Rig() { set_dictation_notice_hook({}); }

  // A composer delivery awaiting the page's answer for session 3.
  void compose() {
    part.session_counter = 3;
    session.phase = {K::Delivering};
    session.composer = true;
    session.delivery_pending = true;
    await_composer_delivery(ctx, "voice-session-3", record);
  }
  Answer<Json> ack(const Json& payload) { return acknowledge_delivery(ctx, payload); }
};

TEST(DeliveryResults, DocumentPairs) {
  struct Case {
    R result;
    O outcome;
    F kind;
  };
  const Case cases[] = {
      {R{R::Kind::InsertedAndCopied}, O::InsertedAndCopied, F::None},
      {R{R::Kind::Inserted}, O::Inserted, F::None},
      {R{R::Kind::Inserted, true}, O::Inserted, F::Clipboard},
      {R{R::Kind::Copied}, O::Copied, F::Insertion},
      {R{R::Kind::Saved, false, F::Insertion}, O::Saved, F::Insertion},
      {R{R::Kind::Saved, false, F::Clipboard}, O::Saved, F::Clipboard},
  };
  for (const auto& c : cases) EXPECT_EQ(document_pair(c.result), std::make_pair(c.outcome, c.kind));
  Rig rig;
  rig.failures_left = 1;
  EXPECT_EQ(save_delivery_result(rig.ctx.write, rig.record, R{}).error(), kDeliveryNotSaved);
}

TEST(DeliveryResults, AcknowledgementAnswers) {
  struct Case {
    const char* name;
    Json payload;
    bool pending;
    std::string error;  // empty: null reply
    const char* written_outcome;
  };
  const Case cases[] = {
      {"inserted", {{"sessionId", "voice-session-3"}, {"result", "inserted"}}, true, "", "inserted"},
      {"refused", {{"sessionId", "voice-session-3"}, {"result", "refused"}}, true, "", "saved"},
      {"missing id", {{"result", "inserted"}}, true, "Voice is missing sessionId.", nullptr},
      {"missing result", {{"sessionId", "voice-session-3"}}, true, "Voice is missing result.", nullptr},
      {"letter case", {{"sessionId", "voice-session-3"}, {"result", "Inserted"}}, true,
       "Choose a Voice delivery result.", nullptr},
      {"nothing pending", {{"sessionId", "voice-session-3"}, {"result", "inserted"}}, false,
       std::string(kDeliveryNotPending), nullptr},
      {"earlier session", {{"sessionId", "voice-session-2"}, {"result", "inserted"}}, true,
       std::string(kDeliveryNotPending), nullptr},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.pending) rig.compose();
    auto reply = rig.ack(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_TRUE(reply->is_null());
      ASSERT_EQ(rig.written.size(), 1u) << c.name;
      EXPECT_EQ(std::get<0>(rig.written[0]), "/history/cap-1.md");
      EXPECT_EQ(capture_outcome_name(std::get<1>(rig.written[0])), c.written_outcome);
      EXPECT_EQ(rig.session.phase.kind, K::Idle) << c.name;
      EXPECT_EQ(rig.last_state(), std::get<1>(rig.written[0]) == O::Inserted ? "inserted" : "saved-insertion");
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
      EXPECT_TRUE(rig.written.empty()) << c.name;
      // An earlier session's answer leaves the current delivery awaited.
      EXPECT_EQ(bool(rig.slots.pending), c.pending) << c.name;
    }
  }
}

TEST(DeliveryResults, AcknowledgementOfADeliveryTheSessionNoLongerAwaits) {
  Rig rig;
  rig.compose();
  rig.session.delivery_pending = false;  // the session moved on
  auto reply = rig.ack({{"sessionId", "voice-session-3"}, {"result", "inserted"}});
  EXPECT_EQ(reply.error(), kDeliveryNotPending);
  EXPECT_FALSE(rig.slots.pending);
  EXPECT_TRUE(rig.written.empty());
}

TEST(DeliveryResults, SecondAcknowledgementIsNoLongerPending) {
  Rig rig;
  rig.compose();
  Json p{{"sessionId", "voice-session-3"}, {"result", "inserted"}};
  EXPECT_TRUE(rig.ack(p));
  EXPECT_EQ(rig.ack(p).error(), kDeliveryNotPending);
}

TEST(DeliveryResults, ExpiryWritesARefusalAfterFiveSeconds) {
  Rig rig;
  rig.compose();
  rig.now += kPendingDeliveryMs - 1;
  expire_pending_delivery(rig.ctx);
  EXPECT_TRUE(rig.slots.pending);
  rig.now += 1;
  expire_pending_delivery(rig.ctx);
  EXPECT_FALSE(rig.slots.pending);
  ASSERT_EQ(rig.written.size(), 1u);
  EXPECT_EQ(std::get<1>(rig.written[0]), O::Saved);
  EXPECT_EQ(std::get<2>(rig.written[0]), F::Insertion);
  EXPECT_EQ(rig.ack({{"sessionId", "voice-session-3"}, {"result", "inserted"}}).error(), kDeliveryNotPending);
}

TEST(DeliveryResults, AcknowledgementWhileTheHistoryCannotSave) {
  Rig rig;
  rig.compose();
  rig.failures_left = 2;
  EXPECT_EQ(rig.ack({{"sessionId", "voice-session-3"}, {"result", "inserted"}}).error(), kDeliveryStillSaving);
  ASSERT_TRUE(rig.slots.retry);
  EXPECT_EQ(rig.session.phase.kind, K::Delivering);
  // 100 ms, then 200 ms later the history takes it and the session ends.
  rig.now += 100;
  retry_delivery_save(rig.ctx);
  ASSERT_TRUE(rig.slots.retry);
  EXPECT_EQ(rig.slots.retry->next_attempt_ms, rig.now + 200);
  rig.now += 200;
  retry_delivery_save(rig.ctx);
  EXPECT_FALSE(rig.slots.retry);
  ASSERT_EQ(rig.written.size(), 1u);
  EXPECT_EQ(std::get<1>(rig.written[0]), O::Inserted);
  EXPECT_EQ(rig.session.phase.kind, K::Idle);
  EXPECT_EQ(rig.last_state(), "inserted");
}

TEST(DeliveryResults, RetryWaitsGrowThenTheSaveIsGivenUp) {
  Rig rig;
  rig.session.phase = {K::Delivering};
  rig.session.composer = false;
  rig.failures_left = -1;
  finish_application_delivery(rig.ctx, rig.record, R{R::Kind::InsertedAndCopied}, true, false);
  ASSERT_TRUE(rig.slots.retry);
  std::vector<uint64_t> waits;
  uint64_t last = rig.now;
  while (rig.slots.retry) {
    rig.now = rig.slots.retry->next_attempt_ms - 1;
    retry_delivery_save(rig.ctx);  // not yet due
    ASSERT_TRUE(rig.slots.retry);
    rig.now += 1;
    waits.push_back(rig.now - last);
    last = rig.now;
    retry_delivery_save(rig.ctx);
  }
  EXPECT_EQ(waits, (std::vector<uint64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
  // Dictation goes on: the person is told, the session ends and its panel hides.
  EXPECT_EQ(rig.notices, std::vector<std::string>{std::string(kDeliveryGivenUp)});
  EXPECT_EQ(rig.session.phase.kind, K::Idle);
  EXPECT_FALSE(rig.slots.busy());
  EXPECT_EQ(rig.last_state(), "inserted-and-copied");
  rig.run_hides();
  EXPECT_FALSE(rig.panel->visible);
}

TEST(DeliveryResults, AccessibilityNoticeAfterAnUntypedDelivery) {
  struct Case {
    R result;
    bool paste_at_cursor, denied, notice;
  };
  const Case cases[] = {
      {R{R::Kind::Copied}, true, true, true},
      {R{R::Kind::Saved, false, F::Insertion}, true, true, true},
      {R{R::Kind::Copied}, false, true, false},
      {R{R::Kind::Copied}, true, false, false},
      {R{R::Kind::InsertedAndCopied}, true, true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.session.phase = {K::Delivering};
    finish_application_delivery(rig.ctx, rig.record, c.result, c.paste_at_cursor, c.denied);
    EXPECT_EQ(rig.notices.size(), c.notice ? 1u : 0u);
    EXPECT_EQ(rig.session.phase.kind, K::Idle);
  }
}

}  // namespace
}  // namespace tov::voice
