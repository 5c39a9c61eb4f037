// Faults injected under the page file protocol through the history's seam.
#include "voice/pages/page_store.h"

#include <gtest/gtest.h>

#include <atomic>

#include "voice/history/history_fs_fakes.h"
#include "voice/pages/page_store_test_util.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::folder_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// When the write fails with EIO, the result is an Io error carrying that code. The page keeps
// "old\n", and no temporary file is left in the folder.
TEST(PageStoreTest, FailedWriteOfTheNextPageLeavesThePageAndNoTemporary) {
  TempDir dir;
  fs::path page = dir.path() / "settings.md";
  write_bytes(page, "old\n");
  std::atomic<uint64_t> counter{1};
  testing::FaultHistoryFs faults(real_history_fs());
  faults.fail(testing::FsCall::Write, 0, EIO);
  {
    ScopedHistoryFs scoped(faults);
    auto r = replace_page(page, "old\n", "new\n", counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PageWriteError::Kind::Io);
    EXPECT_EQ(r.error().io.os_code, EIO);
  }
  EXPECT_EQ(faults.fired, 1);
  EXPECT_EQ(read_bytes(page), "old\n");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.md"});
}

// When the sync fails with EIO, page creation returns that code and leaves the pages folder empty.
TEST(PageStoreTest, FailedFlushOfANewPageLeavesNothing) {
  TempDir dir;
  fs::path page = dir.path() / "pages" / "vocabulary.md";
  std::atomic<uint64_t> counter{1};
  testing::FaultHistoryFs faults(real_history_fs());
  faults.fail(testing::FsCall::Sync, 0, EIO);
  {
    ScopedHistoryFs scoped(faults);
    ASSERT_TRUE(create_page_folder(page));
    auto r = create_page(page, "seed\n", counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EIO);
  }
  EXPECT_EQ(folder_names(dir.path() / "pages"), std::vector<std::string>{});
}

// The lock call must be seen by the seam's hook, and the replace must still succeed.
TEST(PageStoreTest, TheWriterLockGoesThroughTheSeam) {
  TempDir dir;
  fs::path page = dir.path() / "settings.md";
  write_bytes(page, "old\n");
  std::atomic<uint64_t> counter{1};
  testing::FaultHistoryFs faults(real_history_fs());
  std::vector<testing::FsCall> calls;
  faults.before = [&](testing::FsCall call, const fs::path&) { calls.push_back(call); };
  {
    ScopedHistoryFs scoped(faults);
    ASSERT_TRUE(replace_page(page, "old\n", "new\n", counter));
  }
  EXPECT_NE(std::find(calls.begin(), calls.end(), testing::FsCall::Lock), calls.end());
  EXPECT_EQ(read_bytes(page), "new\n");
}

// A page of exactly kMaxPageBytes is read in full. One more byte makes the read fail with
// InvalidData.
TEST(PageStoreTest, OversizedPageIsInvalidData) {
  TempDir dir;
  fs::path page = dir.path() / "vocabulary.md";
  write_bytes(page, std::string(kMaxPageBytes, 'x'));
  EXPECT_EQ(read_page_bytes(page).value().size(), kMaxPageBytes);
  write_bytes(page, std::string(kMaxPageBytes + 1, 'x'));
  auto r = read_page_bytes(page);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace tov::voice
