/*
 * Tests the start-up trace writer. When `TOVALMERE_DESKTOP_STARTUP_TRACE` names a path, each
 * admitted shell event or page observation is appended to it as one JSON line, and each call
 * returns a result whose error text `err` pulls out. Shell records begin with a fractional
 * `atUnixMs` followed by sorted keys. A page observation is admitted only when its name, page,
 * origin and time all fit, and a path that is not a regular file is refused. With the variable
 * unset or empty, both calls succeed without writing anything.
 */
#include "shell/startup_trace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.h"

namespace tov {
namespace {
// Success maps to an empty string, so error texts can be compared directly with `EXPECT_EQ`.
std::string err(const TraceResult& r) { return r ? std::string() : r.error(); }
}  // namespace

TEST(StartupTrace, ShellRecordIsOneSortedLine) {
  test::TempDir dir;
  test::ScopedEnv trace("TOVALMERE_DESKTOP_STARTUP_TRACE", (dir / "trace.jsonl").string());
  // Extra fields sit in the record next to name, source and `sourcePid`.
  ASSERT_TRUE(record_shell_startup_event("packaged-runtime-process-spawned", Json{{"childPid", 4242}}));
  ASSERT_TRUE(record_shell_startup_event("native-window-created"));
  auto text = test::read_text(dir / "trace.jsonl");
  auto nl = text.find('\n');
  std::string first = text.substr(0, nl);
  auto j = json_parse(first).value();
  // `atUnixMs` leads, and the keys after it come in alphabetical order.
  EXPECT_EQ(first.find("{\"atUnixMs\":"), 0u);
  std::string after_time = first.substr(first.find(",\"childPid\""));
  EXPECT_EQ(after_time, ",\"childPid\":4242,\"name\":\"packaged-runtime-process-spawned\",\"source\":\"shell\","
                        "\"sourcePid\":" + std::to_string(getpid()) + "}");
  EXPECT_TRUE(j["atUnixMs"].is_number_float());
  EXPECT_NEAR(j["atUnixMs"].get<double>(), now_unix_ms_fractional(), 60000.0);
  // Two events give exactly two newline-ended lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(StartupTrace, OnlyARegularFileIsWritten) {
  test::TempDir dir;
  auto fifo = dir / "trace.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::ScopedEnv trace("TOVALMERE_DESKTOP_STARTUP_TRACE", fifo.string());
  // Without a reader the open would block; with one it would write into the pipe.
  auto alone = record_shell_startup_event("native-window-created");
  ASSERT_FALSE(alone);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto read_by_someone = record_shell_startup_event("native-window-created");
  EXPECT_EQ(err(read_by_someone), "the startup trace could not be opened: it is not a regular file");
  char buf[16];
  // Nothing was written into the pipe, so the read returns no bytes.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}

TEST(StartupTrace, OffMeansNothingWrittenAndNothingExamined) {
  // Both unset and empty mean off, so even a missing page address and a NaN time succeed, because
  // nothing is examined.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    test::ScopedEnv trace("TOVALMERE_DESKTOP_STARTUP_TRACE", v);
    EXPECT_TRUE(record_shell_startup_event("native-window-created"));
    EXPECT_TRUE(record_page_startup_observation(std::unexpected(std::string("no url")), "anything", NAN, "x"));
  }
}

TEST(StartupTrace, PageObservationAdmission) {
  test::TempDir dir;
  test::ScopedEnv trace("TOVALMERE_DESKTOP_STARTUP_TRACE", (dir / "trace.jsonl").string());
  // A fixed `now`, passed as the last argument, makes the clock check deterministic.
  const double now = 1'700'000'000'000.5;
  // Up to 120000 ms before `now` is admitted, while 120000.5 ms after it and NaN are refused. The
  // orbel page may report a painted frame with its own origin or "null". The 4712 page may report
  // first-html-byte only with exactly its own origin, without a trailing slash.
  struct Case {
    const char* page;
    const char* name;
    double at;
    const char* origin;
    const char* error;  // nullptr: admitted
  } cases[] = {
      {"orbel://localhost/index.html", "first-product-frame-painted", now, "orbel://localhost", nullptr},
      {"orbel://localhost/index.html", "first-product-frame-painted", now, "null", nullptr},
      {"orbel://localhost/index.html", "first-product-frame-painted", now - 120000.0, "null", nullptr},
      {"orbel://localhost/index.html", "first-product-frame-painted", now + 120000.5, "null",
       "the startup observation is not on this launch's clock"},
      {"orbel://localhost/index.html", "first-product-frame-painted", NAN, "null",
       "the startup observation is not on this launch's clock"},
      {"http://127.0.0.1:4712/", "first-product-frame-painted", now, "http://127.0.0.1:4712",
       "first-product-frame-painted is not an observation this page may make"},
      {"http://127.0.0.1:4712/a?b", "first-html-byte", now, "http://127.0.0.1:4712", nullptr},
      {"http://127.0.0.1:4712/", "first-html-byte", now, "http://127.0.0.1:4713",
       "first-html-byte is not an observation this page may make"},
      {"http://127.0.0.1:4712/", "first-html-byte", now, "http://127.0.0.1:4712/",
       "first-html-byte is not an observation this page may make"},
      {"http://127.0.0.1:4800/", "destination-content-stable", now, "http://127.0.0.1:4800",
       "destination-content-stable is not an observation this page may make"},
      {"orbel://localhost/index.html", "ordinary-interaction-accepted", now, "orbel://localhost",
       "ordinary-interaction-accepted is not an observation this page may make"},
      {"http://127.0.0.1:4712/", "made-up", now, "http://127.0.0.1:4712",
       "made-up is not an observation this page may make"},
  };
  int admitted = 0;
  for (auto& c : cases) {
    // The page address is passed as an expected value; an unexpected one has its error text passed
    // back unchanged, as checked below.
    auto r = record_page_startup_observation(std::string(c.page), c.name, c.at, c.origin, now);
    if (c.error) {
      EXPECT_EQ(err(r), c.error) << c.page << " " << c.name;
    } else {
      EXPECT_TRUE(r) << c.page << " " << c.name << ": " << err(r);
      ++admitted;
    }
  }
  EXPECT_EQ(err(record_page_startup_observation(std::unexpected(std::string("the page has no address")),
                                                "first-html-byte", now, "x", now)),
            "the page has no address");
  auto text = test::read_text(dir / "trace.jsonl");
  // Only admitted observations are written, one line each; refused ones leave nothing in the file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), admitted);
  // `size() - 2` skips the final newline, so `rfind` lands on the newline before the last line.
  // That last line is the admitted 4712 page with a query string, tagged `webview` and keeping the
  // time it was given.
  auto last = json_parse(text.substr(text.rfind('\n', text.size() - 2) + 1)).value();
  EXPECT_EQ(last["source"], "webview");
  EXPECT_EQ(last["observedOrigin"], "http://127.0.0.1:4712");
  EXPECT_EQ(last["atUnixMs"].get<double>(), now);
}

TEST(StartupTrace, UnwritablePathFailsPageObservationsOnly) {
  test::TempDir dir;
  // The parent folder does not exist, so opening the trace fails, and the page observation returns
  // that as its error.
  test::ScopedEnv trace("TOVALMERE_DESKTOP_STARTUP_TRACE", (dir / "missing" / "trace.jsonl").string());
  auto r = record_page_startup_observation(std::string("http://127.0.0.1:4712/"), "first-html-byte",
                                           now_unix_ms_fractional(), "http://127.0.0.1:4712");
  EXPECT_EQ(err(r).rfind("the startup trace could not be opened: ", 0), 0u) << err(r);
}

}  // namespace tov
