// Every durable-write protocol of the history under crashes, power loss and
// injected errors, on the in-memory file system.
#include <gtest/gtest.h>

#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_fs_fakes.h"
#include "voice/history/history_io.h"

namespace tov::voice {
namespace {

using testing::FaultHistoryFs;
using testing::FsCall;
using testing::MemHistoryFs;

// All paths live under one history root. The document and WAV use the id c1.
const fs::path kHistory = "/home/u/voice-history";
const fs::path kDoc = kHistory / "voice-captures/c1.md";
const fs::path kWav = kHistory / "assets/c1.wav";
// This is the most crash points any loop tries. A loop stops early once a run succeeds without
// reaching its crash point, and the final EXPECT_TRUE(completed) fails if 400 is too few.
constexpr uint64_t kMaxCalls = 400;

// This builds both subfolders and writes the document directly into the in-memory file system,
// with no faults in play.
void set_up_document(MemHistoryFs& mem, const std::string& text) {
  mem.make_dirs(kHistory / "voice-captures");
  mem.make_dirs(kHistory / "assets");
  mem.put_file(kDoc, text);
}

// An absent file never matches.
bool one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> options) {
  if (!v) return false;
  for (auto o : options)
    if (*v == o) return true;
  return false;
}

// Each pass crashes at the k-th file-system call and then inspects the file both in the crashed
// state and in after_power_loss. Once k exceeds the number of calls the protocol makes, the run
// finishes unharmed and the loop ends.
TEST(HistoryDurabilityTest, ReplaceIsOldOrNewAtEveryCrashPoint) {
  const std::string old_text = "old document\n", new_text = "the new document, longer\n";
  bool completed = false;
  for (uint64_t k = 0; k < kMaxCalls && !completed; ++k) {
    MemHistoryFs mem;
    set_up_document(mem, old_text);
    FaultHistoryFs faults(mem);
    faults.crash_at(k);
    IoStatus r;
    {
      // The scope routes history I/O through the fault layer only inside this block, so the checks
      // below read mem directly.
      ScopedHistoryFs scope(faults);
      r = replace_history_document(kDoc, old_text, new_text);
    }
    EXPECT_TRUE(one_of(mem.contents(kDoc), {old_text, new_text})) << "crash at " << k;
    auto after = mem.after_power_loss();
    EXPECT_TRUE(one_of(after->contents(kDoc), {old_text, new_text})) << "power loss at " << k;
    if (r) {
      EXPECT_EQ(after->contents(kDoc), new_text) << "acknowledged, then lost at " << k;
      // An acknowledged replace leaves no temporary sibling in the folder.
      EXPECT_EQ(mem.names(kHistory / "voice-captures"), std::vector<std::string>{"c1.md"});
      // A run can return success after the crash point was reached. Such a run does not count as
      // completing.
      completed = !faults.crashed();
    } else {
      EXPECT_TRUE(faults.crashed());
    }
    // Descriptors must all be closed, even after a crash.
    EXPECT_EQ(mem.open_descriptors(), 0u);
  }
  EXPECT_TRUE(completed);
}

TEST(HistoryDurabilityTest, LayoutAndSeedPagesAtEveryCrashPoint) {
  bool completed = false;
  for (uint64_t k = 0; k < kMaxCalls && !completed; ++k) {
    MemHistoryFs mem;
    mem.make_dirs("/home/u");
    FaultHistoryFs faults(mem);
    faults.crash_at(k);
    IoStatus r;
    {
      ScopedHistoryFs scope(faults);
      r = ensure_history_layout(kHistory);
    }
    auto after = mem.after_power_loss();
    // Both the crashed state and the power-loss state must hold only absent or whole seed pages.
    for (MemHistoryFs* state : {&mem, after.get()}) {
      // A seed page is absent or whole, never torn.
      auto index = state->contents(kHistory / "index.md");
      auto collection = state->contents(kHistory / "collections/voice-captures.md");
      EXPECT_TRUE(!index || *index == kHistoryIndexSeed) << k;
      EXPECT_TRUE(!collection || *collection == kCapturesCollectionSeed) << k;
    }
    if (r) {
      completed = true;
      EXPECT_EQ(after->contents(kHistory / "index.md"), std::string(kHistoryIndexSeed));
      EXPECT_EQ(after->contents(kHistory / "collections/voice-captures.md"), std::string(kCapturesCollectionSeed));
      // The folders and seed pages are exactly these, with no leftover temporary names.
      EXPECT_EQ(after->names(kHistory),
                (std::vector<std::string>{"assets", "collections", "index.md", "voice-captures"}));
      EXPECT_EQ(after->names("/home/u"), std::vector<std::string>{"voice-history"});
    } else {
      // The next start finishes the job from whatever survived.
      ScopedHistoryFs scope(*after);
      EXPECT_TRUE(ensure_history_layout(kHistory)) << k;
      EXPECT_EQ(after->contents(kHistory / "index.md"), std::string(kHistoryIndexSeed));
    }
  }
  EXPECT_TRUE(completed);
}

// The capture's whole life: every acknowledged step survives a power loss at
// any later point, and the document is always one whole version.
TEST(HistoryDurabilityTest, CaptureLifecycleSurvivesPowerLoss) {
  // This is a streaming identity with no raw text in the facts. The seal derives the raw
  // transcript from the two commits and adds the final text.
  const CaptureIdentity id{"c1", "2024-05-01T10:00:00.000Z", "automatic", "local", "m", CaptureMode::WhileSpeaking};
  const std::vector<StreamingRecord> commits = {make_streaming_record(1, "Hel"), make_streaming_record(2, "lo")};
  const SealFacts facts{"2024-05-01T10:00:01.000Z", {}, "Hello.", 1000};
  const std::string created = capture_creation_text(id);
  const std::string with_commits = created + streaming_commit_line(commits[0]) + streaming_commit_line(commits[1]);
  // Every expected document version is computed up front with the pure codec, so each crash point
  // can be compared against whole versions.
  const std::string sealed = *seal_capture_document(with_commits, id, facts, commits);
  const std::string finished = *write_terminal_outcome(sealed, CaptureOutcome::Saved, FailureKind::Insertion);
  // There are 16000 samples of value 5. The expected sealed WAV is the 44-byte header followed by
  // bytes 05 00 per sample, which is 44 + 32000 bytes.
  const std::vector<int16_t> samples(16000, 5);
  std::string sealed_wav;
  {
    auto h = wav_header(samples.size());
    sealed_wav.assign(reinterpret_cast<const char*>(h.data()), 44);
    for (size_t i = 0; i < samples.size(); ++i) sealed_wav += std::string("\x05\x00", 2);
  }

  bool completed = false;
  for (uint64_t k = 0; k < kMaxCalls && !completed; ++k) {
    MemHistoryFs mem;
    mem.make_dirs("/home/u");
    FaultHistoryFs faults(mem);
    faults.crash_at(k);
    // The acknowledged list holds only the versions whose write returned success. in_flight holds
    // the version being written when the crash hit, which may also legitimately survive.
    std::vector<std::string> acknowledged;  // document versions, oldest first
    std::string in_flight;
    bool wav_created = false, wav_sealed = false;
    {
      ScopedHistoryFs scope(faults);
      uint64_t now = 0;
      // The lambda returns at the first failed step, so acknowledged, in_flight and the WAV flags
      // describe exactly how far the run got.
      [&] {
        if (!ensure_history_layout(kHistory)) return;
        in_flight = created;
        auto document = create_capture_document(kDoc, created);
        if (!document) return;
        acknowledged.push_back(created);
        std::string text = created;
        for (const auto& c : commits) {
          in_flight = text + streaming_commit_line(c);
          if (!append_capture_document(*document, streaming_commit_line(c))) return;
          text = in_flight;
          acknowledged.push_back(text);
        }
        std::optional<CaptureWav> slot;
        // The injected clock reads 0 at creation and 1500 before samples are appended.
        auto wav = create_capture_wav(kWav, [&] { return now; });
        if (!wav) return;
        wav_created = true;
        slot = std::move(*wav);
        now = 1500;
        if (!append_capture_samples(slot, samples)) return;
        if (!seal_capture_wav(slot)) return;
        wav_sealed = true;
        if (!finish_capture_files(*document, slot)) return;
        in_flight = sealed;
        if (!seal_capture_file(kDoc, id, facts, commits)) return;
        acknowledged.push_back(sealed);
        in_flight = finished;
        if (!record_capture_outcome(kDoc, CaptureOutcome::Saved, FailureKind::Insertion)) return;
        acknowledged.push_back(finished);
        completed = !faults.crashed();
      }();
    }
    auto after = mem.after_power_loss();
    auto doc = after->contents(kDoc);
    // Before any acknowledgement, the document may still exist, but only as the complete creation
    // text.
    if (acknowledged.empty()) {
      EXPECT_TRUE(!doc || *doc == created) << k;
    } else {
      ASSERT_TRUE(doc) << "acknowledged document lost at " << k;
      // The last acknowledged version, or the one being written.
      EXPECT_TRUE(*doc == acknowledged.back() || *doc == in_flight) << "document at " << k << ":\n" << *doc;
    }
    if (doc) {
      // Never a torn document: the validator sees a live or finished capture.
      EXPECT_TRUE(validate_capture_document("c1", *doc, false)) << "invalid document after power loss at " << k;
    }
    // An acknowledged WAV must keep at least a RIFF header. Once sealed, it must be byte-identical
    // to the expected file.
    auto wav = after->contents(kWav);
    if (wav_created) {
      ASSERT_TRUE(wav) << "acknowledged WAV lost at " << k;
      EXPECT_TRUE(wav->size() >= 44 && wav->starts_with("RIFF")) << k;
    }
    if (wav_sealed) {
      EXPECT_EQ(wav, sealed_wav) << k;
    }
  }
  EXPECT_TRUE(completed);
}

TEST(HistoryDurabilityTest, InjectedErrorsInReplace) {
  const std::string old_text = "old\n", new_text = "new\n";
  // Each pass fails the n-th call of one kind with ENOSPC. When fewer than n+1 such calls happen,
  // fired stays false and the replace must simply succeed.
  for (FsCall call : {FsCall::Open, FsCall::Read, FsCall::Fstat, FsCall::Write, FsCall::Sync, FsCall::Close,
                      FsCall::Rename}) {
    for (uint64_t n = 0; n < 4; ++n) {
      MemHistoryFs mem;
      set_up_document(mem, old_text);
      FaultHistoryFs faults(mem);
      faults.fail(call, n, ENOSPC);
      IoStatus r;
      {
        ScopedHistoryFs scope(faults);
        r = replace_history_document(kDoc, old_text, new_text);
      }
      const std::string where = std::to_string(static_cast<int>(call)) + "/" + std::to_string(n);
      EXPECT_EQ(mem.open_descriptors(), 0u) << where;
      // No temporary sibling is ever left behind.
      EXPECT_EQ(mem.names(kHistory / "voice-captures"), std::vector<std::string>{"c1.md"}) << where;
      if (!faults.fired) {
        EXPECT_TRUE(r) << where;
        continue;
      }
      if (r) {
        // Only a failed close of a read-only descriptor is harmless.
        EXPECT_EQ(call, FsCall::Close) << where;
        EXPECT_EQ(mem.contents(kDoc), new_text);
        continue;
      }
      EXPECT_EQ(r.error().os_code, ENOSPC) << where;
      EXPECT_EQ(r.error().kind, IoErrorKind::Os) << where;
      // Only the folder flush fails after the new text is in place.
      const bool after_rename = (call == FsCall::Sync && n == 1) || (call == FsCall::Open && n == 3);
      EXPECT_EQ(mem.contents(kDoc), after_rename ? new_text : old_text) << where;
    }
  }
}

// Here the n-th call of each kind fails with EIO while the layout is built from an empty home
// folder.
TEST(HistoryDurabilityTest, InjectedErrorsInSeedsAndCreation) {
  for (FsCall call : {FsCall::Open, FsCall::Write, FsCall::Sync, FsCall::Close, FsCall::Link, FsCall::Mkdir}) {
    for (uint64_t n = 0; n < 6; ++n) {
      MemHistoryFs mem;
      mem.make_dirs("/home/u");
      FaultHistoryFs faults(mem);
      faults.fail(call, n, EIO);
      IoStatus r;
      {
        ScopedHistoryFs scope(faults);
        r = ensure_history_layout(kHistory);
      }
      const std::string where = std::to_string(static_cast<int>(call)) + "/" + std::to_string(n);
      EXPECT_EQ(mem.open_descriptors(), 0u) << where;
      // A failed close may be tolerated, so its result is not checked. Any other fired fault must
      // surface its EIO.
      if (faults.fired && call != FsCall::Close) {
        ASSERT_FALSE(r) << where;
        EXPECT_EQ(r.error().os_code, EIO) << where;
      }
      // Names starting with a dot are treated as temporaries. None may remain in the root or in
      // collections.
      for (const auto& name : mem.names(kHistory)) EXPECT_FALSE(name.starts_with(".")) << where << " " << name;
      for (const auto& name : mem.names(kHistory / "collections")) EXPECT_FALSE(name.starts_with(".")) << where;
      auto index = mem.contents(kHistory / "index.md");
      EXPECT_TRUE(!index || *index == kHistoryIndexSeed) << where;
    }
  }
  // A capture document that cannot be made durable is not left behind.
  for (FsCall call : {FsCall::Write, FsCall::Sync}) {
    for (uint64_t n = 0; n < 2; ++n) {
      MemHistoryFs mem;
      mem.make_dirs(kHistory / "voice-captures");
      FaultHistoryFs faults(mem);
      faults.fail(call, n, EIO);
      // This scope lives for the rest of the loop body, so the checks run with the fault layer
      // still installed.
      ScopedHistoryFs scope(faults);
      auto r = create_capture_document(kDoc, "text");
      if (!faults.fired) continue;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_code, EIO);
      EXPECT_FALSE(mem.contents(kDoc));
      EXPECT_EQ(mem.open_descriptors(), 0u);
    }
  }
}

