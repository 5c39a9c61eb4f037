// The capture worker end to end on real files: the scriptable speech library
// and the real recogniser, every way a recording ends, and the per-batch
// streaming step.
#include "voice/speech/capture_worker.h"
#include "voice/speech/capture_worker_run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include <thread>

#include "transcribe/transcribe_fake.h"
#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_fs_fakes.h"
#include "voice/history/history_recovery_document.h"
#include "voice/history/runtime_time.h"
#include "voice/speech/payload_port.h"
#include "voice/speech/speech_fixtures.h"
#include "voice/voice_test_util.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tov::voice {

namespace {

using namespace capture_event;
using transcribe::FakeFeed;
using transcribe::FakeScript;
using transcribe::reset_fake_transcribe;
using testing::read_bytes;

using testing::Env;
using testing::WorkerRun;
using testing::validated;
using testing::wav_samples;

// Values cycle from start to start+1999, so batches with different starts stay distinguishable in
// the WAV. For example, ramp(3, 7) gives 7, 8, 9.
SampleBatch ramp(size_t n, int16_t start = 1) {
  SampleBatch b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<int16_t>(start + static_cast<int16_t>(i % 2000));
  return b;
}

// Only the last event is looked at, since a Finished event ends the worker's event stream in these
// tests.
const Finished* finished(const std::vector<CaptureEvent>& events) {
  return events.empty() ? nullptr : std::get_if<Finished>(&events.back());
}

// The capture ends as the stop asked, with a document that still validates.
void expect_stopped_as(WorkerRun& run, const Env& env, const std::string& id, CaptureState reason) {
  auto events = run.rest();
  auto* f = finished(events);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->outcome, reason == CaptureState::CancelRequested ? CaptureOutcome::Cancelled
                                                               : CaptureOutcome::Interrupted);
  EXPECT_TRUE(validated(env, id).has_value());
}

// ---- After-recording captures --------------------------------------------------

TEST(CaptureWorker, AfterRecordingGivesSealedFilesAndTheVocabularyText) {
  Env env;
  reset_fake_transcribe({.run_text = " hello tova world "});
  WorkerRun run(env, env.plan(false, {{"tova", "Tovalmere"}}), "c1", ramp(100));
  EXPECT_EQ(run.report.recv(), CaptureStartReport::Started);
  run.send(ramp(1600, 7));
  run.send(ramp(16000, 9));
  auto t = run.stop_transcribed();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->final_text, " hello Tovalmere world ");
  EXPECT_EQ(t->capture.samples, 17700u);
  EXPECT_EQ(t->capture.document, env.doc("c1"));

  std::vector<int16_t> fed = ramp(100);
  for (auto b : {ramp(1600, 7), ramp(16000, 9)}) fed.insert(fed.end(), b.begin(), b.end());
  EXPECT_EQ(wav_samples(env.wav("c1")), fed) << "pre-roll first, then every batch";
  EXPECT_EQ(transcribe::fake_transcribe_counters().fed_sizes, std::vector<int32_t>{17700});

  // The runtime records the delivery; then the document is a finished capture.
  ASSERT_TRUE(record_capture_outcome(env.doc("c1"), CaptureOutcome::Inserted, FailureKind::None));
  auto record = validated(env, "c1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->raw_text, " hello tova world ");
  EXPECT_EQ(record->final_text, " hello Tovalmere world ");
  EXPECT_EQ(record->duration_ms, 17700u / 16);
}

