// Recovery under power loss and operating-system errors, on the in-memory
// file system: a recording killed at every step of its write protocols, and
// recovery itself failing at every call.
#include <gtest/gtest.h>

#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_fs_fakes.h"
#include "voice/history/history_io.h"
#include "voice/history/history_recovery_document.h"
#include "voice/history/history_retry_validation.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::FaultHistoryFs;
using testing::FsCall;
using testing::MemHistoryFs;

const fs::path kHome = "/home/u";
const fs::path kHistory = kHome / "voice-history";
const std::string kId = "capture-1";
const UtcClock kClock = [] { return std::string("2024-05-03T08:00:00.000Z"); };
const std::vector<std::string> kCommitTexts = {"one ", "twö ", "three"};
// This caps the crash point, and the test also requires one run to finish without crashing before
// this many calls.
constexpr uint64_t kMaxCalls = 600;

fs::path doc_path() { return capture_document_path(kHistory, kId); }
fs::path wav_path() { return capture_asset_path(kHistory, kId); }

// What the recording had been told was written when it was killed.
struct Acknowledged {
  // The number of commits whose document append reported success; recovery must keep at least
  // these.
  size_t commits = 0;
  // This is set once the outcome write succeeded, so the recovered outcome must then be saved.
  bool finished = false;
};

// One while-speaking recording with a retry, stopping at its first failure.
Acknowledged record_capture() {
  Acknowledged ack;
  CaptureIdentity identity{kId, "2024-05-01T10:00:00.000Z", "en", "local", "m", CaptureMode::WhileSpeaking};
  auto document = create_locked_capture_document(doc_path(), capture_creation_text(identity));
  if (!document) return ack;
  uint64_t now = 0;
  // The callback returns 1000, 2000 and so on, a new value on each call.
  auto wav = create_capture_wav(wav_path(), [&] { return now += 1000; });
  if (!wav) return ack;
  std::optional<CaptureWav> slot = std::move(*wav);
  std::vector<CommitRecord> commits;
  for (size_t i = 0; i < kCommitTexts.size(); ++i) {
    // Each commit adds 1601 samples filled with its commit number.
    std::vector<int16_t> samples(1601, static_cast<int16_t>(i + 1));
    if (!append_capture_samples(slot, samples)) return ack;
    commits.push_back(make_streaming_record(i + 1, kCommitTexts[i]));
    if (!append_capture_document(*document, streaming_commit_line(commits.back()))) return ack;
    ack.commits = i + 1;
  }
  auto samples = seal_capture_wav(slot);
  if (!samples) return ack;
  if (!finish_capture_files(*document, slot)) return ack;
  std::string raw;
  for (const auto& t : kCommitTexts) raw += t;
  // The sample count divided by 16 fills the duration field: three commits of 1601 give 4803
  // samples, and integer division gives 300.
  SealFacts facts{"2024-05-01T10:00:03.000Z", raw, std::nullopt, *samples / 16};
  if (!seal_capture_file(doc_path(), identity, facts, commits)) return ack;
  if (!record_capture_outcome(doc_path(), CaptureOutcome::Saved, FailureKind::Transcription)) return ack;
  ack.finished = true;
  auto revision = sealed_capture_revision(kHistory, kId);
  if (!revision) return ack;
  RetryAttemptStart start{"retry-a", "2024-05-02T09:00:00.000Z", RetryRoute::Local, "local", "m", "en",
                          CaptureMode::AfterRecording};
  auto started = start_retry_attempt(kHistory, kId, *revision, start);
  if (!started) return ack;
  auto text = read_history_document(doc_path());
  if (!text) return ack;
  RetryAttemptFinish finish{"2024-05-02T09:00:05.000Z", std::nullopt, std::nullopt, DeliveryResult::NotAttempted,
                            FailureKind::Transcription, CaptureOutcome::Saved};
  auto next = finish_retry_attempt(text->bytes, *started, "retry-a", finish);
  // The replace result is ignored because the retry is the last step, and ack is already final by
  // then.
  if (next) (void)replace_history_document(doc_path(), text->bytes, *next);
  return ack;
}

// This builds the raw text expected when the first n commits survive.
std::string joined(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kCommitTexts[i];
  return out;
}

