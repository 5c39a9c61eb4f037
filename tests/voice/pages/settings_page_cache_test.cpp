// The settings page kept in memory: answered again only while the page is the
// same file, unchanged, and its reading trusted; every change on disk is read
// by the next call, however it was made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/sha256.h"
#include "voice/pages/page_store_test_util.h"
#include "voice/pages/settings_store.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::HookedFs;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Builds a whole page whose front matter sets only the limit; every limit used here ("1024",
// "2048", "4096") has four digits, so a rewrite keeps the file's size and only times, inode or
// bytes can show the change.
std::string page_with_limit(std::string_view limit) {
  return "---\ntype: Page\ntitle: \"Voice settings\"\nprovider: \"local\"\nmodel: \"m\"\naudioLimitMb: " +
         std::string(limit) + "\n---\n";
}

// These are the defaults for each read; a page made from them because none was found has the limit
// 2048.
VoiceSettings defaults() { return default_voice_settings("local", "m"); }

timespec mtime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

// UTIME_OMIT in the first entry leaves the access time alone, so only the modification time is
// set; the system still moves the change time to now, which the change-time case below relies on.
void set_mtime(const fs::path& p, timespec t) {
  timespec times[2] = {{0, UTIME_OMIT}, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Writes `text` over the page's own bytes, keeping its file.
void rewrite_in_place(const fs::path& p, const std::string& text) {
  // Opening without O_CREAT and truncating keeps the same inode, so the page must already exist
  // and the inode alone cannot reveal the rewrite.
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Each test starts with a fresh folder holding a page at limit 2048, and the cache's clock returns
// the fixture's `now`, so a test decides whether a reading counts as settled by moving it.
class SettingsPageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path() / "voice-history" / "settings.md";
    fs::create_directories(path.parent_path());
    write_bytes(path, page_with_limit("2048"));
  }

  // The clock well past the page's last change: what is read now is trusted.
  void settle() {
    auto id = file_identity(path);
    ASSERT_TRUE(id);
    // For example, a modification at 100 s and a change at 105 s give a clock of 115 s, well past
    // the two-second window measured in AReadingSoonAfterAChangeIsNotTrusted.
    now = WallTime{static_cast<uint64_t>(std::max(id->mtime_sec, id->ctime_sec)) + 10, 0};
  }
  // Files the page store opened during `f`.
  size_t opens_during(const std::function<void()>& f) {
    HookedFs hooked;
    // The hook stays installed only while `scoped` lives, so the count covers `f` alone.
    ScopedHistoryFs scoped(hooked);
    f();
    return hooked.opened.size();
  }
  uint64_t limit() {
    auto r = cache.read(path, defaults());
    EXPECT_TRUE(r);
    return r ? r->settings.audio_limit_mb : 0;
  }

  TempDir dir;
  fs::path path;
  WallTime now{};
  // The lambda captures `this`, so each call sees whatever `now` holds at that moment; `now` is
  // declared first and is set before the cache exists.
  SettingsPageCache cache{[this] { return now; }};
};

TEST_F(SettingsPageCacheTest, AnUnchangedTrustedPageIsNotOpenedAgain) {
  settle();
  EXPECT_GT(opens_during([&] { EXPECT_EQ(limit(), 2048u); }), 0u);
  ASSERT_TRUE(cache.trusted_identity(path));
  EXPECT_EQ(cache.trusted_identity(path), file_identity(path));
  auto first = cache.read(path, defaults());
  size_t opens = opens_during([&] {
    auto again = cache.read(path, defaults());
    ASSERT_TRUE(again && first);
    EXPECT_EQ(again->revision, first->revision);
    EXPECT_EQ(again->settings, first->settings);
  });
  // Nothing is opened: the settled, unchanged page is answered from memory with the same revision
  // and settings.
  EXPECT_EQ(opens, 0u);
  // Another page is never answered from this one's reading.
  EXPECT_FALSE(cache.trusted_identity(dir.path() / "other.md"));
  auto other = dir.path() / "other" / "settings.md";
  // A missing page in another folder is opened and made from the defaults, not answered from the
  // kept reading.
  EXPECT_GT(opens_during([&] { EXPECT_TRUE(cache.read(other, defaults())); }), 0u);
}

TEST_F(SettingsPageCacheTest, EveryChangeOnDiskIsReadByTheNextCall) {
  struct Case {
    const char* name;
    const char* before;  // the page's limit before the change
    std::function<void(const fs::path&)> change;
    uint64_t limit;  // what the page says afterwards
  };
  const Case cases[] = {
      {"rewritten in the same second, same size", "2048",
       [](const fs::path& p) {
         // Keeps the second and moves the nanoseconds by one, so 5.999999999 s becomes 5.000000001
         // s and the time differs only below the second.
         timespec before = mtime_of(p);
         rewrite_in_place(p, page_with_limit("4096"));
         // Only the nanoseconds tell the two apart.
         set_mtime(p, {before.tv_sec, before.tv_nsec == 999999999 ? 1 : before.tv_nsec + 1});
       },
       4096},
      {"replaced by a rename, same size and modification time", "2048",
       [](const fs::path& p) {
         // The new file gets the old size and modification time, but the rename puts a different
         // inode at the page's path.
         fs::path next = p.parent_path() / "settings.md.next";
         write_bytes(next, page_with_limit("4096"));
         set_mtime(next, mtime_of(p));
         fs::rename(next, p);
       },
       4096},
      {"same size and modification time, a later change time", "2048",
       [](const fs::path& p) {
         // Setting the time again moves the change time; the loop retries, up to 100000 times,
         // while the change time still reads the same as before.
         auto before = file_identity(p);
         timespec mtime = mtime_of(p);
         rewrite_in_place(p, page_with_limit("4096"));
         set_mtime(p, mtime);
         // Set again until the change time has moved on from the old one.
         for (int i = 0; i < 100000 && file_identity(p)->ctime_nsec == before->ctime_nsec &&
                         file_identity(p)->ctime_sec == before->ctime_sec;
              ++i)
           set_mtime(p, mtime);
         // Only the change time differs here, so a correct reread shows the cache compares it
         // along with size, modification time and inode.
         auto after = file_identity(p);
         ASSERT_EQ(after->size, before->size);
         ASSERT_EQ(after->mtime_sec, before->mtime_sec);
         ASSERT_EQ(after->mtime_nsec, before->mtime_nsec);
         ASSERT_EQ(after->ino, before->ino);
         ASSERT_NE(std::pair(after->ctime_sec, after->ctime_nsec), std::pair(before->ctime_sec, before->ctime_nsec));
       },
       4096},
      {"removed: made again from the defaults", "1024", [](const fs::path& p) { fs::remove(p); }, 2048},
  };
  // Each round starts from the `before` page, settles the clock and requires a read with no opens,
  // so the change that follows is the only thing that can send the next read to disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The removal case starts at 1024, so reading 2048 afterwards can only come from the page made
    // again.
    write_bytes(path, page_with_limit(c.before));
    uint64_t was = limit();
    settle();
    ASSERT_EQ(limit(), was);
    ASSERT_EQ(opens_during([&] { limit(); }), 0u) << "the page must be trusted before the change";
    c.change(path);
    EXPECT_EQ(limit(), c.limit);
    auto r = cache.read(path, defaults());
    ASSERT_TRUE(r);
    // The revision must be the SHA-256 hex of the bytes now on disk, not the one kept from before
    // the change.
    EXPECT_EQ(r->revision, sha256_hex(read_bytes(path)));
  }
}