// Each row ends in exactly one Finished event and a document that validates with that outcome. The
// plan maps "um" to "", so a transcript of "um" becomes empty text: Saved as a transcription
// failure, with "um" kept as the raw text. Stopping without any samples gives Failed/Repair
// instead of Interrupted. Only the blank transcript carries the nothing-heard message.
TEST(CaptureWorker, EndingsTable) {
  using O = CaptureOutcome;
  using K = FailureKind;
  struct Case {
    const char* name;
    FakeScript script;
    SampleBatch pre_roll;
    std::vector<CaptureInput> inputs;  // then the sending end is dropped
    std::optional<CaptureState> requested_first;  // before the worker starts
    O outcome;
    K kind;
    std::optional<std::string> message;
  };
  const std::string nothing(kNothingHeardMessage);
  const std::vector<Case> cases = {
      {"cancel before the start report", {}, ramp(10), {}, CaptureState::CancelRequested, O::Cancelled, K::None, {}},
      {"interrupt before the start report", {}, ramp(10), {}, CaptureState::InterruptRequested, O::Interrupted,
       K::Capture, {}},
      {"cancel input", {}, ramp(10), {ramp(5), CaptureCancel{}}, std::nullopt, O::Cancelled, K::None, {}},
      {"interrupt with samples", {}, ramp(10), {CaptureInterrupt{}}, std::nullopt, O::Interrupted, K::Capture, {}},
      {"interrupt without samples", {}, {}, {CaptureInterrupt{}}, std::nullopt, O::Failed, K::Repair, {}},
      {"dropped sender", {}, ramp(10), {ramp(5)}, std::nullopt, O::Interrupted, K::Capture, {}},
      {"dropped sender, no samples", {}, {}, {}, std::nullopt, O::Failed, K::Repair, {}},
      {"blank transcript", {.run_text = "  \n "}, ramp(10), {CaptureStop{}}, std::nullopt, O::Saved, K::Transcription,
       nothing},
      {"engine failure", {.run_status = 8}, ramp(10), {CaptureStop{}}, std::nullopt, O::Saved, K::Transcription, {}},
      {"vocabulary empties the text", {.run_text = "um"}, ramp(10), {CaptureStop{}}, std::nullopt, O::Saved,
       K::Transcription, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    reset_fake_transcribe(c.script);
    std::function<void(CaptureHandle&)> before;
    // The stop is requested before the worker thread exists, yet the start report still says
    // Started and the ending follows the request.
    if (c.requested_first) before = [&c](CaptureHandle& h) { stop_capture(h, *c.requested_first); };
    WorkerRun run(env, env.plan(false, {{"um", ""}}), "c", c.pre_roll, before);
    for (const auto& i : c.inputs) run.send(i);
    // Rows without a CaptureStop or CaptureCancel end by this dropped sender.
    run.inputs.reset();
    EXPECT_EQ(run.report.recv(), CaptureStartReport::Started);
    auto events = run.rest();
    ASSERT_EQ(events.size(), 1u);
    auto* f = finished(events);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->outcome, c.outcome);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->message, c.message);
    auto record = validated(env, "c");
    ASSERT_TRUE(record.has_value()) << "a finished capture";
    EXPECT_EQ(record->outcome, capture_outcome_name(c.outcome));
    if (std::string(c.name) == "vocabulary empties the text") {
      EXPECT_EQ(record->raw_text, "um");
    }
  }
}

// An id whose document already exists fails the start without touching that document or creating a
// WAV. If only the WAV name is taken, the document created for the start is removed again.
TEST(CaptureWorker, AFailedStartReportsOneAndLeavesNothing) {
  Env env;
  reset_fake_transcribe({});
  // A capture document of that id already exists.
  ASSERT_TRUE(ensure_history_layout(history_layout(env.home).history));
  testing::write_bytes(env.doc("dup"), "taken");
  WorkerRun run(env, env.plan(false), "dup");
  EXPECT_EQ(run.report.recv(), CaptureStartReport::Failed);
  EXPECT_TRUE(run.rest().empty());
  EXPECT_EQ(read_bytes(env.doc("dup")), "taken");
  EXPECT_FALSE(std::filesystem::exists(env.wav("dup")));

  // The WAV name is taken: the new document is removed again.
  testing::write_bytes(env.wav("w"), "x");
  WorkerRun run2(env, env.plan(false), "w");
  EXPECT_EQ(run2.report.recv(), CaptureStartReport::Failed);
  EXPECT_TRUE(run2.rest().empty());
  EXPECT_FALSE(std::filesystem::exists(env.doc("w")));
}

