/*
 * Runs one capture on its worker thread, from creating its files to sending a single ending event.
 * run creates the capture document and WAV, reports whether that worked, and opens a live engine
 * stream for a while-speaking capture. It then appends the pre-roll and each incoming batch to the
 * WAV, feeding the stream and writing its commits. This goes on until a stop, cancel or interrupt.
 * A stop leads to transcription, the vocabulary and a Transcribed event; other endings go through
 * Finisher. The runtime steers the worker through the CaptureHandle's state byte, stop flag and
 * stream cancel flag.
 */
#include "voice/speech/capture_worker.h"

#include <fcntl.h>

#include <limits>
#include <utility>

#include "base/sha256.h"
#include "voice/history/runtime_time.h"
#include "voice/pages/vocabulary.h"

namespace tov::voice {

namespace {

using namespace capture_event;

// Each of these helpers falls back to the built-in default when the service slot is empty.
const transcribe::TranscribeApi& api_of(const CaptureServices& s) {
  return s.api ? *s.api : transcribe::linked_transcribe_api();
}
const CompiledCatalogue& catalogue_of(const CaptureServices& s) {
  return s.catalogue ? *s.catalogue : compiled_catalogue();
}
std::string utc_now(const CaptureServices& s) { return s.utc_now ? s.utc_now() : utc_timestamp(); }

// A send the runtime no longer hears is dropped.
void send_event(Sender<CaptureEvent>& events, CaptureEvent event) { (void)events.send(std::move(event)); }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Releases a held model lease and empties the optional, so a second call does nothing.
void release_lease(CaptureStream& stream) {
  if (stream.lease) release_speech_model(std::move(*stream.lease));
  stream.lease.reset();
}

// The WAV holds 16 kHz mono, so 16 samples make one millisecond: 48000 samples give 3000 ms.
uint64_t duration_ms(uint64_t samples) { return samples / 16; }

// ---- Finishing steps: each consumes the writer ----------------------------------

struct Finisher {
  // These are references into the Worker's own members. Each step below leaves writer empty and
  // sends exactly one ending event.
  std::optional<CaptureWriter>& writer;
  Sender<CaptureEvent>& events;
  const CaptureServices& services;

  void ended_without_document() {
    writer.reset();
    send_event(events, EndedWithoutDocument{});
  }

  void finish_document(CaptureOutcome outcome, FailureKind kind, std::optional<std::string> raw,
                       std::optional<std::string> message) {
    // A writer that was dropped earlier, for example by seal_and_finish, means no document can be
    // recorded.
    if (!writer) return ended_without_document();
    SealFacts facts{utc_now(services), std::move(raw), std::nullopt, duration_ms(writer->samples)};
    // An interruption before any audio was written is recorded as a failure needing repair instead
    // of an interrupted recording.
    if (outcome == CaptureOutcome::Interrupted && writer->samples == 0) {
      outcome = CaptureOutcome::Failed;
      kind = FailureKind::Repair;
    }
    // Both the seal and the outcome record must succeed; if either fails, the event reports that
    // no document exists.
    if (!seal_capture_file(writer->document_path, writer->identity, facts, writer->commits) ||
        !record_capture_outcome(writer->document_path, outcome, kind))
      return ended_without_document();
    writer.reset();
    send_event(events, Finished{outcome, kind, std::move(message)});
  }

  // Keeps the recording as saved with a transcription failure kind, storing any raw text and an
  // optional user message.
  void with_message(std::optional<std::string> raw, std::optional<std::string> message) {
    finish_document(CaptureOutcome::Saved, FailureKind::Transcription, std::move(raw), std::move(message));
  }

  // TranscriptionFailed and NothingHeard keep the recording as saved. Cancel and interrupt record
  // those outcomes, and EndedWithoutDocument records nothing.
  void after_transcription(CaptureFailureCode code) {
    switch (code) {
      case CaptureFailureCode::EndedWithoutDocument: return ended_without_document();
      case CaptureFailureCode::TranscriptionFailed: return with_message(std::nullopt, std::nullopt);
      case CaptureFailureCode::Cancelled:
        return finish_document(CaptureOutcome::Cancelled, FailureKind::None, std::nullopt, std::nullopt);
      case CaptureFailureCode::Interrupted:
        return finish_document(CaptureOutcome::Interrupted, FailureKind::Capture, std::nullopt, std::nullopt);
      case CaptureFailureCode::NothingHeard: return with_message(std::nullopt, std::string(kNothingHeardMessage));
    }
  }

