// Audio retention on real files: what it deletes at its boundaries, what it
// never touches, and that it holds the history lock only per deletion.
#include "voice/history/history_retention.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <gtest/gtest.h>

#include "voice/history/history_codec.h"
#include "voice/history/history_fs_fakes.h"
#include "voice/history/history_io.h"
#include "voice/history/history_home_fixture.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::golden;
using testing::read_bytes;
using testing::write_bytes;

// Bytes in one MiB. The limit passed to run_history_prune counts in these units, so a limit of 1
// means 1048576 bytes of counted audio.
constexpr uint64_t kMiB = 1048576;

// Each capture leaves a Markdown document in voice-captures and a WAV in assets. wavs() and
// documents() list them back, so a test can see that retention removes audio only.
class RetentionTest : public testing::HistoryHomeTest {
 protected:
  // A finished capture started at the given second, with a sealed WAV of
  // `bytes` in all (sparse: only the header is written).
  void capture(const std::string& id, int second, uint64_t bytes, std::string_view outcome = "saved") {
    // Rewrites the golden saved capture in place. 9 and 13 are the lengths of "capture-1" and
    // "10:00:00.000Z", so second 3 gives start time 10:00:03.000Z, which orders captures by age.
    std::string text = golden("saved-transcription.md");
    text.replace(text.find("capture-1"), 9, id);
    text.replace(text.find("10:00:00.000Z"), 13, "10:00:" + std::string(second < 10 ? "0" : "") +
                                                       std::to_string(second) + ".000Z");
    // A failed capture keeps its WAV but changes outcome and failureKind (14 and 26 are the
    // lengths of the replaced strings) and drops everything from its raw transcript heading on.
    if (outcome == "failed") {
      text.replace(text.find("outcome: saved"), 14, "outcome: failed");
      text.replace(text.find("failureKind: transcription"), 26, "failureKind: repair");
      text = text.substr(0, text.find("## Raw transcript"));
    } else if (outcome == "recording") {
      text = golden("created.md");
      text.replace(text.find("capture-1"), 9, id);
    }
    write_bytes(doc(id), text);
    // The 44-byte header counts toward `bytes` and each 16-bit sample takes 2 bytes: 400000 bytes
    // gives a header for 199978 samples.
    auto h = wav_header((bytes - 44) / 2);
    write_bytes(wav(id), std::string(reinterpret_cast<const char*>(h.data()), h.size()));
    // Truncation grows the file to exactly `bytes` with a hole after the header, so the size
    // retention sees equals the argument without writing megabytes.
    ASSERT_EQ(::truncate(wav(id).c_str(), static_cast<off_t>(bytes)), 0);
  }
  std::vector<std::string> wavs() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(history / "assets")) out.push_back(e.path().stem());
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t documents() const {
    return std::distance(fs::directory_iterator(history / "voice-captures"), fs::directory_iterator());
  }

};

using Ids = std::vector<std::string>;

// 400000 + 400000 + (1048576 − 800000) is exactly 1048576 and is kept. One more 2-byte sample in
// capture-c puts the total 2 bytes over, so the oldest WAV goes while all three documents stay.
TEST_F(RetentionTest, TotalAtTheLimitKeepsEverythingOneSampleMoreDeletesTheOldest) {
  capture("capture-a", 1, 400000);
  capture("capture-b", 2, 400000);
  capture("capture-c", 3, kMiB - 800000);
  auto at_limit = run_history_prune(home, 1);
  EXPECT_EQ(at_limit.deleted, Ids{});
  EXPECT_EQ(wavs(), (Ids{"capture-a", "capture-b", "capture-c"}));

  capture("capture-c", 3, kMiB - 800000 + 2);
  auto over = run_history_prune(home, 1);
  EXPECT_EQ(over.deleted, Ids{"capture-a"});
  EXPECT_FALSE(over.stopped_early);
  EXPECT_EQ(wavs(), (Ids{"capture-b", "capture-c"}));
  EXPECT_EQ(documents(), 3u);
}