// The fake run blocks until aborted. Waiting until it is blocked makes the stop land during
// transcription rather than before it.
TEST(CaptureWorker, CancelOrInterruptWhileTheLocalRunWorks) {
  for (auto reason : {CaptureState::CancelRequested, CaptureState::InterruptRequested}) {
    Env env;
    reset_fake_transcribe({.run_blocks_until_abort = true});
    WorkerRun run(env, env.plan(false), "c", ramp(10));
    run.send(CaptureStop{});
    // Stopped either way: a worker that blocks later must still end.
    EXPECT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    stop_capture(run.handle, reason);
    expect_stopped_as(run, env, "c", reason);
  }
}

// A payload server that takes the request and never answers.
class StalledServer {
 public:
  StalledServer() {
    fd_ = testing::listen_on_payload_port(4, port_);
    EXPECT_EQ(::pipe2(got_request_, O_CLOEXEC), 0);
    thread_ = std::thread([this] {
      // After the destructor's shutdown, a still-pending accept fails and the thread returns
      // without serving anyone.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("--" + std::string(kFormBoundary) + "--\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(got_request_[1], "r", 1);
      char x;
      (void)!::recv(c, &x, 1, 0);  // until the client goes away
      ::close(c);
    });
  }
  // Shutting the listening socket down before join wakes a thread still in accept.
  ~StalledServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::close(got_request_[0]);
    ::close(got_request_[1]);
  }
  // Waits with no timeout until the whole request has arrived, so the stop is sure to come while
  // the call is waiting for a reply.
  void wait_request() {
    pollfd p{got_request_[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, -1), 1);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int got_request_[2] = {-1, -1};
  std::thread thread_;
};

// The remote route's HTTP call must give way to a cancel or interrupt just as the local run does.
TEST(CaptureWorker, CancelOrInterruptWhileThePayloadServerCallWaits) {
  for (auto reason : {CaptureState::CancelRequested, CaptureState::InterruptRequested}) {
    Env env;
    StalledServer server;
    auto plan = env.plan(false);
    plan.provider = "acme";
    plan.model = "m1";
    plan.route = RemoteRoute{server.base_url(), "acme", "m1"};
    WorkerRun run(env, plan, "r", ramp(1000));
    run.send(CaptureStop{});
    server.wait_request();
    stop_capture(run.handle, reason);
    expect_stopped_as(run, env, "r", reason);
  }
}

// ---- While-speaking captures -----------------------------------------------------

TEST(CaptureWorker, StreamingCommitsAreDurableBeforeTheyAreReported) {
  Env env;
  reset_fake_transcribe({.feeds = {{.committed = "", .tentative = "hel"},
                                   {.committed = "hello ", .tentative = "wor"},
                                   {.committed = "hello world ", .tentative = ""}},
                         .final_committed = "hello world tova"});
  WorkerRun run(env, env.plan(true, {{"tova", "Tovalmere"}}), "s", ramp(160));
  EXPECT_EQ(run.report.recv(), CaptureStartReport::Started);
  auto first = std::get<StreamingText>(run.next());
  EXPECT_TRUE(first.commits.empty());
  EXPECT_EQ(first.tentative, "hel");

  const std::vector<std::string> want = {"hello ", "world "};
  for (size_t i = 0; i < want.size(); ++i) {
    run.send(ramp(160));
    auto ev = std::get<StreamingText>(run.next());
    ASSERT_EQ(ev.commits, std::vector<std::string>{want[i]});
    // Commit sequence numbers start at 1, so the i-th reported commit is record i+1.
    auto line = streaming_commit_line(make_streaming_record(i + 1, want[i]));
    EXPECT_NE(read_bytes(env.doc("s")).find(line), std::string::npos) << "commit " << i + 1 << " on disk first";
  }
  auto t = run.stop_transcribed();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->final_text, "hello world Tovalmere");
  EXPECT_EQ(wav_samples(env.wav("s")).size(), 480u);
  ASSERT_TRUE(record_capture_outcome(env.doc("s"), CaptureOutcome::Copied, FailureKind::Insertion));
  auto record = validated(env, "s");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->raw_text, "hello world tova");
  auto c = transcribe::fake_transcribe_counters();
  EXPECT_EQ(c.live_sessions, 0);
  EXPECT_EQ(c.runs, 0) << "the streamed text is the transcript";
}