  void seal_and_finish(CaptureOutcome outcome, FailureKind kind) {
    if (writer) {
      // The WAV is sealed, then the document and WAV are finished together. If either step fails,
      // the writer is dropped, which turns the ending into EndedWithoutDocument.
      bool ok = seal_capture_wav(writer->wav).has_value() &&
                finish_capture_files(writer->document, writer->wav).has_value();
      if (!ok) writer.reset();
    }
    finish_document(outcome, kind, std::nullopt, std::nullopt);
  }

  // `reason`: a BatchResult or a state code.
  void end_recording(uint8_t reason) {
    // Reason 0 ends without a document, and 2 and 3 end as cancelled and interrupted. Any other
    // value keeps the recording as saved with its transcription failed.
    switch (reason) {
      case 0: return ended_without_document();
      case 2: return seal_and_finish(CaptureOutcome::Cancelled, FailureKind::None);
      case 3: return seal_and_finish(CaptureOutcome::Interrupted, FailureKind::Capture);
      default: return seal_and_finish(CaptureOutcome::Saved, FailureKind::Transcription);
    }
  }
};

uint8_t code_byte(CaptureFailureCode code) { return static_cast<uint8_t>(code); }

// ---- Start ---------------------------------------------------------------------

std::optional<CaptureWriter> create_capture_files(const CapturePlan& plan, const std::string& id) {
  auto layout = history_layout(plan.home_root);
  // If the history layout cannot be ensured, no capture files are made.
  if (!ensure_history_layout(layout.history)) return std::nullopt;
  CaptureIdentity identity{id, plan.started_at, plan.language, plan.provider, plan.model,
                           plan.while_speaking ? CaptureMode::WhileSpeaking : CaptureMode::AfterRecording};
  auto document_path = capture_document_path(layout.history, id);
  // The document is created first and holds the identity; the WAV follows it.
  auto document = create_locked_capture_document(document_path, capture_creation_text(identity));
  if (!document) return std::nullopt;
  auto wav_path = capture_asset_path(layout.history, id);
  auto wav = create_capture_wav(wav_path);
  // Without a WAV, the document just created is unlinked and closed, so no document is left
  // without its audio.
  if (!wav) {
    (void)history_fs().unlink(document_path);
    (void)document->close();
    return std::nullopt;
  }
  return CaptureWriter{std::move(identity), document_path, wav_path, std::move(*document), std::move(*wav), {}, 0};
}

// A live stream for a while-speaking capture on the device; nothing when any step fails.
std::optional<CaptureStream> begin_capture_stream(const CapturePlan& plan, const CaptureServices& services) {
  const auto* local = std::get_if<LocalRoute>(&plan.route);
  // There is nothing to stream for any route but local with automatic language; run treats this
  // like a failed stream start.
  if (!local || plan.language != "automatic") return std::nullopt;
  const auto& catalogue = catalogue_of(services);
  auto model = open_speech_model(plan.home_root, local->model_id, catalogue);
  if (!model) return std::nullopt;
  // From here on, each failure releases the lease before returning.
  auto lease = lease_speech_model(**model, std::nullopt, catalogue);
  if (!lease) return std::nullopt;
  CaptureStream out;
  out.lease = std::move(*lease);
  auto engine = load_speech_engine((*model)->profile.model_path, api_of(services));
  if (!engine) {
    release_lease(out);
    return std::nullopt;
  }
  // The stream gets a fresh cancel flag; stop_capture can reach it only after
  // register_stream_cancel publishes it.
  out.cancel = new_flag();
  auto stream = begin_engine_stream(**engine, out.cancel);
  if (!stream) {
    release_lease(out);
    return std::nullopt;
  }
  out.stream = std::move(*stream);
  out.state = CaptureStreamState::Open;
  return out;
}

// Uses the same mutex as stop_capture. If a request is already in the state when the flag is
// published, the flag is set at once.
void register_stream_cancel(const CaptureHandle& handle, const Flag& flag) {
  std::lock_guard lock(handle.stream_cancel->mu);
  handle.stream_cancel->flag = flag;
  if (handle.state->load() != CaptureState::NoRequest) flag->store(true, std::memory_order_release);
}

IoResult<std::vector<float>> read_capture_samples(const std::filesystem::path& wav_path) {
  auto file = open_history_file(wav_path);
  if (!file) return std::unexpected(file.error());
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view pcm(*bytes);
  // The fixed WAV header is skipped; a file shorter than the header gives no samples.
  pcm.remove_prefix(std::min<size_t>(pcm.size(), kWavHeaderBytes));
  return pcm16_to_f32({reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()});
}

// ---- Stop path -----------------------------------------------------------------

struct Worker {
  CaptureJob& job;
  std::optional<CaptureWriter> writer{};
  CaptureStream stream{};
  // Declared after writer, so the Finisher's references bind to a member that is already
  // constructed.
  Finisher finish{writer, job.events, job.services};