TEST_F(SettingsPageCacheTest, AFolderInThePagesPlaceIsAnErrorEveryTime) {
  settle();
  EXPECT_EQ(limit(), 2048u);
  fs::remove(path);
  fs::create_directory(path);
  // Both reads fail: the kept trusted reading is never used for a path that is now a folder, and
  // the trust is dropped.
  EXPECT_FALSE(cache.read(path, defaults()));
  EXPECT_FALSE(cache.read(path, defaults()));
  EXPECT_FALSE(cache.trusted_identity(path));
}

TEST_F(SettingsPageCacheTest, AReadingSoonAfterAChangeIsNotTrusted) {
  auto id = file_identity(path);
  ASSERT_TRUE(id);
  struct Case {
    int64_t after_change_ms;  // where the clock stands, from the page's last change
    bool trusted;
  };
  const Case cases[] = {{-100000, false}, {0, false}, {1999, false}, {2000, true}, {60000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_change_ms);
    // For example, with both times at 100 s 500000000 ns, case 1999 gives 102 s 499000000 ns,
    // which is not trusted, and case 2000 gives 102 s 500000000 ns, which is trusted; a clock set
    // before the change is not trusted either.
    int64_t at_ns = std::max(id->mtime_sec, id->ctime_sec) * 1000000000 + std::max(id->mtime_nsec, id->ctime_nsec) +
                    c.after_change_ms * 1000000;
    now = WallTime{static_cast<uint64_t>(at_ns / 1000000000), static_cast<uint32_t>(at_ns % 1000000000)};
    // Clears the kept reading so each case begins with a read from disk.
    cache.forget();
    EXPECT_EQ(limit(), 2048u);
    EXPECT_EQ(cache.trusted_identity(path).has_value(), c.trusted);
    EXPECT_EQ(opens_during([&] { limit(); }) == 0, c.trusted);
  }
}

// Nothing is forgotten by hand: the save's rename alone makes the kept reading stale.
TEST_F(SettingsPageCacheTest, AWriteOfOurOwnIsReadByTheNextCall) {
  settle();
  auto r = cache.read(path, defaults());
  ASSERT_TRUE(r);
  ASSERT_TRUE(cache.trusted_identity(path));
  VoiceSettings next = r->settings;
  next.audio_limit_mb = 4096;
  ASSERT_TRUE(save_voice_settings(path, next, r->revision));
  // The cache still holds the old identity, which no longer matches the page the rename put in
  // place.
  EXPECT_NE(cache.trusted_identity(path), file_identity(path));
  EXPECT_GT(opens_during([&] { EXPECT_EQ(limit(), 4096u); }), 0u);
}

TEST_F(SettingsPageCacheTest, APageThisReadMadeIsReadAgainNextTime) {
  fs::remove(path);
  // The clock is far in the future, so only the fact that this read made the page keeps it from
  // being trusted.
  now = WallTime{4000000000, 0};
  EXPECT_EQ(limit(), 2048u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(cache.trusted_identity(path));
  // The second read opens the page it made and, with the clock well past its change, trusts it
  // afterwards.
  EXPECT_GT(opens_during([&] { limit(); }), 0u);
  EXPECT_TRUE(cache.trusted_identity(path));
}

}  // namespace
}  // namespace tov::voice