// Every streaming failure, including a model removed after installation, ends Saved as a
// transcription failure with a valid document and no live stream session left open.
TEST(CaptureWorker, StreamingEndingsTable) {
  using O = CaptureOutcome;
  using K = FailureKind;
  struct Case {
    const char* name;
    FakeScript script;
    bool model_missing = false;
    O outcome;
    K kind;
  };
  const std::vector<Case> cases = {
      {"stream cannot begin", {.stream_begin_status = 8}, false, O::Saved, K::Transcription},
      {"model missing", {}, true, O::Saved, K::Transcription},
      {"feed fails", {.feeds = {{.status = 8}}}, false, O::Saved, K::Transcription},
      {"finalize fails", {.finalize_status = 8}, false, O::Saved, K::Transcription},
      {"empty final text", {.final_committed = " "}, false, O::Saved, K::Transcription},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Removed after Env installed it, so only the worker's load of the model sees it missing.
    if (c.model_missing) std::filesystem::remove_all(env.home / "speech-models");
    reset_fake_transcribe(c.script);
    WorkerRun run(env, env.plan(true), "s", ramp(160));
    run.send(ramp(160));
    run.send(CaptureStop{});
    auto events = run.rest();
    auto* f = finished(events);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->outcome, c.outcome);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_TRUE(validated(env, "s").has_value());
    EXPECT_EQ(transcribe::fake_transcribe_counters().live_sessions, 0);
  }
}

// The second feed blocks until aborted. The worker must end whether the stop flag or the later
// cancel or interrupt input reaches it first.
TEST(CaptureWorker, CancelWhileTheStreamFeedWaits) {
  for (auto reason : {CaptureState::CancelRequested, CaptureState::InterruptRequested}) {
    Env env;
    reset_fake_transcribe({.feeds = {{.tentative = "a"}, {.block_until_abort = true}}});
    WorkerRun run(env, env.plan(true), "s", ramp(160));
    (void)run.next();
    run.send(ramp(160));
    // Stopped either way: a worker that blocks later must still end.
    EXPECT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    stop_capture(run.handle, reason);
    run.send(reason == CaptureState::CancelRequested ? CaptureInput{CaptureCancel{}} : CaptureInput{CaptureInterrupt{}});
    expect_stopped_as(run, env, "s", reason);
    EXPECT_EQ(transcribe::fake_transcribe_counters().live_sessions, 0);
  }
}

// Closing the inputs mid-stream is treated as an interruption. The worker sets its own stop flag,
// and the commit already reported stays in a valid document.
TEST(CaptureWorker, ADroppedSenderWhileStreamingInterrupts) {
  Env env;
  reset_fake_transcribe({.feeds = {{.committed = "kept ", .tentative = "x"}}});
  WorkerRun run(env, env.plan(true), "s", ramp(160));
  EXPECT_EQ(std::get<StreamingText>(run.next()).commits, std::vector<std::string>{"kept "});
  run.inputs.reset();
  auto events = run.rest();
  auto* f = finished(events);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->outcome, CaptureOutcome::Interrupted);
  EXPECT_EQ(f->kind, FailureKind::Capture);
  EXPECT_TRUE(run.handle.stop->load()) << "the worker stops its own capture";
  EXPECT_TRUE(validated(env, "s").has_value());
  EXPECT_EQ(transcribe::fake_transcribe_counters().live_sessions, 0);
}

// ---- The streaming step on its own -------------------------------------------------

struct StepFixture {
  Env env;
  std::optional<CaptureWriter> writer;
  CaptureStream stream;
  Sender<CaptureEvent> tx;
  Receiver<CaptureEvent> rx;