  // Gives the requested state as a failure code; with no request it is TranscriptionFailed.
  CaptureFailureCode code_now() const { return state_code(job.handle.state->load()); }

  // Streamed text of a stream that finished; a code when the capture must end without it.
  std::expected<std::optional<std::string>, CaptureFailureCode> close_stream() {
    // Having no stream means nothing was streamed, which is not a failure.
    if (stream.state == CaptureStreamState::None) return std::nullopt;
    // A stream that already failed, was cancelled or finished ends with the state's code.
    if (stream.state != CaptureStreamState::Open) return std::unexpected(code_now());
    if (stream.cancel->load(std::memory_order_acquire)) {
      cancel_capture_stream(stream);
      return std::unexpected(code_now());
    }
    auto final_text = finalize_engine_stream(*stream.stream);
    if (!final_text) {
      // A true error marks the stream failed; otherwise finalizing counts as cancelled.
      if (final_text.error()) {
        cancel_engine_stream(*stream.stream);
        stream.state = CaptureStreamState::Failed;
      } else {
        stream.cancel->store(true, std::memory_order_release);
        cancel_engine_stream(*stream.stream);
        stream.state = CaptureStreamState::Cancelled;
      }
      release_lease(stream);
      return std::unexpected(code_now());
    }
    // Commits produced while finalizing are written like the ones seen during recording. Only a
    // document write failure ends without a document.
    auto commits = take_stream_commits(*stream.stream);
    if (!commits.empty()) {
      auto written = write_streaming_commits(stream, StreamUpdate{{}, std::move(commits)}, *writer);
      if (!written)
        return std::unexpected(written.error().kind == StreamCommitFailure::Kind::NotSaved
                                   ? CaptureFailureCode::EndedWithoutDocument
                                   : code_now());
    }
    stream.state = CaptureStreamState::Finished;
    release_lease(stream);
    // A blank final text is not a transcript, so the code comes from the state.
    if (is_blank(*final_text)) return std::unexpected(code_now());
    return std::optional<std::string>(std::move(*final_text));
  }

  void stop_path() {
    // The WAV is sealed before the stream closes, and the files are finished only afterwards, so
    // closing can still append commits to the open document.
    if (!seal_capture_wav(writer->wav)) return finish.ended_without_document();
    auto streamed = close_stream();
    if (!finish_capture_files(writer->document, writer->wav)) return finish.ended_without_document();
    if (!streamed) return finish.after_transcription(streamed.error());
    transcribe_and_finish(*streamed);
  }

  void transcribe_and_finish(const std::optional<std::string>& streamed) {
    // A cancel or interrupt that arrived while stopping takes precedence over transcribing.
    if (job.handle.state->load() != CaptureState::NoRequest) return finish.after_transcription(code_now());
    auto raw = transcribe_finished_capture(job.plan.while_speaking, streamed, *writer, job.plan, job.handle,
                                           job.services);
    if (!raw) return finish.after_transcription(raw.error());
    // Blank raw text is saved with the nothing-heard message.
    if (is_blank(*raw)) return finish.with_message(std::nullopt, std::string(kNothingHeardMessage));
    std::vector<VocabularyRow> rows;
    rows.reserve(job.plan.vocabulary.size());
    for (const auto& [spoken, replacement] : job.plan.vocabulary) rows.push_back({spoken, replacement});
    std::string final_text = apply_vocabulary(*raw, rows);
    // If the vocabulary leaves only blank text, the raw text is still saved, without a message.
    if (is_blank(final_text)) return finish.with_message(std::move(*raw), std::nullopt);
    // The state is checked again after transcription, so a request made meanwhile decides the
    // ending instead of Transcribed.
    if (job.handle.state->load() != CaptureState::NoRequest) return finish.after_transcription(code_now());
    SealFacts facts{utc_now(job.services), *raw, final_text, duration_ms(writer->samples)};
    if (!seal_capture_file(writer->document_path, writer->identity, facts, writer->commits))
      return finish.ended_without_document();
    // Transcribed carries the sealed capture's identity, path and sample count; the writer's files
    // are released before the event goes out.
    SealedCapture sealed{writer->identity, writer->document_path, writer->samples};
    writer.reset();
    send_event(job.events, Transcribed{std::move(sealed), std::move(final_text)});
  }

