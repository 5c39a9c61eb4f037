#pragma once
// Retry attempts: the "## Retry attempts" section of a finished capture
// document, its strict parser, and the start and finish of an attempt, both
// guarded by the document's revision (the SHA-256 of its bytes).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/history/history_codec_validation.h"
#include "voice/history/history_io.h"

namespace tov::voice {

enum class RetryRoute { Local, Remote };
std::string_view retry_route_name(RetryRoute route);

enum class DeliveryResult { NotAttempted, InsertedAndCopied, Inserted, Copied, Saved };
std::string_view delivery_result_name(DeliveryResult result);
std::optional<DeliveryResult> parse_delivery_result(std::string_view name);

struct StoredStarted {
  std::string event;  // "started"
  std::string started_at;
  std::string route;
  std::string provider;
  std::string model;
  std::string language;
  std::string mode;
  bool operator==(const StoredStarted&) const = default;
};

struct StoredFinished {
  std::string event;  // "finished"
  std::string finished_at;
  std::string outcome;
  std::optional<std::string> failure_kind;
  std::string delivery_result;
  bool operator==(const StoredFinished&) const = default;
};

// The compact line records ({"event":...} with no white space).
std::string stored_started_json(const StoredStarted& record);
std::string stored_finished_json(const StoredFinished& record);
std::optional<StoredStarted> parse_exact_stored_started(std::string_view json);
std::optional<StoredFinished> parse_exact_stored_finished(std::string_view json);

struct RetryAttempt {
  std::string attempt_ref;
  StoredStarted started;
  std::optional<StoredFinished> finished;
  std::optional<std::string> raw_text;
  std::optional<std::string> final_text;
  size_t heading_line = 0;
  size_t end_line = 0;
};

struct RetryAttemptView {
  std::string attempt_ref;
  size_t heading_line = 0;
  size_t end_line = 0;
  bool finished = false;
};

struct RetryAttemptStart {
  std::string attempt_ref;
  std::string started_at;
  RetryRoute route = RetryRoute::Local;
  std::string provider;
  std::string model;
  std::string language;
  CaptureMode mode = CaptureMode::AfterRecording;
};

struct RetryAttemptFinish {
  std::string finished_at;
  std::optional<std::string> raw_text;
  std::optional<std::string> final_text;
  DeliveryResult delivery = DeliveryResult::NotAttempted;
  FailureKind failure_kind = FailureKind::None;
  CaptureOutcome outcome = CaptureOutcome::Saved;
};

enum class RetryRefusal {
  StaleRevision,
  InvalidDocument,
  InvalidAttemptId,
  DuplicateAttempt,
  OpenAttempt,
  MissingAttempt,
  AlreadyFinished,
  InvalidResult,
};
std::string_view retry_refusal_name(RetryRefusal refusal);

template <class T>
using RetryResult = std::expected<T, RetryRefusal>;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
RetryResult<std::string> copy_history_id(std::string_view text);

// The document's revision: the lower-case hexadecimal SHA-256 of its bytes.
std::string document_revision(std::string_view bytes);

// The layout whose history folder is `history` ("retry history has no host root").
std::expected<HistoryLayout, std::string> history_layout_of(const std::filesystem::path& history);

// The text of a finished, valid capture document whose WAV is sealed
// ("retry requires a sealed valid capture").
std::expected<std::string, std::string> require_sealed_capture(const std::filesystem::path& history,
                                                               std::string_view id);
std::expected<std::string, std::string> sealed_capture_revision(const std::filesystem::path& history,
                                                                std::string_view id);
// As require_sealed_capture without the audio condition ("retry history is invalid").
std::expected<std::string, std::string> read_capture_for_history(const std::filesystem::path& history,
                                                                 std::string_view id);

RetryResult<std::vector<RetryAttempt>> parse_retry_history(const std::vector<std::string>& lines);
RetryResult<std::vector<RetryAttemptView>> read_retry_attempts(const std::vector<std::string>& lines);
RetryResult<std::vector<RetryAttempt>> retry_attempts_from_text(std::string_view bytes);

// Writes a new open attempt and answers the document's new revision. A
// refusal reads "retry start refused: <refusal>".
std::expected<std::string, std::string> start_retry_attempt(const std::filesystem::path& history, std::string_view id,
                                                            std::string_view expected_revision,
                                                            const RetryAttemptStart& start);
// The document with the attempt finished; the caller writes it.
RetryResult<std::string> finish_retry_attempt(std::string_view text, std::string_view expected_revision,
                                              std::string_view attempt_ref, const RetryAttemptFinish& finish);

}  // namespace tov::voice