  explicit StepFixture(FakeScript script) {
    reset_fake_transcribe(std::move(script));
    auto history = history_layout(env.home).history;
    EXPECT_TRUE(ensure_history_layout(history));
    CaptureIdentity id{"x", utc_timestamp(), "automatic", "local", env.cat.id, CaptureMode::WhileSpeaking};
    auto doc = create_locked_capture_document(capture_document_path(history, "x"), capture_creation_text(id));
    auto wav = create_capture_wav(capture_asset_path(history, "x"));
    EXPECT_TRUE(doc && wav);
    writer = CaptureWriter{id, capture_document_path(history, "x"), capture_asset_path(history, "x"),
                           std::move(*doc), std::move(*wav), {}, 0};
    auto engine = load_speech_engine("/m", transcribe::fake_transcribe_api());
    stream.cancel = new_flag();
    stream.stream = std::move(*(*engine)->begin_stream(stream.cancel));
    stream.state = CaptureStreamState::Open;
    std::tie(tx, rx) = bounded_channel<CaptureEvent>(kCaptureEventCapacity);
  }
  ~StepFixture() { drop_capture_stream(std::move(stream)); }
};

// The starting state has commit 1 "a" delivered and persisted, with sequence 2 next. A repeat of 1
// with the same text is skipped, and 2 is written. Sequence 3 is a Gap, and sequence 1 with new
// text is Revised. A persisted record 2 with different text is NotSaved, while one with the same
// text is accepted. Any failure marks the stream Failed.
TEST(CaptureStreamingStep, CommitChecksTable) {
  using Kind = StreamCommitFailure::Kind;
  struct Case {
    const char* name;
    std::vector<StreamCommit> commits;
    std::vector<CommitRecord> persisted;
    std::optional<Kind> failure;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"repeat of 1 next to 2", {{"a", 1}, {"b", 2}}, {}, std::nullopt, {"b"}},
      {"gap", {{"c", 3}}, {}, Kind::Gap, {}},
      {"revised", {{"z", 1}}, {}, Kind::Revised, {}},
      {"persisted with other text", {{"b", 2}}, {make_streaming_record(1, "a"), make_streaming_record(2, "q")},
       Kind::NotSaved, {}},
      {"persisted with same text", {{"b", 2}}, {make_streaming_record(1, "a"), make_streaming_record(2, "b")},
       std::nullopt, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepFixture f({});
    // Commit 1 "a" was already delivered and persisted.
    f.writer->commits = {make_streaming_record(1, "a")};
    f.stream.received[1] = "a";
    f.stream.next_sequence = 2;
    // Replaces the single persisted record for the rows that test what is already in the document.
    if (!c.persisted.empty()) f.writer->commits = c.persisted;
    auto r = write_streaming_commits(f.stream, StreamUpdate{"", c.commits}, *f.writer);
    if (c.failure) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.failure);
      EXPECT_EQ(f.stream.state, CaptureStreamState::Failed) << "every failure abandons the stream";
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->commits, c.written);
      EXPECT_FALSE(r->tentative.has_value());
    }
  }
}

// The first batch leaves 10 samples of room, so the next 100-sample batch writes and feeds just
// those 10 and sends one LimitReached. After that, batches feed nothing and send nothing. The
// reported flag is what stops a second LimitReached.
TEST(CaptureStreamingStep, TheBatchThatFillsTheFileIsFedInPartAndReportedOnce) {
  StepFixture f({.feeds = {{.tentative = "t"}}});
  bool reported = false;
  SampleBatch big(kCaptureSampleLimit - 10, 3);
  f.writer->wav->samples_written = 0;
  EXPECT_EQ(append_capture_batch(*f.writer, f.stream, big, f.tx, reported), BatchResult::Continue);
  EXPECT_TRUE(std::holds_alternative<StreamingText>(*f.rx.try_recv()));
  EXPECT_FALSE(f.rx.try_recv().has_value()) << "not full yet";
  EXPECT_EQ(append_capture_batch(*f.writer, f.stream, SampleBatch(100, 4), f.tx, reported), BatchResult::Continue);
  EXPECT_TRUE(reported);
  EXPECT_EQ(transcribe::fake_transcribe_counters().fed_sizes.back(), 10) << "only the accepted part is fed";
  bool limit = false;
  while (auto e = f.rx.try_recv()) limit |= std::holds_alternative<LimitReached>(*e);
  EXPECT_TRUE(limit);
  auto feeds = transcribe::fake_transcribe_counters().feeds;
  EXPECT_EQ(append_capture_batch(*f.writer, f.stream, SampleBatch(100, 5), f.tx, reported), BatchResult::Continue);
  EXPECT_EQ(transcribe::fake_transcribe_counters().feeds, feeds) << "a full file feeds nothing";
  EXPECT_FALSE(f.rx.try_recv().has_value()) << "no second LimitReached";
  EXPECT_EQ(f.writer->samples, kCaptureSampleLimit);
}