  BatchResult append(std::span<const int16_t> batch) {
    // limit_reported lives on the Worker, so LimitReached is sent at most once per capture.
    return append_capture_batch(*writer, stream, batch, job.events, limit_reported);
  }

  void run() {
    writer = create_capture_files(job.plan, job.capture_id);
    (void)job.start_report.send(writer ? CaptureStartReport::Started : CaptureStartReport::Failed);
    job.start_report.reset();
    if (!writer) return;

    if (job.plan.while_speaking) {
      auto begun = begin_capture_stream(job.plan, job.services);
      if (!begun) {
        // Without a stream the pre-roll is still saved, and then the recording ends. The reason is
        // the state's code byte if the append went on, or 0, meaning no document, if it did not.
        auto r = append(job.pre_roll);
        return finish.end_recording(r == BatchResult::Continue ? code_byte(code_now()) : 0);
      }
      stream = std::move(*begun);
      register_stream_cancel(job.handle, stream.cancel);
    }
    auto first = append(job.pre_roll);
    // Frees the pre-roll, which is not used again.
    job.pre_roll = {};
    if (first != BatchResult::Continue) return finish.end_recording(static_cast<uint8_t>(first));

    for (;;) {
      // The state is read before each blocking receive, so a request made while waiting takes
      // effect once the next input arrives.
      auto state = job.handle.state->load();
      if (state == CaptureState::CancelRequested)
        return finish.seal_and_finish(CaptureOutcome::Cancelled, FailureKind::None);
      if (state == CaptureState::InterruptRequested)
        return finish.seal_and_finish(CaptureOutcome::Interrupted, FailureKind::Capture);
      auto input = job.inputs.recv();
      // A closed input channel counts as an interrupt. The worker records the request itself, so
      // the shared state matches the outcome.
      if (!input || std::holds_alternative<CaptureInterrupt>(*input)) {
        stop_capture(job.handle, CaptureState::InterruptRequested);
        return finish.seal_and_finish(CaptureOutcome::Interrupted, FailureKind::Capture);
      }
      if (auto* batch = std::get_if<SampleBatch>(&*input)) {
        auto r = append(*batch);
        if (r != BatchResult::Continue) return finish.end_recording(static_cast<uint8_t>(r));
      } else if (std::holds_alternative<CaptureStop>(*input)) {
        return stop_path();
      } else {
        stop_capture(job.handle, CaptureState::CancelRequested);
        return finish.seal_and_finish(CaptureOutcome::Cancelled, FailureKind::None);
      }
    }
  }

  bool limit_reported = false;
};

}  // namespace

// ---- Handle --------------------------------------------------------------------

void stop_capture(const CaptureHandle& handle, CaptureState reason) {
  // Sets the stop flag first, then the stream cancel flag under its mutex, then the state. Only
  // the first request ever changes the state.
  handle.stop->store(true, std::memory_order_release);
  {
    std::lock_guard lock(handle.stream_cancel->mu);
    if (handle.stream_cancel->flag) handle.stream_cancel->flag->store(true, std::memory_order_release);
  }
  handle.state->request(reason);
}

CaptureFailureCode state_code(CaptureState state) {
  switch (state) {
    case CaptureState::CancelRequested: return CaptureFailureCode::Cancelled;
    case CaptureState::InterruptRequested: return CaptureFailureCode::Interrupted;
    // NoRequest, like any other value not listed, counts as a plain transcription failure.
    default: return CaptureFailureCode::TranscriptionFailed;
  }
}

// Reads little-endian 16-bit samples and drops an odd trailing byte. The bytes FF 7F give 32767,
// which maps to 1.0.
std::vector<float> pcm16_to_f32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto v = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) | static_cast<uint16_t>(bytes[2 * i + 1]) << 8);
    out[i] = static_cast<float>(v) / 32767.0f;
  }
  return out;
}

