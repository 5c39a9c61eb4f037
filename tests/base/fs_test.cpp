// The shell's small-file helpers never hang on a FIFO where a file should be.
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "support/test_env.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

// Runs `op` and gives it 5 s. A call still blocked then is released by opening
// the FIFO's other end (`release_flags`), and the case fails.
template <class T>
std::optional<T> within_deadline(const fs::path& fifo, int release_flags, std::function<T()> op) {
  // std::async runs op on its own thread so this thread can see it block; the future's destructor
  // would wait for op, so op must be freed before returning.
  auto f = std::async(std::launch::async, std::move(op));
  if (f.wait_for(5s) == std::future_status::ready) return f.get();
  // A reader stays open until the call is done, so that the writer meets no
  // closed pipe; a writer closes at once, so that the reader sees the end.
  int fd = -1;
  while (f.wait_for(10ms) != std::future_status::ready) {
    // With O_NONBLOCK, opening the write end fails while no reader is present and opening the read
    // end never waits, so the open is retried on each 10 ms tick until op holds the other end.
    if (fd < 0) fd = ::open(fifo.c_str(), release_flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && release_flags == O_WRONLY) {
      ::close(fd);
      fd = -1;
    }
  }
  (void)f.get();
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

TEST(FsHelpers, ReadingAFifoFailsAtOnce) {
  test::TempDir dir;
  fs::path fifo = dir / "workspace";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto r = within_deadline<IoResult<std::string>>(fifo, O_WRONLY, [&] { return read_utf8_file(fifo); });
  ASSERT_TRUE(r.has_value()) << "the read blocked on the FIFO";
  // The call returned in time; it must also have failed instead of reading.
  EXPECT_FALSE(r->has_value());
}

TEST(FsHelpers, WritingAFifoWithoutReaderFailsAtOnce) {
  test::TempDir dir;
  fs::path fifo = dir / "index.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto r = within_deadline<IoStatus>(fifo, O_RDONLY, [&] { return write_file(fifo, "text"); });
  ASSERT_TRUE(r.has_value()) << "the write blocked on the FIFO";
  EXPECT_FALSE(r->has_value());
}

TEST(FsHelpers, RegularFilesStillReadAndWrite) {
  test::TempDir dir;
  fs::path file = dir / "a.txt";
  ASSERT_TRUE(write_file(file, "one"));
  ASSERT_TRUE(append_file(file, " two"));
  auto r = read_utf8_file(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "one two");
  EXPECT_FALSE(read_file(dir.path()));
}

TEST(FsHelpers, FolderMakerMakesMissingParentsOnly) {
  test::TempDir dir;
  std::vector<fs::path> made;
  // Real mkdir and is_directory callbacks; with them create_dir_all records in `made` each folder
  // it created, outermost first.
  FolderCalls real{[](const fs::path& p) -> IoStatus {
                     if (::mkdir(p.c_str(), 0777) != 0) return last_os_error();
                     return {};
                   },
                   [](const fs::path& p) -> IoResult<bool> { return fs::is_directory(p); }};
  ASSERT_TRUE(create_dir_all(dir / "a/b/c", real, &made));
  EXPECT_EQ(made, (std::vector<fs::path>{dir / "a", dir / "a/b", dir / "a/b/c"}));
  made.clear();
  ASSERT_TRUE(create_dir_all(dir / "a/b/d", real, &made));
  // a and a/b already exist, so only the new leaf is recorded.
  EXPECT_EQ(made, std::vector<fs::path>{dir / "a/b/d"});
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));  // already there
  EXPECT_TRUE(create_dir_all(fs::path()));

  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(create_dir_all(dir / "link"));  // a link to a folder is a folder
  // Creating through the link puts e inside the link's target, a.
  EXPECT_TRUE(create_dir_all(dir / "link/e"));
  EXPECT_TRUE(fs::is_directory(dir / "a/e"));

  ASSERT_TRUE(write_file(dir / "file", "x"));
  // An existing regular file at the path gives AlreadyExists, while one among the parents surfaces
  // the OS code ENOTDIR.
  auto over_file = create_dir_all(dir / "file");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().kind, IoErrorKind::AlreadyExists);
  auto under_file = create_dir_all(dir / "file/sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_code, ENOTDIR);
}

TEST(FsHelpers, TemporarySiblingNames) {
  const std::string pid = std::to_string(::getpid());
  // The name joins the original file name, the process id, the counter and the tag with dots;
  // Hidden adds a leading dot, and the parent folder is kept.
  EXPECT_EQ(temporary_sibling_name("/d/page.md", 7, "next", TemporaryStyle::Visible),
            fs::path("/d/page.md." + pid + ".7.next"));
  EXPECT_EQ(temporary_sibling_name("/d/page.md", 8, "delete", TemporaryStyle::Hidden),
            fs::path("/d/.page.md." + pid + ".8.delete"));
  EXPECT_EQ(temporary_sibling_name("page.md", 1, "next", TemporaryStyle::Hidden), fs::path(".page.md." + pid + ".1.next"));
  // A path ending in a slash has no file name, and a name that is not valid UTF-8 is refused; both
  // give nullopt.
  EXPECT_EQ(temporary_sibling_name("/d/", 1, "next", TemporaryStyle::Hidden), std::nullopt);
  EXPECT_EQ(temporary_sibling_name("/d/\xff", 1, "next", TemporaryStyle::Hidden), std::nullopt);
}

TEST(FsHelpers, WriteAllStopsWhenAWriteTakesNothing) {
  int calls = 0;
  auto r = write_all("abc", [&](const char*, size_t) -> long {
    // After many fruitless calls the loop is plainly stuck; end it so the case fails rather than hangs.
    if (++calls > 1000) {
      errno = EIO;
      return -1;
    }
    return 0;
  });
  ASSERT_FALSE(r);
  // A write that takes zero bytes ends write_all after the first call with its own error, so the
  // EIO guard is never reached.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(r.error().os_code, EIO);
}

TEST(FsHelpers, WriteAllRetriesShortWritesAndInterruptions) {
  std::string got;
  int calls = 0;
  // Trace: call 1 takes ab, call 2 fails with EINTR and is retried, and calls 3 and 4 take cd and
  // ef, which shows write_all moves past each short write.
  auto r = write_all("abcdef", [&](const char* bytes, size_t) -> long {
    if (++calls == 2) {
      errno = EINTR;
      return -1;
    }
    got.append(bytes, 2);
    return 2;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "abcdef");
}

TEST(FsHelpers, ReadsStopAtTheirSizeCap) {
  test::TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", std::string(100, 'x')));
  // A cap equal to the file size still reads; one byte under it gives InvalidData.
  EXPECT_EQ(read_file(dir / "f", 100).value().size(), 100u);
  auto over = read_utf8_file(dir / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
}

TEST(FsHelpers, FolderMakerReportsALinkLoopAsSuch) {
  test::TempDir dir;
  // The link named loop points at itself; both the link and a path below it must report ELOOP with
  // the system's message text.
  fs::create_symlink("loop", dir / "loop");
  for (fs::path p : {dir / "loop", dir / "loop" / "sub"}) {
    auto r = create_dir_all(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().os_code, ELOOP) << r.error().message;
    EXPECT_NE(r.error().message.find("Too many levels of symbolic links"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace tov