TEST(HistoryDurabilityTest, InjectedErrorsInWav) {
  // Each listed call fails on its first use during sealing. The error must be an I/O error, not a
  // missing-WAV error, the slot must be emptied and every descriptor closed.
  for (FsCall call : {FsCall::Seek, FsCall::Write, FsCall::SyncData, FsCall::Close}) {
    MemHistoryFs mem;
    mem.make_dirs(kHistory / "assets");
    FaultHistoryFs faults(mem);
    ScopedHistoryFs scope(faults);
    std::optional<CaptureWav> slot = *create_capture_wav(kWav);
    std::vector<int16_t> samples(10, 1);
    ASSERT_TRUE(append_capture_samples(slot, samples));
    faults.fail(call, 0, ENOSPC);
    auto r = seal_capture_wav(slot);
    ASSERT_FALSE(r);
    ASSERT_FALSE(r.error().no_open_wav());
    EXPECT_EQ(r.error().io->os_code, ENOSPC);
    EXPECT_FALSE(slot);
    EXPECT_EQ(mem.open_descriptors(), 0u);
  }
  MemHistoryFs mem;
  mem.make_dirs(kHistory / "assets");
  FaultHistoryFs faults(mem);
  ScopedHistoryFs scope(faults);
  uint64_t now = 0;
  // With the clock moved to 2000, the next append reaches a data sync, and the injected sync
  // failure is returned from append.
  std::optional<CaptureWav> slot = *create_capture_wav(kWav, [&] { return now; });
  now = 2000;
  faults.fail(FsCall::SyncData, 0, EIO);
  std::vector<int16_t> samples(10, 1);
  auto r = append_capture_samples(slot, samples);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io->os_code, EIO);
}

