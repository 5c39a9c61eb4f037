#pragma once
// Delivery results: the page composer's pending delivery and its
// acknowledgement, writing a result into its capture document, and the save
// retry while the history cannot take it. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "voice/history/history_codec.h"
#include "voice/runtime/indicator.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/session_phase.h"

namespace tov::voice {

inline constexpr uint64_t kPendingDeliveryMs = 5000;
inline constexpr uint64_t kDeliverySaveFirstDelayMs = 100;
inline constexpr uint64_t kDeliverySaveMaxDelayMs = 5000;
// Failed retries after which a result that cannot be written is given up,
// so that the next dictation is not held back (about 16 s in all).
inline constexpr uint8_t kDeliverySaveRetryLimit = 8;

inline constexpr std::string_view kDeliveryNotPending = "That Voice delivery is no longer pending.";
inline constexpr std::string_view kDeliveryStillSaving = "Voice history is still saving the delivery result.";
inline constexpr std::string_view kDeliveryNotSaved = "Voice history could not save the delivery result.";
inline constexpr std::string_view kDeliveryGivenUp =
    "Voice could not store the result of this dictation in the history. The recording keeps its text.";
inline constexpr std::string_view kAccessibilityNotTyped =
    "The words were copied but not typed where the cursor is. Turn on the desktop's accessibility bus "
    "(at-spi2-core), then dictate again.";

struct CaptureRecordRef {
  std::string capture_id;
  std::filesystem::path document;
};

struct PendingDelivery {
  std::string session_id;
  CaptureRecordRef record;
  uint64_t deadline_ms = 0;
};

struct DeliverySaveRetry {
  CaptureRecordRef record;
  DeliveryResult result;
  uint64_t next_attempt_ms = 0;
  uint8_t attempts = 0;
};

struct DeliverySlots {
  std::optional<PendingDelivery> pending;
  std::optional<DeliverySaveRetry> retry;
  bool busy() const { return pending || retry; }
};

using OutcomeWriter = std::function<CaptureFileStatus(const std::filesystem::path&, CaptureOutcome, FailureKind)>;

struct DeliveryContext {
  VoiceSession& session;
  IndicatorPart& indicator;
  DeliverySlots& slots;
  OutcomeWriter write = record_capture_outcome;
  SessionEnding ending{};
};

// The document's outcome and failure kind for a result.
std::pair<CaptureOutcome, FailureKind> document_pair(const DeliveryResult& result);
Answer<void> save_delivery_result(const OutcomeWriter& write, const CaptureRecordRef& record,
                                  const DeliveryResult& result);
DeliverySaveRetry schedule_delivery_save_retry(const CaptureRecordRef& record, const DeliveryResult& result,
                                               uint64_t now_ms);

// Holds the composer's delivery from the moment the composer-pending event went out.
void await_composer_delivery(DeliveryContext& ctx, std::string session_id, CaptureRecordRef record);
// The result of a delivery into another application.
void finish_application_delivery(DeliveryContext& ctx, const CaptureRecordRef& record, const DeliveryResult& result,
                                 bool paste_at_cursor, bool accessibility_denied);
// "tovalmere.voice.capture.acknowledge-delivery", once the live part exists.
Answer<Json> acknowledge_delivery(DeliveryContext& ctx, const Json& payload);
// Pump steps, in this order.
void expire_pending_delivery(DeliveryContext& ctx);
void retry_delivery_save(DeliveryContext& ctx);

}  // namespace tov::voice
