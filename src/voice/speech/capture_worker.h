#pragma once
// One thread per recording: it creates the capture's document and WAV file,
// appends every sample batch, feeds a live engine stream while speaking, and
// at the end seals the files, gets the transcript and finishes the document.
// The runtime steers it through a CaptureHandle and three channels.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_io.h"
#include "voice/speech/capture_contract.h"
#include "voice/speech/capture_transcription.h"
#include "voice/speech/remote_client.h"
#include "voice/speech/speech_engine.h"

namespace tov::voice {

inline constexpr size_t kCaptureInputCapacity = 1024;
inline constexpr size_t kCaptureEventCapacity = 64;
inline constexpr std::string_view kNothingHeardMessage =
    "Nothing was heard in that recording. It is saved in Voice history.";
inline constexpr std::string_view kStreamingNotSavedMessage = "Voice history could not save streaming text.";

// ---- What the runtime and the worker share ------------------------------------

struct CaptureStop {};
struct CaptureCancel {};
struct CaptureInterrupt {};
// A batch of samples, or the end of the recording as the user meant it.
using CaptureInput = std::variant<SampleBatch, CaptureStop, CaptureCancel, CaptureInterrupt>;

enum class CaptureStartReport : uint8_t { Started = 0, Failed = 1 };

struct SealedCapture {
  CaptureIdentity identity;
  std::filesystem::path document;
  uint64_t samples = 0;
};

namespace capture_event {
struct StreamingText {
  std::vector<std::string> commits;
  std::optional<std::string> tentative;
};
struct LimitReached {};
struct Transcribed {
  SealedCapture capture;
  std::string final_text;
};
struct Finished {
  CaptureOutcome outcome = CaptureOutcome::Saved;
  FailureKind kind = FailureKind::None;
  std::optional<std::string> message;
};
struct EndedWithoutDocument {};
}  // namespace capture_event

using CaptureEvent = std::variant<capture_event::StreamingText, capture_event::LimitReached,
                                  capture_event::Transcribed, capture_event::Finished,
                                  capture_event::EndedWithoutDocument>;

// The cancel flag of the worker's live stream, when one runs.
struct StreamCancelSlot {
  std::mutex mu;
  Flag flag;
};

struct CaptureHandle {
  std::shared_ptr<SharedCaptureState> state = std::make_shared<SharedCaptureState>();
  Flag stop = new_flag();
  std::shared_ptr<StreamCancelSlot> stream_cancel = std::make_shared<StreamCancelSlot>();
};

// Raises the stop flag and the live stream's cancel flag, then records the
// reason (cancel or interrupt) unless a request is already recorded.
void stop_capture(const CaptureHandle& handle, CaptureState reason);

// Why a finished recording has no text.
enum class CaptureFailureCode : uint8_t {
  EndedWithoutDocument = 0,
  TranscriptionFailed = 1,
  Cancelled = 2,
  Interrupted = 3,
  NothingHeard = 4,
};

// 2 for a cancel request, 3 for an interrupt request, 1 otherwise.
CaptureFailureCode state_code(CaptureState state);

// ---- The open capture ----------------------------------------------------------

struct CaptureWriter {
  CaptureIdentity identity;
  std::filesystem::path document_path;
  std::filesystem::path wav_path;
  HistoryFile document;  // append handle; holds the live-capture lock
  std::optional<CaptureWav> wav;
  std::vector<CommitRecord> commits;  // persisted in the document
  uint64_t samples = 0;
};

enum class CaptureStreamState : uint8_t { Open = 0, Finished = 1, Cancelled = 2, Failed = 3, None = 4 };

struct CaptureStream {
  std::unique_ptr<EngineStream> stream;
  Flag cancel;
  std::optional<Lease> lease;
  uint64_t next_sequence = 1;
  std::map<uint64_t, std::string> received;
  CaptureStreamState state = CaptureStreamState::None;
};

enum class BatchResult : uint8_t { NotDurable = 0, StreamFailed = 1, Continue = 5 };

struct StreamCommitFailure {
  enum class Kind { Gap, Revised, NotSaved };
  Kind kind = Kind::NotSaved;
  uint64_t expected = 0;  // gap
  uint64_t received = 0;  // gap and revised
};

struct StreamingTexts {
  std::vector<std::string> commits;
  std::optional<std::string> tentative;
};

BatchResult append_capture_batch(CaptureWriter& writer, CaptureStream& stream, std::span<const int16_t> batch,
                                 Sender<CaptureEvent>& events, bool& limit_reported);
std::expected<StreamingTexts, StreamCommitFailure> write_streaming_commits(CaptureStream& stream,
                                                                           const StreamUpdate& update,
                                                                           CaptureWriter& writer);
void cancel_capture_stream(CaptureStream& stream);
StreamCommitFailure abandon_capture_stream(CaptureStream& stream, StreamCommitFailure failure);
void drop_capture_stream(CaptureStream stream);

// One float per two bytes of 16-bit little-endian PCM, sample / 32767.
std::vector<float> pcm16_to_f32(std::span<const uint8_t> bytes);

std::expected<std::string, CaptureFailureCode> map_engine_outcome(const std::expected<std::string, LocalFailure>& result,
                                                                  CaptureState state);

// ---- The worker ----------------------------------------------------------------

// What the worker reaches outside itself; tests swap the speech library, the
// catalogue, the UTC clock and the payload-server limits.
struct CaptureServices {
  const transcribe::TranscribeApi* api = nullptr;     // the linked library when null
  const CompiledCatalogue* catalogue = nullptr;       // the compiled one when null
  std::function<std::string()> utc_now;               // utc_timestamp when empty
  RemoteLimits remote;
};

std::expected<std::string, CaptureFailureCode> transcribe_finished_capture(bool streamed,
                                                                           const std::optional<std::string>& streamed_text,
                                                                           const CaptureWriter& writer,
                                                                           const CapturePlan& plan,
                                                                           const CaptureHandle& handle,
                                                                           const CaptureServices& services = {});

struct CaptureJob {
  CapturePlan plan;
  std::string capture_id;
  SampleBatch pre_roll;
  CaptureHandle handle;
  Receiver<CaptureInput> inputs;
  Sender<CaptureStartReport> start_report;
  Sender<CaptureEvent> events;
  CaptureServices services;
};

// The thread body. Sends the start report once, then exactly one of
// Transcribed, Finished or EndedWithoutDocument (none when the start failed).
void run_capture_worker(CaptureJob job);

}  // namespace tov::voice