TEST(RecoveryPowerLossTest, KilledRecordingAtEveryStepRecoversWhatWasFlushed) {
  bool completed = false;
  size_t finished_by_recovery = 0;
  // Each pass crashes at call k, so every call index before the first crash-free run becomes a
  // crash point.
  for (uint64_t k = 0; k < kMaxCalls && !completed; ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k));
    MemHistoryFs mem;
    mem.make_dirs(kHome);
    {
      ScopedHistoryFs scope(mem);
      ASSERT_TRUE(ensure_history_layout(kHistory));
    }
    Acknowledged ack;
    FaultHistoryFs faults(mem);
    faults.crash_at(k);
    {
      ScopedHistoryFs scope(faults);
      ack = record_capture();
    }
    completed = !faults.crashed();
    // Recovery and every check below run on the state after_power_loss returns; before is the
    // document as recovery first finds it.
    auto disk = mem.after_power_loss();
    ScopedHistoryFs scope(*disk);
    const auto before = disk->contents(doc_path());

    auto report = recover_voice_history(kHome, kClock);
    ASSERT_TRUE(report) << report.error();
    auto doc = disk->contents(doc_path());
    // A missing document means creation never took effect, so no commit can have been
    // acknowledged.
    if (!doc) {
      EXPECT_EQ(ack.commits, 0u);
      continue;
    }
    auto wav = disk->contents(wav_path());
    auto audio = open_capture_wav(wav_path());
    auto record = validate_capture_document(kId, *doc, audio.has_value());
    const bool noted = !report->noted_ids.empty();
    if (noted) {
      // Only a document that never became a document may stay unfinished.
      EXPECT_EQ(doc, before);
      EXPECT_FALSE(record && *record);
      EXPECT_EQ(ack.commits, 0u);
    } else {
      ASSERT_TRUE(record && *record) << *doc;
      const CaptureRecord& r = **record;
      // Every flushed commit, and nothing that was not written.
      const std::string raw = r.raw_text.value_or("");
      bool known = false;
      // The raw text may hold commits written but not yet acknowledged when the kill came, but
      // never fewer than were acknowledged.
      for (size_t n = ack.commits; n <= kCommitTexts.size(); ++n) known = known || raw == joined(n);
      EXPECT_TRUE(known) << raw;
      if (ack.finished) {
        EXPECT_EQ(r.outcome, "saved");
      }
      // This counts the runs where recovery rewrote an existing document, and more than five are
      // required below.
      if (before && before != doc) ++finished_by_recovery;
      auto attempts = retry_attempts_from_text(*doc);
      ASSERT_TRUE(attempts);
      // An interrupted retry must be closed by recovery, so its last attempt carries a finish.
      if (!attempts->empty()) {
        EXPECT_TRUE(attempts->back().finished.has_value());
      }
    }
    // A WAV that recovery accepted counts exactly the whole samples on disk.
    if (audio) {
      EXPECT_EQ(audio->size % 2, 0u);
      EXPECT_EQ(audio->size, wav->size());
    } else if (!noted && record && *record) {
      EXPECT_FALSE((*record)->audio_available);
    }
    // The WAV handle is closed before the second run so that the descriptor count below can reach
    // zero.
    if (audio) audio->file.reset();

    // Running recovery again changes nothing.
    auto again = recover_voice_history(kHome, kClock);
    ASSERT_TRUE(again);
    EXPECT_EQ(disk->contents(doc_path()), doc);
    EXPECT_EQ(disk->contents(wav_path()), wav);
    EXPECT_EQ(disk->open_descriptors(), 0u);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(finished_by_recovery, 5u);
}

// A transient operating-system error anywhere in recovery never finishes the
// capture differently: it stays as it was and the next start finishes it.
TEST(RecoveryFaultTest, OneFailedCallLeavesTheCaptureForTheNextStart) {
  const std::string live = testing::golden("created.md");
  const std::string wav_bytes = [] {
    auto h = wav_header(0);
    // A header counting 0 samples plus 51201 payload bytes gives 25600 whole samples and one stray
    // byte, which recovery cuts, leaving 44 + 51200 bytes.
    return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(51201, '\x02');
  }();
  const std::string finished = testing::golden("recovery/out/after-recording-1600ms.md");
  // Between the two writes: sealed, its outcome not yet recorded.
  std::string sealed = finished;
  // 14 is the length of "outcome: saved", and 27 is the failureKind line with its LF.
  sealed.replace(sealed.find("outcome: saved"), 14, "outcome: recording");
  sealed.erase(sealed.find("failureKind: transcription\n"), 27);
  const FsCall calls[] = {FsCall::Open,  FsCall::Close, FsCall::Read,   FsCall::Write, FsCall::Seek,
                          FsCall::Truncate, FsCall::Sync, FsCall::Fstat, FsCall::Lstat, FsCall::Rename};
  int deferred = 0;
  for (FsCall call : calls) {
    // The n-th occurrence of the call fails with EIO; the loop stops at the first n that the run
    // never reaches.
    for (uint64_t n = 0; n < 40; ++n) {
      MemHistoryFs mem;
      mem.make_dirs(kHistory / "voice-captures");
      mem.make_dirs(kHistory / "assets");
      mem.make_dirs(kHistory / "collections");
      mem.put_file(doc_path(), live);
      mem.put_file(wav_path(), wav_bytes);
      FaultHistoryFs faults(mem);
      faults.fail(call, n, EIO);
      {
        ScopedHistoryFs scope(faults);
        (void)recover_voice_history(kHome, kClock);
      }
      if (!faults.fired) break;  // the call is not made that often
      SCOPED_TRACE("call " + std::to_string(int(call)) + " #" + std::to_string(n));
      auto doc = mem.contents(doc_path());
      // After one failed call the document is untouched, sealed without an outcome, or finished,
      // and it is never anything else.
      EXPECT_TRUE(doc == live || doc == sealed || doc == finished) << *doc;
      if (doc == live) ++deferred;
      ScopedHistoryFs scope(mem);
      // A rerun without faults must reach the same finished document and the repaired WAV.
      ASSERT_TRUE(recover_voice_history(kHome, kClock));
      EXPECT_EQ(mem.contents(doc_path()), finished);
      auto audio = open_capture_wav(wav_path());
      ASSERT_TRUE(audio);
      EXPECT_EQ(audio->size, 44u + 51200u);
      audio->file.reset();
    }
  }
  EXPECT_GT(deferred, 10);
}

}  // namespace
}  // namespace tov::voice