// A fresh capture WAV on the in-memory file system, under injectable faults.
struct WavOnFaults {
  MemHistoryFs mem;
  FaultHistoryFs faults{mem};
  ScopedHistoryFs scope{faults};
  std::optional<CaptureWav> slot;
  WavOnFaults() {
    mem.make_dirs(kHistory / "assets");
    slot = *create_capture_wav(kWav);
  }
};

// After 10 good samples and one failed append, the count stays 10. The sealed header is
// wav_header(10), and the file is 44 + 10·2 bytes.
TEST(HistoryDurabilityTest, AFailedAppendIsNotCountedInTheSealedHeader) {
  WavOnFaults w;
  auto& [mem, faults, scope, slot] = w;
  std::vector<int16_t> samples(10, 1);
  ASSERT_TRUE(append_capture_samples(slot, samples));
  faults.fail(FsCall::Write, 0, ENOSPC);
  auto failed = append_capture_samples(slot, samples);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io->os_code, ENOSPC);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->samples_written, 10u);
  auto sealed = seal_capture_wav(slot);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, 10u);
  auto bytes = mem.contents(kWav);
  ASSERT_TRUE(bytes);
  auto header = wav_header(10);
  EXPECT_EQ(bytes->size(), 44u + 20u);
  EXPECT_EQ(bytes->substr(0, 44), std::string(reinterpret_cast<const char*>(header.data()), 44));
}

