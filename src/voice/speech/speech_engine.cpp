/*
 * Loads a speech model through a native transcription API and runs it on float samples with
 * cancellation. load_speech_engine checks the library version once per API object, loads the file
 * and wraps the handle in an Engine; each run opens its own session, and a watcher thread copies
 * the caller's cancel flag into the abort flag the library polls. Status codes map to
 * EngineErrorKind and then to messages, where Aborted yields no text to mean cancelled.
 * transcribe_capture_locally leases, loads, runs and releases in that order.
 */
#include "voice/speech/speech_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include "base/format.h"
#include <map>
#include <thread>

namespace tov::voice {
namespace {

constexpr std::string_view kBaseVersion = "0.2.2";
// run passes the sample count as int32_t, so larger counts are refused before the call.
constexpr uint64_t kMaxSamples = 2147483647ull;

// Keeps the leading run of digits and dots, then drops trailing dots: "0.2.2-rc1" gives "0.2.2",
// "1." gives "1", and a string starting with a letter gives "".
std::string leading_version(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  std::string out(v.substr(0, n));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Groups raw library status codes into kinds; any code not listed becomes Other.
EngineErrorKind kind_of(int32_t status) {
  switch (status) {
    case 1: case 9: return EngineErrorKind::InvalidArgument;
    case 2: return EngineErrorKind::NotImplemented;
    case 3: return EngineErrorKind::ModelFileNotFound;
    case 4: case 5: case 6: return EngineErrorKind::ModelLoadFailed;
    case 7: return EngineErrorKind::OutOfMemory;
    case 8: return EngineErrorKind::BackendError;
    case 10: case 11: case 12: case 15: case 16: return EngineErrorKind::UnsupportedRequest;
    case 13: return EngineErrorKind::Aborted;
    case 14: return EngineErrorKind::AbiStructSize;
    case 17: return EngineErrorKind::InputTooLong;
    case 18: return EngineErrorKind::OutputTruncated;
    default: return EngineErrorKind::Other;
  }
}

// The version check runs once per library and is shared by every thread.
std::optional<std::string> version_check(const transcribe::TranscribeApi& api) {
  static std::mutex mu;
  // Keyed by the API object's address; each result, match or mismatch, is kept for the rest of the
  // process.
  static std::map<const transcribe::TranscribeApi*, std::optional<std::string>> done;
  std::lock_guard l(mu);
  auto it = done.find(&api);
  if (it != done.end()) return it->second;
  const char* v = api.version();
  // A null version becomes "", whose leading version "" never equals "0.2.2", so it counts as a
  // mismatch.
  auto result = version_mismatch_message(v ? v : "");
  done.emplace(&api, result);
  return result;
}

EngineError too_many_samples(size_t n) {
  return {EngineErrorKind::InvalidArgument,
          format_braces("{} samples exceeds the largest signed 32-bit integer ({})", n, kMaxSamples), {}};
}

// Copies the library-owned text, then returns it through text_free; a null pointer gives an empty
// string and frees nothing.
std::string take_text(const transcribe::TranscribeApi& api, char* t) {
  std::string out = t ? std::string(t) : std::string();
  if (t) api.text_free(t);
  return out;
}

class Engine final : public SpeechEngine {
 public:
  explicit Engine(std::shared_ptr<NativeModel> m) : model_(std::move(m)) {}

  // The language argument is not used. An EngineFailure with no text, as returned for an early
  // cancel, means cancelled rather than failed.
  std::expected<std::string, EngineFailure> run(std::span<const float> samples, const std::optional<std::string>&,
                                                const Flag& cancel) override {
    const auto& api = *model_->api;
    // 1. The session holds its own reference to the model.
    std::shared_ptr<NativeModel> held = model_;
    transcribe_session_params sp;
    api.session_params_init(&sp);
    transcribe_session* session = nullptr;
    int32_t st = api.session_init(held->model, &sp, &session);
    if (st != 0) return std::unexpected(engine_error_text(engine_error_from_status(api, st, "session init")));
    struct SessionGuard {
      const transcribe::TranscribeApi& api;
      transcribe_session* s;
      ~SessionGuard() { api.session_free(s); }
    } guard{api, session};
    // 2. The abort flag the library polls.
    Flag abort = new_flag();
    api.set_abort_callback(session, abort_flag_callback, abort.get());
    // 3. A cancel that came first never reaches the library.
    if (cancel->load(std::memory_order_acquire)) {
      abort->store(true, std::memory_order_release);
      return std::unexpected(EngineFailure{});
    }
    // 4. The watcher links the caller's cancel flag to the abort flag.
    Flag done = new_flag();
    std::thread watcher = start_abort_watcher(done, cancel, abort);
    auto result = [&]() -> std::expected<std::string, EngineFailure> {
      transcribe_run_params rp;
      api.run_params_init(&rp);
      // Checked inside the lambda so the watcher is still stopped and joined on this error.
      if (samples.size() > kMaxSamples) return std::unexpected(engine_error_text(too_many_samples(samples.size())));
      int32_t status;
      {
        // Holding the model's lock across the stream_active check and the run keeps the two
        // together for any code that takes the same lock.
        std::lock_guard lock(held->lock);
        if (held->stream_active)
          return std::unexpected(engine_error_text(
              {EngineErrorKind::ModelBusy, "a stream is active on this model; finish or drop it before run()", {}}));
        status = api.run(session, samples.data(), static_cast<int32_t>(samples.size()), &rp);
      }
      if (status == 0) return take_text(api, api.full_text(session));
      EngineError e = engine_error_from_status(api, status, "run");
      // Aborted and truncated runs still keep whatever text the session produced, as partial.
      if (status == 13 || status == 18) e.partial = take_text(api, api.full_text(session));
      return std::unexpected(engine_error_text(std::move(e)));
    }();
    // Setting done ends the watcher's loop within one 2 ms sleep, so the join waits only briefly.
    done->store(true, std::memory_order_release);
    watcher.join();
    return result;
  }

  std::expected<std::unique_ptr<EngineStream>, EngineFailure> begin_stream(const Flag& cancel) override {
    return begin_stream_on(model_, cancel);
  }

 private:
  std::shared_ptr<NativeModel> model_;
};

}  // namespace

Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Receives abort.get() from run; returns true once the flag is set, telling the library to stop.
bool abort_flag_callback(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_acquire); }

NativeModel::~NativeModel() {
  if (model && api) api->model_free(model);
}

std::optional<std::string> version_mismatch_message(std::string_view loaded) {
  if (leading_version(loaded) == leading_version(kBaseVersion)) return std::nullopt;
  return format_braces("loaded transcribe library version {} but this build expects {}", loaded, kBaseVersion);
}

// Uses the library's status text, or "status N" when it has none: context "run", status 8 and no
// text give "run: status 8 (status 8)", of kind BackendError.
EngineError engine_error_from_status(const transcribe::TranscribeApi& api, int32_t status, std::string_view context) {
  const char* s = api.status_string(status);
  std::string text = s ? std::string(s) : format_braces("status {}", status);
  std::string message = context.empty() ? format_braces("{} (status {})", text, status)
                                        : format_braces("{}: {} (status {})", context, text, status);
  return {kind_of(status), std::move(message), {}};
}

// Prefixes the message by kind; Aborted returns nullopt, which callers read as cancelled rather
// than failed.
std::optional<std::string> engine_error_text(EngineError e) {
  const std::string& m = e.message;
  switch (e.kind) {
    case EngineErrorKind::InvalidArgument: return "invalid argument: " + m;
    case EngineErrorKind::NotImplemented: return "not implemented by this model: " + m;
    case EngineErrorKind::ModelFileNotFound: return "model file not found: " + m;
    case EngineErrorKind::ModelLoadFailed: return "model load failed: " + m;
    case EngineErrorKind::OutOfMemory: return "out of memory: " + m;
    case EngineErrorKind::BackendError: return "backend error: " + m;
    case EngineErrorKind::UnsupportedRequest: return "unsupported request: " + m;
    case EngineErrorKind::AbiStructSize: return "ABI struct-size mismatch: " + m;
    case EngineErrorKind::InputTooLong: return "input too long: " + m;
    case EngineErrorKind::Aborted: return std::nullopt;
    case EngineErrorKind::OutputTruncated: return "output truncated before end-of-stream: " + m;
    case EngineErrorKind::VersionMismatch: return "native library version mismatch: " + m;
    case EngineErrorKind::InteriorNul: return "string contains an interior NUL byte: " + m;
    case EngineErrorKind::ModelBusy: return "model busy: " + m;
    case EngineErrorKind::Other: return m;
  }
  return m;
}

// Polls every 2 ms until done; the first cancel seen is copied into abort and the watcher stops.
void watch_abort(Flag done, Flag cancel, Flag abort) {
  while (!done->load(std::memory_order_acquire)) {
    if (cancel->load(std::memory_order_acquire)) {
      abort->store(true, std::memory_order_release);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::thread start_abort_watcher(Flag done, Flag cancel, Flag abort) {
  try {
    return std::thread(watch_abort, std::move(done), std::move(cancel), std::move(abort));
  } catch (const std::system_error& e) {
    // Without a watcher a cancel could never reach the library.
    std::fprintf(stderr, "could not start the speech abort watcher: %s\n", e.what());
    std::abort();
  }
}

std::expected<std::unique_ptr<SpeechEngine>, std::string> load_speech_engine(const std::filesystem::path& path,
                                                                             const transcribe::TranscribeApi& api) {
  if (auto mismatch = version_check(api))
    return std::unexpected(*engine_error_text({EngineErrorKind::VersionMismatch, *mismatch, {}}));
  const std::string& text = path.native();
  // c_str() would end the path at an interior NUL and name a different file, so such paths are
  // refused with the NUL's position.
  if (size_t nul = text.find('\0'); nul != std::string::npos)
    return std::unexpected(*engine_error_text(
        {EngineErrorKind::InteriorNul, format_braces("nul byte found in provided data at position: {}", nul), {}}));
  transcribe_model_load_params lp;
  api.model_load_params_init(&lp);
  transcribe_model* handle = nullptr;
  int32_t st = api.model_load_file(text.c_str(), &lp, &handle);
  if (st != 0) return std::unexpected(*engine_error_text(engine_error_from_status(api, st, "load " + text)));
  auto native = std::make_shared<NativeModel>();
  native->model = handle;
  native->api = &api;
  return std::make_unique<Engine>(std::move(native));
}

// Stream text may only grow: committed must start with seen. With seen "hel", committed "hello"
// and next 4, it commits "lo" as number 4, stores "hello" and moves next to 5; unchanged text
// returns an empty optional and uses no number; shorter or changed text is an error.
std::expected<std::optional<StreamCommit>, std::string> commit_delta(std::string& seen, std::string_view committed,
                                                                     uint64_t& next) {
  if (committed.size() < seen.size() || committed.substr(0, seen.size()) != seen)
    return std::unexpected(std::string("stream committed text was revised"));
  if (committed.size() == seen.size()) return std::optional<StreamCommit>{};
  StreamCommit c{std::string(committed.substr(seen.size())), next};
  seen = std::string(committed);
  ++next;
  return std::optional<StreamCommit>{std::move(c)};
}

// Failure codes: 2 when the lease is busy, 0 with the lease's status otherwise, 3 for a cancel
// before loading or a cancelled run, 1 with text for a load or run error. The lease is released on
// every path after it is taken.
std::expected<std::string, LocalFailure> transcribe_capture_locally(SpeechModel& model, std::span<const float> samples,
                                                                   const std::optional<std::string>& language,
                                                                   const Flag& cancel,
                                                                   const transcribe::TranscribeApi& api,
                                                                   const CompiledCatalogue& catalogue) {
  auto lease = lease_speech_model(model, language, catalogue);
  if (!lease) {
    if (lease.error().busy) return std::unexpected(LocalFailure{2, ProfileStatus::Ready, {}});
    return std::unexpected(LocalFailure{0, lease.error().status, {}});
  }
  if (cancel->load(std::memory_order_acquire)) {
    release_speech_model(std::move(*lease));
    return std::unexpected(LocalFailure{3, ProfileStatus::Ready, {}});
  }
  auto engine = load_speech_engine(model.profile.model_path, api);
  if (!engine) {
    release_speech_model(std::move(*lease));
    return std::unexpected(LocalFailure{1, ProfileStatus::Ready, engine.error()});
  }
  auto text = (*engine)->run(samples, language, cancel);
  // Destroying the engine drops its reference to the model loaded above, so that native model is
  // freed while the lease is still held.
  engine->reset();
  release_speech_model(std::move(*lease));
  if (text) return std::move(*text);
  if (text.error()) return std::unexpected(LocalFailure{1, ProfileStatus::Ready, *text.error()});
  return std::unexpected(LocalFailure{3, ProfileStatus::Ready, {}});
}

}  // namespace tov::voice
