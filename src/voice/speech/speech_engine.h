#pragma once
// On-device recognition over the speech library: one loaded model shared by
// batch runs and at most one live stream, taking turns on the model lock;
// cancellation through a watcher that raises the library's abort flag.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transcribe/transcribe_api.h"
#include "voice/speech/speech_profile.h"

namespace tov::voice {

using Flag = std::shared_ptr<std::atomic<bool>>;
Flag new_flag();

enum class EngineErrorKind {
  InvalidArgument,
  NotImplemented,
  ModelFileNotFound,
  ModelLoadFailed,
  OutOfMemory,
  BackendError,
  UnsupportedRequest,
  AbiStructSize,
  InputTooLong,
  Aborted,
  OutputTruncated,
  VersionMismatch,
  InteriorNul,
  ModelBusy,
  Other,
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Other;
  std::string message;
  std::string partial;  // what an aborted or truncated run produced; nobody reads it
};

// Its text; nothing for the aborted kind.
std::optional<std::string> engine_error_text(EngineError error);
// The error for a library status, with the operation as context (may be empty).
EngineError engine_error_from_status(const transcribe::TranscribeApi& api, int32_t status, std::string_view context);
// The stored text when `loaded` is not the base version this engine speaks.
std::optional<std::string> version_mismatch_message(std::string_view loaded);

// An engine or stream failure: a text, or nothing when aborted or gone.
using EngineFailure = std::optional<std::string>;

struct NativeModel {
  std::mutex lock;
  bool stream_active = false;  // guarded by lock
  transcribe_model* model = nullptr;
  const transcribe::TranscribeApi* api = nullptr;
  ~NativeModel();
};

struct StreamCommit {
  std::string text;
  uint64_t sequence = 0;
  bool operator==(const StreamCommit&) const = default;
};

struct StreamUpdate {
  std::string text;
  std::vector<StreamCommit> commits;
};

class EngineStream {
 public:
  virtual ~EngineStream() = default;
  virtual std::expected<StreamUpdate, EngineFailure> feed(std::span<const float> samples) = 0;
  virtual std::expected<std::string, EngineFailure> finalize() = 0;
  virtual std::vector<StreamCommit> take_commits() = 0;
  virtual void cancel() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual std::expected<std::string, EngineFailure> run(std::span<const float> samples,
                                                        const std::optional<std::string>& language,
                                                        const Flag& cancel) = 0;
  virtual std::expected<std::unique_ptr<EngineStream>, EngineFailure> begin_stream(const Flag& cancel) = 0;
};

std::expected<std::unique_ptr<SpeechEngine>, std::string> load_speech_engine(
    const std::filesystem::path& model_path, const transcribe::TranscribeApi& api = transcribe::linked_transcribe_api());

inline std::expected<std::string, EngineFailure> run_speech_engine(SpeechEngine& engine, std::span<const float> samples,
                                                                   const std::optional<std::string>& language,
                                                                   const Flag& cancel) {
  return engine.run(samples, language, cancel);
}
inline std::expected<std::unique_ptr<EngineStream>, EngineFailure> begin_engine_stream(SpeechEngine& engine,
                                                                                      const Flag& cancel) {
  return engine.begin_stream(cancel);
}
inline std::expected<StreamUpdate, EngineFailure> feed_engine_stream(EngineStream& s, std::span<const float> samples) {
  return s.feed(samples);
}
inline std::expected<std::string, EngineFailure> finalize_engine_stream(EngineStream& s) { return s.finalize(); }
inline std::vector<StreamCommit> take_stream_commits(EngineStream& s) { return s.take_commits(); }
inline void cancel_engine_stream(EngineStream& s) { s.cancel(); }
inline void drop_engine_stream(std::unique_ptr<EngineStream> s) { s.reset(); }

// Appends the new part of `committed` to `seen` as the next commit; a revised
// committed text is refused and changes nothing.
std::expected<std::optional<StreamCommit>, std::string> commit_delta(std::string& seen, std::string_view committed,
                                                                     uint64_t& next);

void watch_abort(Flag done, Flag cancel, Flag abort);
// Starts watch_abort on its own thread; a thread that cannot be started ends the process.
std::thread start_abort_watcher(Flag done, Flag cancel, Flag abort);

// The stream half of the engine (engine_stream.cpp).
std::expected<std::unique_ptr<EngineStream>, EngineFailure> begin_stream_on(std::shared_ptr<NativeModel> model,
                                                                           const Flag& cancel);
// The abort callback handed to the library: reads an atomic bool.
bool abort_flag_callback(void* flag);

struct LocalFailure {
  uint8_t kind = 1;  // 0 not ready, 1 engine failed, 2 model busy, 3 cancelled
  ProfileStatus status = ProfileStatus::Ready;
  std::string text;
};

std::expected<std::string, LocalFailure> transcribe_capture_locally(
    SpeechModel& model, std::span<const float> samples, const std::optional<std::string>& language,
    const Flag& cancel, const transcribe::TranscribeApi& api = transcribe::linked_transcribe_api(),
    const CompiledCatalogue& catalogue = compiled_catalogue());

}  // namespace tov::voice