// Little-endian pairs: 0xff,0x7f is 32767, which maps to 1.0; 0x00,0x80 is -32768, slightly below
// -1; 0x01,0x00 is 1. Of the engine outcomes shown, only LocalFailure{3} with a cancel request
// maps to Cancelled; other failures map to TranscriptionFailed, and a text passes through
// unchanged.
TEST(CaptureWorkerParts, SmallFunctions) {
  const uint8_t pcm[] = {0xff, 0x7f, 0x00, 0x80, 0x01, 0x00, 0x09};
  auto f = pcm16_to_f32(pcm);
  ASSERT_EQ(f.size(), 3u) << "a trailing odd byte is ignored";
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_FLOAT_EQ(f[1], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ(f[2], 1.0f / 32767.0f);

  CaptureHandle h;
  stop_capture(h, CaptureState::InterruptRequested);
  stop_capture(h, CaptureState::CancelRequested);
  EXPECT_EQ(h.state->load(), CaptureState::InterruptRequested) << "the first request stays";
  EXPECT_TRUE(h.stop->load());

  EXPECT_EQ(map_engine_outcome(std::unexpected(LocalFailure{3}), CaptureState::CancelRequested).error(), CaptureFailureCode::Cancelled);
  EXPECT_EQ(map_engine_outcome(std::unexpected(LocalFailure{3}), CaptureState::NoRequest).error(),
            CaptureFailureCode::TranscriptionFailed);
  EXPECT_EQ(map_engine_outcome(std::unexpected(LocalFailure{2}), CaptureState::CancelRequested).error(),
            CaptureFailureCode::TranscriptionFailed);
  EXPECT_EQ(map_engine_outcome(std::string("x"), CaptureState::NoRequest), std::string("x"));
}

// ---- Crashes and other copies ------------------------------------------------------

TEST(CaptureWorkerPowerLoss, ACrashAtAnyCallLeavesFilesThatRecoveryFinishes) {
  const UtcClock clock = [] { return std::string("2026-01-02T03:04:05.000Z"); };
  const std::vector<std::string> texts = {"one ", "two ", "three"};
  Env env;  // the speech model stays on the real disk; the history lives in memory
  bool completed = false;
  size_t recovered = 0;
  for (uint64_t k = 0; k < 400 && !completed; ++k) {
    SCOPED_TRACE("crash at call " + std::to_string(k));
    testing::MemHistoryFs mem;
    mem.make_dirs(env.home);
    testing::FaultHistoryFs faults(mem);
    faults.crash_at(k);
    reset_fake_transcribe({.feeds = {{.committed = "one "}, {.committed = "one two "}},
                           .final_committed = "one two three"});
    std::string acknowledged;
    {
      // For this block only, history file calls go through the faulting layer over the in-memory
      // disk, while the model stays on the real disk.
      ScopedHistoryFs scope(faults);
      WorkerRun run(env, env.plan(true), "p", ramp(160));
      run.offer(ramp(160));
      run.offer(ramp(160));
      run.offer(CaptureStop{});
      for (const auto& e : run.rest())
        if (auto* t = std::get_if<StreamingText>(&e))
          for (const auto& c : t->commits) acknowledged += c;
    }
    completed = !faults.crashed();
    auto disk = mem.after_power_loss();
    ScopedHistoryFs scope(*disk);
    auto report = recover_voice_history(env.home, clock);
    ASSERT_TRUE(report) << report.error();
    auto doc = disk->contents(env.doc("p"));
    if (!doc) {
      EXPECT_TRUE(acknowledged.empty());
      continue;
    }
    auto audio = open_capture_wav(env.wav("p"));
    auto record = validate_capture_document("p", *doc, audio.has_value());
    // Closes the opened WAV so the descriptor count checks only what recovery and the worker left
    // open.
    if (audio) audio->file.reset();
    ASSERT_TRUE(record.has_value()) << *doc;
    if (!*record) {
      // Only a document that never held a commit may stay for the next start.
      EXPECT_FALSE(report->noted_ids.empty());
      EXPECT_TRUE(acknowledged.empty());
      continue;
    }
    ++recovered;
    EXPECT_TRUE((*record)->raw_text.value_or("").starts_with(acknowledged)) << *doc;
    EXPECT_EQ(disk->open_descriptors(), 0u);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(recovered, 5u);
}

// Recovery run while a capture is live lists it in live_ids and leaves its document byte for byte
// unchanged. The worker then finishes normally.
TEST(CaptureWorker, RecoveryInAnotherCopyLeavesTheLiveCaptureAlone) {
  Env env;
  reset_fake_transcribe({.run_text = "kept"});
  WorkerRun run(env, env.plan(false), "live", ramp(160));
  ASSERT_EQ(run.report.recv(), CaptureStartReport::Started);
  const std::string before = read_bytes(env.doc("live"));
  auto report = recover_voice_history(env.home);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->live_ids, std::vector<std::string>{"live"});
  EXPECT_EQ(read_bytes(env.doc("live")), before);
  run.send(ramp(160));
  auto t = run.stop_transcribed();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->final_text, "kept");
}