TEST(HistoryDurabilityTest, AHalfSampleLeftByAFailedAppendIsTakenBack) {
  WavOnFaults w;
  auto& [mem, faults, scope, slot] = w;
  std::vector<int16_t> samples(10, 0x0102);
  ASSERT_TRUE(append_capture_samples(slot, samples));
  faults.short_write(0, 3);  // one sample and a half reach the file, then the disk is full
  faults.fail(FsCall::Write, 1, ENOSPC);
  ASSERT_FALSE(append_capture_samples(slot, samples));
  // Three bytes reached the file. The one whole sample is counted (10 + 1 = 11), and the odd byte
  // is not.
  EXPECT_EQ(slot->samples_written, 11u);
  ASSERT_TRUE(append_capture_samples(slot, std::vector<int16_t>(1, 0x0304)));
  // The 0x0304 sample overwrites the stray byte, giving 12 samples, which is 44 + 24 bytes.
  ASSERT_EQ(seal_capture_wav(slot).value(), 12u);
  auto bytes = mem.contents(kWav).value();
  ASSERT_EQ(bytes.size(), 44u + 24u);
  // The sample after the failure starts where the last whole one ended.
  EXPECT_EQ(bytes.substr(44 + 20), std::string("\x02\x01\x04\x03", 4));
}

// If the first write or sync of a new WAV fails, the call returns EIO, no file remains and no
// descriptor stays open.
TEST(HistoryDurabilityTest, AFailedFlushOfANewWavRemovesIt) {
  for (FsCall call : {FsCall::Write, FsCall::Sync}) {
    MemHistoryFs mem;
    mem.make_dirs(kHistory / "assets");
    FaultHistoryFs faults(mem);
    ScopedHistoryFs scope(faults);
    faults.fail(call, 0, EIO);
    auto wav = create_capture_wav(kWav);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error().os_code, EIO);
    EXPECT_FALSE(mem.contents(kWav)) << static_cast<int>(call);
    EXPECT_EQ(mem.open_descriptors(), 0u);
  }
}

}  // namespace
}  // namespace tov::voice