// Both older WAVs go even though the total stays over the limit, because the newest capture is
// kept.
TEST_F(RetentionTest, NewestIsKeptEvenAloneOverTheLimit) {
  capture("capture-a", 1, 1000);
  capture("capture-b", 2, 1000);
  capture("capture-c", 3, 2 * kMiB);
  EXPECT_EQ(run_history_prune(home, 1).deleted, (Ids{"capture-a", "capture-b"}));
  EXPECT_EQ(wavs(), Ids{"capture-c"});
  EXPECT_EQ(documents(), 3u);
}

// a and b share second 1, and the tie goes to the smaller id. Removing capture-a's 600000 bytes
// leaves 601000, under 1 MiB, so b stays. The single deletion shows the 3 MiB failed and live WAVs
// are not counted either.
TEST_F(RetentionTest, EqualStartsGoSmallerIdFirstAndFailedOrLiveAudioIsNeverTouched) {
  capture("capture-b", 1, 600000);
  capture("capture-a", 1, 600000);
  capture("capture-f", 0, 3 * kMiB, "failed");
  capture("capture-live", 0, 3 * kMiB, "recording");
  capture("capture-z", 5, 1000);
  EXPECT_EQ(run_history_prune(home, 1).deleted, Ids{"capture-a"});
  EXPECT_EQ(wavs(), (Ids{"capture-b", "capture-f", "capture-live", "capture-z"}));
  EXPECT_EQ(documents(), 5u);
}

// About 3 MiB of audio fits under either near-unbounded limit, while a 2 MiB limit removes the
// older, larger capture.
TEST_F(RetentionTest, AnUnboundedLimitDeletesNothing) {
  capture("capture-a", 1, 3 * kMiB);
  capture("capture-b", 2, 1000);
  EXPECT_EQ(run_history_prune(home, kUnboundedAudioLimitMb).deleted, Ids{});
  EXPECT_EQ(run_history_prune(home, kUnboundedAudioLimitMb - 1).deleted, Ids{});
  EXPECT_EQ(run_history_prune(home, 2).deleted, Ids{"capture-a"});
}

// capture-l is oldest, but its WAV is a symlink to capture-a's, so it is neither counted nor
// removed; only capture-a's 2 MiB is over. The symlink is left dangling and the unparsable
// document stays as written.
TEST_F(RetentionTest, LinkedWavIsNotCountedAndOneBadDocumentDoesNotStopRetention) {
  capture("capture-a", 1, 2 * kMiB);
  capture("capture-b", 2, 1000);
  write_bytes(doc("capture-x"), "not a capture");
  capture("capture-l", 0, 1000);
  fs::remove(wav("capture-l"));
  fs::create_symlink(wav("capture-a"), wav("capture-l"));
  EXPECT_EQ(run_history_prune(home, 1).deleted, Ids{"capture-a"});
  EXPECT_TRUE(fs::is_symlink(wav("capture-l")));
  EXPECT_EQ(read_bytes(doc("capture-x")), "not a capture");
}

// A document that turns invalid between the listing and its deletion ends
// the pass there; what was already removed stays removed.
TEST_F(RetentionTest, DocumentThatTurnsInvalidEndsThePass) {
  capture("capture-a", 1, kMiB);
  capture("capture-b", 2, kMiB);
  capture("capture-c", 3, 1000);
  // The first lstat of b's document belongs to the listing, so b is counted as valid and fails
  // only its own pre-deletion check. After capture-a goes, 1 MiB + 1000 bytes remain, so b would
  // otherwise be deleted next.
  testing::FaultHistoryFs faults(real_history_fs());
  int opens_of_b = 0;
  faults.before = [&](testing::FsCall call, const fs::path& p) {
    if (call == testing::FsCall::Lstat && p == doc("capture-b") && ++opens_of_b == 2)
      write_bytes(doc("capture-b"), "broken");
  };
  ScopedHistoryFs scope(faults);
  auto summary = run_history_prune(home, 1);
  EXPECT_EQ(summary.deleted, Ids{"capture-a"});
  EXPECT_TRUE(summary.stopped_early);
  EXPECT_EQ(wavs(), (Ids{"capture-b", "capture-c"}));
}

