#pragma once
// One dictation at a time: its phases, the moves between them, what the
// indicator shows for each, and the snapshots handed to the indicator.
// Main thread only.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/history/history_codec_validation.h"

namespace tov::voice {

inline constexpr uint64_t kSampleRate = 16000;
inline constexpr uint64_t kCaptureLimitSamples = 9600000;  // 600 s
inline constexpr size_t kPreRollSamples = 5600;            // 350 ms
inline constexpr uint64_t kIndicatorThrottleMs = 100;
inline constexpr size_t kTranscriptLineLimit = 3;

struct SessionPhase {
  enum class Kind { Idle, Armed, Starting, Listening, Transcribing, Finishing, Delivering, Finished };
  Kind kind = Kind::Idle;
  // Finished only.
  CaptureOutcome outcome = CaptureOutcome::Recording;
  FailureKind failure = FailureKind::None;

  static SessionPhase finished(CaptureOutcome o, FailureKind f) { return {Kind::Finished, o, f}; }
  bool operator==(const SessionPhase& o) const {
    return kind == o.kind && (kind != Kind::Finished || (outcome == o.outcome && failure == o.failure));
  }
};

enum class IndicatorState : uint8_t {
  Starting,
  Listening,
  Transcribing,
  Finishing,
  InsertedAndCopied,
  Inserted,
  Copied,
  SavedTranscription,
  SavedInsertion,
  SavedClipboard,
  Cancelled,
  Interrupted,
  Failed,
  None,
};
// The body's text; empty for None.
std::string_view indicator_state_text(IndicatorState state);

struct TranscriptLine {
  std::string text;
  bool committed = false;
  bool operator==(const TranscriptLine&) const = default;
};

struct IndicatorSnapshot {
  std::optional<uint64_t> started_at_monotonic_ms;
  std::vector<TranscriptLine> lines;
  uint64_t elapsed_ms = 0;
  std::optional<std::string> notice;
  std::optional<uint16_t> level;
  bool capture_limit_reached = false;
  IndicatorState state = IndicatorState::None;
};

// The session fields of the live part; the defaults are the idle values.
struct VoiceSession {
  SessionPhase phase;
  std::optional<std::vector<int16_t>> pre_roll;
  std::optional<std::string> capture_id;
  CaptureMode capture_mode = CaptureMode::AfterRecording;
  std::optional<bool> composer;  // true: the page's composer; false: the focused application
  bool delivery_pending = false;
  std::optional<std::string> indicator_display;
  std::optional<uint64_t> started_at_monotonic_ms;
  std::optional<uint64_t> recording_started_at, recording_stopped_at;
  bool start_cue_played = false, stop_cue_played = false;
  std::vector<TranscriptLine> transcript;  // oldest first, at most three
  uint64_t sample_count = 0;
  uint16_t level = 0;
  std::optional<uint64_t> indicator_throttle_at;
};

enum class SessionStatus { Done, NotAllowed, RefusedPair, PublishFailed };

SessionStatus transition_session(VoiceSession& s, std::initializer_list<SessionPhase::Kind> allowed, SessionPhase next);
SessionStatus abandon_waiting_session(VoiceSession& s);
bool delivery_result_allowed(CaptureOutcome outcome, FailureKind kind);
SessionStatus settle_session_outcome(VoiceSession& s, CaptureOutcome outcome, FailureKind kind);
IndicatorState indicator_state_for_outcome(CaptureOutcome outcome, FailureKind kind);
IndicatorState indicator_state_for_phase(const SessionPhase& phase);

// Larger of the samples' time and the wall time since the recording began.
uint64_t snapshot_elapsed_ms(const VoiceSession& s, uint64_t now_ms);
IndicatorSnapshot build_indicator_snapshot(const VoiceSession& s, IndicatorState state, uint64_t now_ms);
IndicatorSnapshot build_outcome_snapshot(const VoiceSession& s, CaptureOutcome outcome, FailureKind kind,
                                         uint64_t now_ms);

// What a finished delivery amounts to.
struct DeliveryResult {
  enum class Kind { InsertedAndCopied, Inserted, Copied, Saved };
  Kind kind = Kind::InsertedAndCopied;
  bool copy_failed = false;                       // Inserted
  FailureKind saved_failure = FailureKind::None;  // Saved
  CaptureOutcome outcome() const;
  FailureKind failure_kind() const;
};

}  // namespace tov::voice
