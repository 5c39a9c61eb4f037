/*
 * Turns a delivery result into the outcome stored in its capture document, and ends the voice
 * session once that store succeeds. Application deliveries are saved at once. Composer deliveries
 * wait in the pending slot until the page acknowledges them or the deadline passes, when they
 * count as refused. A failed save parks the result in the retry slot, whose backoff holds the
 * session end until a save succeeds or the attempt limit gives it up.
 */
#include "voice/runtime/delivery_results.h"

#include <algorithm>

#include "voice/runtime/dictation_notice.h"

namespace tov::voice {

std::pair<CaptureOutcome, FailureKind> document_pair(const DeliveryResult& result) {
  switch (result.kind) {
    case DeliveryResult::Kind::InsertedAndCopied: return {CaptureOutcome::InsertedAndCopied, FailureKind::None};
    case DeliveryResult::Kind::Inserted:
      return {CaptureOutcome::Inserted, result.copy_failed ? FailureKind::Clipboard : FailureKind::None};
    // Copied always records an insertion failure, since the text reached only the clipboard.
    case DeliveryResult::Kind::Copied: return {CaptureOutcome::Copied, FailureKind::Insertion};
    case DeliveryResult::Kind::Saved: return {CaptureOutcome::Saved, result.saved_failure};
  }
  // Reached only for a kind value outside the listed enumerators.
  return {CaptureOutcome::Saved, result.saved_failure};
}

Answer<void> save_delivery_result(const OutcomeWriter& write, const CaptureRecordRef& record,
                                  const DeliveryResult& result) {
  auto [outcome, kind] = document_pair(result);
  // A missing writer and a status that tests false both give kDeliveryNotSaved.
  if (!write || !write(record.document, outcome, kind)) return std::unexpected(std::string(kDeliveryNotSaved));
  return {};
}

DeliverySaveRetry schedule_delivery_save_retry(const CaptureRecordRef& record, const DeliveryResult& result,
                                               uint64_t now_ms) {
  // The first retry comes kDeliverySaveFirstDelayMs (100 ms) later with no attempts counted. The
  // caller's assignment replaces any retry already in the slot.
  return DeliverySaveRetry{record, result, now_ms + kDeliverySaveFirstDelayMs, 0};
}

namespace {
uint64_t now_ms(DeliveryContext& ctx) { return ctx.indicator.clocks.monotonic_ms(); }

SessionStatus end_session(DeliveryContext& ctx, const DeliveryResult& result) {
  return apply_delivery_result(ctx.session, ctx.indicator, result, ctx.ending);
}

std::string status_message(SessionStatus status) {
  return std::string(dictation_notice_text(status == SessionStatus::PublishFailed ? 0 : 1));
}
}  // namespace

void await_composer_delivery(DeliveryContext& ctx, std::string session_id, CaptureRecordRef record) {
  // A new pending delivery replaces any earlier one, with a deadline 5000 ms from now.
  ctx.slots.pending = PendingDelivery{std::move(session_id), std::move(record), now_ms(ctx) + kPendingDeliveryMs};
}

void finish_application_delivery(DeliveryContext& ctx, const CaptureRecordRef& record, const DeliveryResult& result,
                                 bool paste_at_cursor, bool accessibility_denied) {
  if (!save_delivery_result(ctx.write, record, result)) {
    // The session is not ended here; retry_delivery_save ends it once a save succeeds or is given
    // up.
    ctx.slots.retry = schedule_delivery_save_retry(record, result, now_ms(ctx));
    return;
  }
  bool not_typed = result.kind == DeliveryResult::Kind::Copied || result.kind == DeliveryResult::Kind::Saved;
  // The notice is posted only when the text was not typed, paste at cursor was asked for, and the
  // freeze found access denied.
  if (not_typed && paste_at_cursor && accessibility_denied) post_dictation_notice(kAccessibilityNotTyped);
  (void)end_session(ctx, result);
}

Answer<Json> acknowledge_delivery(DeliveryContext& ctx, const Json& payload) {
  auto session_id = string_field_from_payload(payload, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto result = string_field_from_payload(payload, "result");
  if (!result) return std::unexpected(result.error());
  if (*result != "inserted" && *result != "refused")
    return std::unexpected(std::string("Choose a Voice delivery result."));
  // A mismatched session id leaves the pending slot untouched. A match clears the slot before
  // matching, so a failed match still drops it.
  if (!ctx.slots.pending || ctx.slots.pending->session_id != *session_id)
    return std::unexpected(std::string(kDeliveryNotPending));
  PendingDelivery pending = std::move(*ctx.slots.pending);
  ctx.slots.pending.reset();
  auto matched = match_pending_delivery(ctx.session, ctx.indicator, *session_id, *result == "inserted");
  // The session has moved on: the page's answer no longer belongs to anything.
  if (!matched) return std::unexpected(std::string(kDeliveryNotPending));
  if (!save_delivery_result(ctx.write, pending.record, *matched)) {
    ctx.slots.retry = schedule_delivery_save_retry(pending.record, *matched, now_ms(ctx));
    return std::unexpected(std::string(kDeliveryStillSaving));
  }
  auto status = end_session(ctx, *matched);
  if (status != SessionStatus::Done) return std::unexpected(status_message(status));
  return Json(nullptr);
}

void expire_pending_delivery(DeliveryContext& ctx) {
  if (!ctx.slots.pending || now_ms(ctx) < ctx.slots.pending->deadline_ms) return;
  PendingDelivery pending = std::move(*ctx.slots.pending);
  ctx.slots.pending.reset();
  // An expired composer delivery is matched as not inserted.
  auto matched = match_pending_delivery(ctx.session, ctx.indicator, pending.session_id, false);
  if (!matched) return;
  if (save_delivery_result(ctx.write, pending.record, *matched))
    (void)end_session(ctx, *matched);
  else
    ctx.slots.retry = schedule_delivery_save_retry(pending.record, *matched, now_ms(ctx));
}

void retry_delivery_save(DeliveryContext& ctx) {
  if (!ctx.slots.retry) return;
  uint64_t now = now_ms(ctx);
  if (now < ctx.slots.retry->next_attempt_ms) return;
  DeliverySaveRetry retry = std::move(*ctx.slots.retry);
  ctx.slots.retry.reset();
  if (save_delivery_result(ctx.write, retry.record, retry.result)) {
    (void)end_session(ctx, retry.result);
    return;
  }
  // attempts saturates at 255. After the first failed retry, attempts is 1 and the wait is 100 <<
  // 1 = 200 ms, then 400, 800, 1600 and 3200 ms. At 6, the 6400 ms is capped at 5000, and the
  // shift stays at 6 after that. The eighth failure reaches the limit and gives up.
  if (retry.attempts < 255) ++retry.attempts;
  if (retry.attempts >= kDeliverySaveRetryLimit) {
    // Give the save up: the document keeps its transcript, the person learns
    // the result was not stored, and the session ends as delivered.
    post_dictation_notice(kDeliveryGivenUp);
    (void)end_session(ctx, retry.result);
    return;
  }
  uint64_t delay = std::min<uint64_t>(kDeliverySaveFirstDelayMs << std::min<uint8_t>(retry.attempts, 6),
                                      kDeliverySaveMaxDelayMs);
  retry.next_attempt_ms = now + delay;
  ctx.slots.retry = std::move(retry);
}

}  // namespace tov::voice