// ---- The real recogniser -----------------------------------------------------------

std::string archive_bytes() { return read_bytes(testing::built_model_archive()); }

// Floats are scaled by 32767 and rounded to int16, so the WAV the worker writes must equal these
// samples exactly.
SampleBatch fixture_samples(const std::filesystem::path& dir, const std::string& text) {
  auto floats = testing::wav_floats(testing::spoken_wav(dir, "spoken", text));
  SampleBatch out(floats.size());
  for (size_t i = 0; i < floats.size(); ++i) out[i] = static_cast<int16_t>(std::lround(floats[i] * 32767.0f));
  return out;
}

// The recogniser gives the same words for the same samples, so its fixtures must not vary.
TEST(CaptureWorkerSpeech, TheSameTextIsSpokenIntoTheSameSamples) {
  tov::test::TempDir a, b;
  const std::string spoken = "the weather is nice today. we should go outside";
  EXPECT_EQ(read_bytes(testing::spoken_wav(a.path(), "x", spoken)), read_bytes(testing::spoken_wav(b.path(), "x", spoken)));
}

// A real model archive with no fake API. The first 1600 samples are the pre-roll, followed by
// 1600-sample batches with a shorter last one, and the WAV must hold every sample in order in both
// modes.
TEST(CaptureWorkerSpeech, SpokenFixtureThroughBothModes) {
  const std::string spoken = "the weather is nice today. we should go outside";
  for (bool while_speaking : {false, true}) {
    SCOPED_TRACE(while_speaking ? "while speaking" : "after recording");
    Env env(archive_bytes(), false);
    auto samples = fixture_samples(env.dir.path(), spoken);
    SampleBatch pre_roll(samples.begin(), samples.begin() + 1600);
    WorkerRun run(env, env.plan(while_speaking, {{"weather", "Weather Inc"}}), "sp", pre_roll);
    for (size_t at = 1600; at < samples.size(); at += 1600)
      run.send(SampleBatch(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 1600)));
    run.send(CaptureStop{});
    auto events = run.rest();
    ASSERT_FALSE(events.empty());
    auto* t = std::get_if<Transcribed>(&events.back());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(testing::heard(spoken, t->final_text));
    // The recogniser hears "weather" reliably; the sentence's end varies on a loaded machine.
    EXPECT_NE(t->final_text.find("Weather Inc"), std::string::npos) << t->final_text;
    EXPECT_EQ(wav_samples(env.wav("sp")), samples);
    ASSERT_TRUE(record_capture_outcome(env.doc("sp"), CaptureOutcome::Saved, FailureKind::Insertion));
    EXPECT_TRUE(validated(env, "sp").has_value());
  }
}

}  // namespace
}  // namespace tov::voice