std::expected<std::string, CaptureFailureCode> map_engine_outcome(const std::expected<std::string, LocalFailure>& result,
                                                                  CaptureState state) {
  if (result) return *result;
  // One failure kind is read as a cancellation and reported with the state's code; every other
  // kind is a transcription failure.
  if (result.error().kind == 3) return std::unexpected(state_code(state));
  return std::unexpected(CaptureFailureCode::TranscriptionFailed);
}

// ---- Streaming step --------------------------------------------------------------

void cancel_capture_stream(CaptureStream& stream) {
  // Only an open stream is cancelled, so a repeat call does nothing.
  if (stream.state != CaptureStreamState::Open) return;
  stream.cancel->store(true, std::memory_order_release);
  cancel_engine_stream(*stream.stream);
  stream.state = CaptureStreamState::Cancelled;
  release_lease(stream);
}

StreamCommitFailure abandon_capture_stream(CaptureStream& stream, StreamCommitFailure failure) {
  // Cancels the engine stream if one exists, marks the stream failed and hands the failure back
  // for the caller to return.
  if (stream.stream) cancel_engine_stream(*stream.stream);
  stream.state = CaptureStreamState::Failed;
  release_lease(stream);
  return failure;
}

// Takes the stream by value. An open stream is cancelled before its engine stream is dropped.
void drop_capture_stream(CaptureStream stream) {
  if (stream.state == CaptureStreamState::None) return;
  if (stream.state == CaptureStreamState::Open) {
    stream.cancel->store(true, std::memory_order_release);
    cancel_engine_stream(*stream.stream);
  }
  drop_engine_stream(std::move(stream.stream));
  stream.cancel.reset();
  release_lease(stream);
  stream.received.clear();
}

std::expected<StreamingTexts, StreamCommitFailure> write_streaming_commits(CaptureStream& stream,
                                                                           const StreamUpdate& update,
                                                                           CaptureWriter& writer) {
  using Kind = StreamCommitFailure::Kind;
  // The first pass only validates, so nothing is written unless the whole update passes. A commit
  // below the expected sequence must repeat its earlier text, and one above it is a gap. With
  // next_sequence 4, commits 3, 4, 5 pass if 3 repeats, while 3, 5 fails with a gap at 4.
  uint64_t expected = stream.next_sequence;
  for (const auto& c : update.commits) {
    if (c.sequence < expected) {
      auto it = stream.received.find(c.sequence);
      if (it == stream.received.end() || it->second != c.text)
        return std::unexpected(abandon_capture_stream(stream, {Kind::Revised, 0, c.sequence}));
    } else if (c.sequence > expected) {
      return std::unexpected(abandon_capture_stream(stream, {Kind::Gap, expected, c.sequence}));
    } else {
      ++expected;
    }
  }
  StreamingTexts out;
  for (const auto& c : update.commits) {
    // Commits already received are skipped; only new ones are written.
    if (c.sequence < stream.next_sequence) continue;
    auto record = make_streaming_record(c.sequence, c.text);
    const CommitRecord* held = nullptr;
    for (const auto& r : writer.commits)
      if (r.sequence == c.sequence) held = &r;
    if (held) {
      // A record the document already holds for this sequence must match in both hash and text.
      if (held->sha256 != record.sha256 || held->text != record.text)
        return std::unexpected(abandon_capture_stream(stream, {Kind::NotSaved}));
    } else {
      // A new commit must extend the document's list by exactly one: with two records held, only
      // sequence 3 can be appended.
      if (c.sequence != writer.commits.size() + 1 ||
          !append_capture_document(writer.document, streaming_commit_line(record)))
        return std::unexpected(abandon_capture_stream(stream, {Kind::NotSaved}));
      writer.commits.push_back(record);
    }
    stream.received[c.sequence] = c.text;
    ++stream.next_sequence;
    out.commits.push_back(c.text);
  }
  // Tentative text is passed on only when it is not empty.
  if (!update.text.empty()) out.tentative = update.text;
  return out;
}