// The listing and every file status run without the history lock; only a
// deletion takes it.
TEST_F(RetentionTest, ListsWithoutTheHistoryLock) {
  capture("capture-a", 1, 2 * kMiB);
  capture("capture-b", 2, 1000);
  testing::FaultHistoryFs faults(real_history_fs());
  int free_while_listing = 0, held_while_deleting = 0;
  // The probe runs on another thread, because a try_lock from the thread that may already hold the
  // lock would not show whether others can take it.
  auto lock_is_free = [] {
    return std::async(std::launch::async, [] {
             if (!history_lock().try_lock()) return false;
             history_lock().unlock();
             return true;
           }).get();
  };
  faults.before = [&](testing::FsCall call, const fs::path& p) {
    if (call == testing::FsCall::ListDir && lock_is_free()) ++free_while_listing;
    if (call == testing::FsCall::Unlink && !lock_is_free()) ++held_while_deleting;
  };
  ScopedHistoryFs scope(faults);
  EXPECT_EQ(run_history_prune(home, 1).deleted, Ids{"capture-a"});
  EXPECT_EQ(free_while_listing, 1);
  EXPECT_EQ(held_while_deleting, 1);
}

TEST_F(RetentionTest, APassOnItsOwnThreadDeletesAndClearsTheRunningFlag) {
  capture("capture-a", 1, 2 * kMiB);
  capture("capture-b", 2, 1000);
  std::promise<void> ended;
  // Signals only after the pass body returns, so once the wait ends the body has cleared the
  // running flag and the check below cannot race it.
  auto spawn = [&](std::function<void()> body) {
    return spawn_prune_thread([body = std::move(body), &ended] {
      body();
      ended.set_value();
    });
  };
  PruneSchedule schedule;
  ASSERT_TRUE(start_history_prune(schedule, 5, home, 1, spawn));
  ended.get_future().wait();
  EXPECT_FALSE(history_prune_running().load());
  EXPECT_EQ(wavs(), Ids{"capture-b"});
}

TEST(RetentionScheduleTest, OnePassAMinuteAndNeverTwoAtOnce) {
  PruneSchedule schedule;
  std::vector<std::function<void()>> bodies;
  // Bodies are stored, not run, so a started pass stays running until the test calls it.
  auto spawn = [&](std::function<void()> body) {
    bodies.push_back(std::move(body));
    return true;
  };
  testing::TempDir dir;
  ASSERT_FALSE(history_prune_running().load());
  // Due at time 0; the next pass is set to now plus kPruneIntervalMs.
  EXPECT_TRUE(start_history_prune(schedule, 0, dir.path(), 2048, spawn));
  EXPECT_EQ(schedule.next_prune_ms, kPruneIntervalMs);
  EXPECT_FALSE(start_history_prune(schedule, 59'999, dir.path(), 2048, spawn));
  // Due again, but the first pass still runs: nothing starts and the time stays.
  EXPECT_FALSE(start_history_prune(schedule, 70'000, dir.path(), 2048, spawn));
  EXPECT_EQ(schedule.next_prune_ms, kPruneIntervalMs);
  ASSERT_EQ(bodies.size(), 1u);
  bodies[0]();  // the pass ends and clears the flag
  EXPECT_FALSE(history_prune_running().load());
  // The next time counts from this call, 70000 + 60000, not from the missed due time.
  EXPECT_TRUE(start_history_prune(schedule, 70'000, dir.path(), 2048, spawn));
  EXPECT_EQ(schedule.next_prune_ms, 130'000u);
  bodies[1]();

  // No thread could be made: the turn is skipped, nothing stays running.
  schedule.next_prune_ms = UINT64_MAX - 5;
  // UINT64_MAX − 1 plus the interval would wrap, so the next time saturates at UINT64_MAX. The
  // refused spawn also leaves the running flag clear.
  EXPECT_FALSE(start_history_prune(schedule, UINT64_MAX - 1, dir.path(), 2048, [](auto) { return false; }));
  EXPECT_FALSE(history_prune_running().load());
  EXPECT_EQ(schedule.next_prune_ms, UINT64_MAX);
}

}  // namespace
}  // namespace tov::voice
