/*
 * Keeps the phase of one dictation session and turns that session into what the indicator shows.
 * transition_session and abandon_waiting_session are the only moves here and each first checks the
 * current kind. settle_session_outcome checks an outcome/failure pair against
 * delivery_result_allowed before finishing a Delivering session. indicator_state_for_phase maps
 * each phase to an IndicatorState, going through the outcome mapping once Finished. The snapshot
 * builders copy the recent transcript, the elapsed time, the level and the capture-limit flag.
 * DeliveryResult turns a delivery into the pair that settle expects.
 */
#include "voice/runtime/session_phase.h"

#include <algorithm>
#include <array>

namespace tov::voice {

using K = SessionPhase::Kind;
using O = CaptureOutcome;
using F = FailureKind;

std::string_view indicator_state_text(IndicatorState state) {
  // Indexed by the enum's numeric value, so the order must match IndicatorState entry for entry;
  // the last entry is None's empty text.
  static constexpr std::array<std::string_view, 14> kTexts = {
      "starting",           "listening",       "transcribing",    "finishing", "inserted-and-copied",
      "inserted",           "copied",          "saved-transcription", "saved-insertion", "saved-clipboard",
      "cancelled",          "interrupted",     "failed",          ""};
  return kTexts[static_cast<size_t>(state)];
}

// Only the phase is replaced; the pre-roll, timing and transcript fields are left as they were.
SessionStatus transition_session(VoiceSession& s, std::initializer_list<K> allowed, SessionPhase next) {
  // A finished session is never in a list, so it never moves from here.
  if (s.phase.kind == K::Finished || std::find(allowed.begin(), allowed.end(), s.phase.kind) == allowed.end())
    return SessionStatus::NotAllowed;
  s.phase = next;
  return SessionStatus::Done;
}

// Only an Armed session can be abandoned: its pre-roll buffer is dropped and the phase goes back
// to the default Idle, while the other fields stay.
SessionStatus abandon_waiting_session(VoiceSession& s) {
  if (s.phase.kind != K::Armed) return SessionStatus::NotAllowed;
  s.pre_roll.reset();
  s.phase = {};
  return SessionStatus::Done;
}

// The only outcome/failure pairs a finished session may carry; for example, Copied is legal only
// with an Insertion failure.
bool delivery_result_allowed(O outcome, F kind) {
  switch (outcome) {
    case O::Recording:
    case O::InsertedAndCopied:
    case O::Cancelled: return kind == F::None;
    case O::Inserted: return kind == F::None || kind == F::Clipboard;
    case O::Copied: return kind == F::Insertion;
    case O::Saved: return kind == F::Transcription || kind == F::Insertion || kind == F::Clipboard;
    case O::Interrupted: return kind == F::None || kind == F::Capture;
    case O::Failed: return kind == F::Capture || kind == F::Repair;
  }
  return false;
}

SessionStatus settle_session_outcome(VoiceSession& s, O outcome, F kind) {
  // A bad pair answers RefusedPair before the phase is looked at, so the session is never touched.
  if (!delivery_result_allowed(outcome, kind)) return SessionStatus::RefusedPair;
  return transition_session(s, {K::Delivering}, SessionPhase::finished(outcome, kind));
}

// Pairs that delivery_result_allowed also accepts get their own state; every other pair, plus any
// Recording or Failed outcome, shows Failed.
IndicatorState indicator_state_for_outcome(O outcome, F kind) {
  switch (outcome) {
    case O::InsertedAndCopied:
      if (kind == F::None) return IndicatorState::InsertedAndCopied;
      break;
    case O::Inserted:
      if (kind == F::None || kind == F::Clipboard) return IndicatorState::Inserted;
      break;
    case O::Copied:
      if (kind == F::Insertion) return IndicatorState::Copied;
      break;
    case O::Saved:
      if (kind == F::Transcription) return IndicatorState::SavedTranscription;
      if (kind == F::Insertion) return IndicatorState::SavedInsertion;
      if (kind == F::Clipboard) return IndicatorState::SavedClipboard;
      break;
    case O::Cancelled:
      if (kind == F::None) return IndicatorState::Cancelled;
      break;
    case O::Interrupted:
      if (kind == F::None || kind == F::Capture) return IndicatorState::Interrupted;
      break;
    default: break;
  }
  return IndicatorState::Failed;
}

IndicatorState indicator_state_for_phase(const SessionPhase& phase) {
  switch (phase.kind) {
    case K::Idle:
    case K::Armed: return IndicatorState::None;
    case K::Starting: return IndicatorState::Starting;
    case K::Listening: return IndicatorState::Listening;
    case K::Transcribing: return IndicatorState::Transcribing;
    case K::Finishing:
    case K::Delivering: return IndicatorState::Finishing;
    case K::Finished: return indicator_state_for_outcome(phase.outcome, phase.failure);
  }
  return IndicatorState::None;
}

uint64_t snapshot_elapsed_ms(const VoiceSession& s, uint64_t now_ms) {
  // Sample time in ms, e.g. 24000 samples * 1000 / 16000 = 1500 ms.
  uint64_t samples = s.sample_count * 1000 / kSampleRate;
  uint64_t wall = 0;
  if (s.recording_started_at) {
    // Until the recording stops, the wall time runs to now_ms; a stop or now earlier than the
    // start leaves the wall time at 0.
    uint64_t end = s.recording_stopped_at.value_or(now_ms);
    if (end >= *s.recording_started_at) wall = end - *s.recording_started_at;
  }
  return std::max(samples, wall);
}

IndicatorSnapshot build_indicator_snapshot(const VoiceSession& s, IndicatorState state, uint64_t now_ms) {
  IndicatorSnapshot snap;
  snap.started_at_monotonic_ms = s.started_at_monotonic_ms;
  size_t skip = s.transcript.size() > kTranscriptLineLimit ? s.transcript.size() - kTranscriptLineLimit : 0;
  snap.lines.assign(s.transcript.begin() + static_cast<ptrdiff_t>(skip), s.transcript.end());
  snap.elapsed_ms = snapshot_elapsed_ms(s, now_ms);
  snap.level = s.level;
  snap.capture_limit_reached = s.sample_count >= kCaptureLimitSamples;
  snap.state = state;
  return snap;
}

IndicatorSnapshot build_outcome_snapshot(const VoiceSession& s, O outcome, F kind, uint64_t now_ms) {
  auto snap = build_indicator_snapshot(s, indicator_state_for_outcome(outcome, kind), now_ms);
  // Inserted with a clipboard failure looks like a plain insert, so the notice is the only sign
  // that the copy failed.
  if (outcome == O::Inserted && kind == F::Clipboard) snap.notice = "Text could not be copied.";
  return snap;
}

CaptureOutcome DeliveryResult::outcome() const {
  switch (kind) {
    case Kind::InsertedAndCopied: return O::InsertedAndCopied;
    case Kind::Inserted: return O::Inserted;
    case Kind::Copied: return O::Copied;
    case Kind::Saved: return O::Saved;
  }
  // Covers only a kind value outside the enum; each named kind returns inside the switch.
  return O::Saved;
}

FailureKind DeliveryResult::failure_kind() const {
  switch (kind) {
    case Kind::InsertedAndCopied: return F::None;
    case Kind::Inserted: return copy_failed ? F::Clipboard : F::None;
    case Kind::Copied: return F::Insertion;
    // Passed through as is, so settle refuses the pair unless it is a Transcription, Insertion or
    // Clipboard failure.
    case Kind::Saved: return saved_failure;
  }
  return F::None;
}

}  // namespace tov::voice