BatchResult append_capture_batch(CaptureWriter& writer, CaptureStream& stream, std::span<const int16_t> batch,
                                 Sender<CaptureEvent>& events, bool& limit_reported) {
  // At its limit the WAV may accept fewer samples than offered. Only the accepted ones are counted
  // and fed to the stream.
  auto appended = append_capture_samples(writer.wav, batch);
  if (!appended) return BatchResult::NotDurable;
  writer.samples += appended->accepted;
  if (appended->accepted > 0 && stream.state != CaptureStreamState::None) {
    std::vector<float> floats(appended->accepted);
    // These are scaled like i16_sample_to_f32, by dividing by 32767.
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(batch[i]) / 32767.0f;
    // A stream that is no longer open, including one cancelled on an earlier batch, ends the
    // recording.
    if (stream.state != CaptureStreamState::Open) return BatchResult::StreamFailed;
    // A set cancel flag closes the stream, but this batch still counts as recorded.
    if (stream.cancel->load(std::memory_order_acquire)) {
      cancel_capture_stream(stream);
    } else {
      auto update = feed_engine_stream(*stream.stream, floats);
      if (update) {
        auto texts = write_streaming_commits(stream, *update, writer);
        if (!texts)
          return texts.error().kind == StreamCommitFailure::Kind::NotSaved ? BatchResult::NotDurable
                                                                           : BatchResult::StreamFailed;
        if (!texts->commits.empty() || texts->tentative)
          send_event(events, StreamingText{std::move(texts->commits), std::move(texts->tentative)});
      } else if (update.error()) {
        cancel_engine_stream(*stream.stream);
        stream.state = CaptureStreamState::Failed;
        release_lease(stream);
        return BatchResult::StreamFailed;
      } else {
        cancel_capture_stream(stream);
      }
    }
  }
  if (appended->limit_reached && !limit_reported) {
    limit_reported = true;
    if (events.send(LimitReached{})) return BatchResult::NotDurable;
  }
  return BatchResult::Continue;
}

// ---- Transcription -------------------------------------------------------------

std::expected<std::string, CaptureFailureCode> transcribe_finished_capture(bool streamed,
                                                                           const std::optional<std::string>& streamed_text,
                                                                           const CaptureWriter& writer,
                                                                           const CapturePlan& plan,
                                                                           const CaptureHandle& handle,
                                                                           const CaptureServices& services) {
  // A while-speaking capture uses only its streamed text and never transcribes the WAV.
  if (streamed) {
    if (streamed_text && !is_blank(*streamed_text)) return *streamed_text;
    return std::unexpected(CaptureFailureCode::TranscriptionFailed);
  }
  if (handle.state->load() != CaptureState::NoRequest) return std::unexpected(state_code(handle.state->load()));
  if (const auto* remote = std::get_if<RemoteRoute>(&plan.route)) {
    RemoteRequest request{remote->base_url, plan.provider, plan.model, plan.language, writer.wav_path};
    // The stop flag is handed to the request; a Cancelled result is reported with the state's
    // code.
    auto text = transcribe_remotely(request, handle.stop, services.remote);
    if (text) return *text;
    switch (text.error()) {
      case RemoteFailure::EmptyTranscript: return std::unexpected(CaptureFailureCode::NothingHeard);
      case RemoteFailure::Cancelled: return std::unexpected(state_code(handle.state->load()));
      case RemoteFailure::WavUnusable: return std::unexpected(CaptureFailureCode::EndedWithoutDocument);
      default: return std::unexpected(CaptureFailureCode::TranscriptionFailed);
    }
  }
  // Local batch transcription runs only with automatic language; any fixed language is a
  // transcription failure.
  if (plan.language != "automatic") return std::unexpected(CaptureFailureCode::TranscriptionFailed);
  const auto& catalogue = catalogue_of(services);
  auto model = open_speech_model(plan.home_root, std::get<LocalRoute>(plan.route).model_id, catalogue);
  if (!model) return std::unexpected(CaptureFailureCode::TranscriptionFailed);
  auto samples = read_capture_samples(writer.wav_path);
  // An unreadable WAV ends without a document instead of as a failed transcription.
  if (!samples) return std::unexpected(CaptureFailureCode::EndedWithoutDocument);
  auto result = transcribe_capture_locally(**model, *samples, std::nullopt, handle.stop, api_of(services), catalogue);
  return map_engine_outcome(result, handle.state->load());
}

void run_capture_worker(CaptureJob job) {
  {
    // The worker lives in its own scope, so its writer and stream are closed before the job's
    // channel ends are dropped.
    Worker worker{job};
    worker.run();
    drop_capture_stream(std::move(worker.stream));
  }
  // The channel ends are dropped last, after every file and stream is closed.
  job.inputs.reset();
  job.events.reset();
  job.start_report.reset();
}

}  // namespace tov::voice
