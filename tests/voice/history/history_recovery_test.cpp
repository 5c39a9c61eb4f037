// Start-up recovery on real files: fixtures of interrupted captures against
// golden documents, the lenient readers, the WAV repair, and a live capture
// held by another process.
#include "voice/history/history_recovery_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/test_env.h"
#include "voice/history/history_catalog.h"
#include "voice/history/history_stream_recovery.h"
#include "voice/history/history_home_fixture.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::golden;
using testing::read_bytes;
using testing::write_bytes;

const UtcClock kClock = [] { return std::string("2024-05-03T08:00:00.000Z"); };

// This builds a WAV from wav_header's header, whose length fields count header_samples, followed
// by payload fill bytes, so a case can pair a header with a payload that disagrees with it.
std::string wav_file(uint64_t header_samples, size_t payload, char fill = '\x01') {
  auto h = wav_header(header_samples);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(payload, fill);
}

class RecoveryFixture : public testing::HistoryHomeTest {
 protected:
  // A recovery error fails the test, and an empty report is returned so the checks that follow
  // still run.
  RecoveryReport recover() {
    auto r = recover_voice_history(home, kClock);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RecoveryReport{};
  }
};

struct FixtureCase {
  const char* name;
  const char* input;  // under golden/
  const char* id;
  // With nullopt, no WAV is written before recovery.
  std::optional<std::string> wav;
  const char* expected;  // under golden/recovery/; nullptr: the document is left as it was
  // This tells whether recovery must report the id as one it could not finish.
  bool noted;
  std::optional<std::string> wav_after;  // nullopt: the WAV as it was (or still absent)
};

TEST_F(RecoveryFixture, InterruptedCapturesRecoverToGoldenDocuments) {
  const FixtureCase cases[] = {
      // 1.6 s of audio whose header still counts 0 samples.
      {"header-zero", "created.md", "capture-1", wav_file(0, 51200), "after-recording-1600ms.md", false,
       wav_file(25600, 51200)},
      // A half-written last sample is cut off first.
      {"half-sample", "created.md", "capture-1", wav_file(0, 51201), "after-recording-1600ms.md", false,
       wav_file(25600, 51200)},
      {"empty-wav", "created.md", "capture-1", wav_file(0, 0), "after-recording-no-audio.md", false, wav_file(0, 0)},
      {"missing-wav", "created.md", "capture-1", std::nullopt, "after-recording-no-audio.md", false, std::nullopt},
      // Header lengths that describe neither creation nor the payload: not repairable, left alone.
      {"foreign-lengths", "created.md", "capture-1", wav_file(500, 4000), "after-recording-no-audio.md", false,
       std::nullopt},
      {"torn-commit-line", "recovery/torn-commit.md", "capture-2", wav_file(0, 3200), "streaming-two-commits.md",
       false, wav_file(1600, 3200)},
      {"torn-utf8", "recovery/torn-utf8.md", "capture-2", wav_file(0, 3200), "streaming-two-commits.md", false,
       wav_file(1600, 3200)},
      {"skipped-sequence", "recovery/skipped-sequence.md", "capture-2", wav_file(0, 3200), "streaming-two-commits.md",
       true, wav_file(1600, 3200)},
      {"duplicate-section", "recovery/duplicate-section.md", "capture-2", wav_file(0, 3200), nullptr, true,
       std::nullopt},
      {"sealed-with-final", "sealed.md", "capture-1", wav_file(0, 6400), "sealed-insertion.md", false,
       wav_file(3200, 6400)},
      {"sealed-no-text", "recovery/sealed-no-text.md", "capture-1", std::nullopt, "sealed-repair.md", false,
       std::nullopt},
      {"open-retry", "recovery/open-retry.md", "capture-1", wav_file(1600, 3200), "retry-interrupted.md", false,
       std::nullopt},
      {"no-retry-section", "inserted.md", "capture-1", wav_file(1600, 3200), nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares one history folder, so both files are removed first to keep the previous
    // case from leaking in.
    std::filesystem::remove(doc(c.id));
    std::filesystem::remove(wav(c.id));
    const std::string input = golden(c.input);
    write_bytes(doc(c.id), input);
    if (c.wav) write_bytes(wav(c.id), *c.wav);

    auto report = recover();
    // noted_ids holds either exactly this id or nothing, because each case has one capture.
    EXPECT_EQ(report.noted_ids, c.noted ? std::vector<std::string>{c.id} : std::vector<std::string>{});
    const std::string after = read_bytes(doc(c.id));
    // With a null expected, the document must stay byte for byte as the case wrote it.
    EXPECT_EQ(after, c.expected ? golden(std::string("recovery/out/") + c.expected) : input);
    // Without wav_after the WAV must be unchanged, and a case with no input WAV must still have
    // none.
    if (c.wav) EXPECT_EQ(read_bytes(wav(c.id)), c.wav_after.value_or(*c.wav));
    else EXPECT_FALSE(std::filesystem::exists(wav(c.id)));
    if (c.expected) {
      // The availability flag comes from the WAV file on disk after recovery, and each expected
      // document must then validate as finished.
      auto record = validate_capture_document(c.id, after, std::filesystem::exists(wav(c.id)));
      ASSERT_TRUE(record);
      EXPECT_TRUE(record->has_value()) << "finished";
    }

    // A second run changes nothing; a finished capture is no longer noted.
    auto again = recover();
    // A finished capture drops out of noted_ids on the second run, while an unfinished one is
    // noted again exactly as before.
    EXPECT_EQ(again.noted_ids, c.expected ? std::vector<std::string>{} : report.noted_ids);
    EXPECT_EQ(read_bytes(doc(c.id)), after);
    std::filesystem::remove(doc(c.id));
    std::filesystem::remove(wav(c.id));
  }
}

TEST_F(RecoveryFixture, WalkNotesWhatItCannotFinishInByteOrder) {
  // capture-b fails its identity check, capture-a is a symlink to it, and capture-c is a
  // directory, so all three are noted sorted by byte order.
  write_bytes(doc("capture-b"), golden("created.md"));  // audio link names capture-1: identity invalid
  std::filesystem::create_symlink(doc("capture-b"), doc("capture-a"));
  std::filesystem::create_directory(doc("capture-c"));
  // Names that are not a capture id followed by .md are skipped rather than noted.
  write_bytes(history / "voice-captures" / "notes.txt", "x");
  write_bytes(history / "voice-captures" / "bad id.md", "x");
  auto report = recover();
  EXPECT_EQ(report.noted_ids, (std::vector<std::string>{"capture-a", "capture-b", "capture-c"}));
  // A capture that cannot be finished is left byte for byte as it was.
  EXPECT_EQ(read_bytes(doc("capture-b")), golden("created.md"));
}

// Only the folders themselves stop recovery: a symlinked assets folder means it cannot start, and
// a plain file in place of voice-history means it cannot be opened.
TEST_F(RecoveryFixture, StartFailsOnlyForTheHistoryFolders) {
  std::filesystem::remove_all(history / "assets");
  std::filesystem::create_symlink(dir.path(), history / "assets");
  auto r = recover_voice_history(home, kClock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Voice history recovery could not start.");

  testing::TempDir other;
  write_bytes(other.path() / "voice-history", "a file");
  auto opened = recover_voice_history(other.path(), kClock);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Voice history could not be opened.");
}

// ---- Readers --------------------------------------------------------------------

TEST(RecoveryReaderTest, FieldTable) {
  using R = CodecResult<std::optional<std::string>>;
  // Fields are read only from unindented lines inside the front matter, and an unclosed front
  // matter still counts; spaces and CRs around the value are trimmed, and a repeated key or
  // invalid UTF-8 is an error.
  struct Case {
    std::string text, key;
    R expected;
  } cases[] = {
      {"---\noutcome: recording\n---\n", "outcome", std::optional<std::string>("recording")},
      {"---\r\noutcome:  saved \r\r\n---\r\n", "outcome", std::optional<std::string>("saved")},
      {"intro\n---\noutcome: saved", "outcome", std::optional<std::string>("saved")},  // never closed
      {"---\n outcome: saved\n---\n", "outcome", std::optional<std::string>()},        // indented
      {"---\noutcomes: saved\n---\n", "outcome", std::optional<std::string>()},
      {"---\n---\noutcome: saved\n", "outcome", std::optional<std::string>()},  // after the front matter
      {"---\noutcome: a\noutcome: b\n---\n", "outcome", std::unexpected(std::string("duplicate outcome"))},
      {"---\noutcome: \xff\n---\n", "outcome", std::unexpected(std::string("the recovery document is not UTF-8"))},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_field(c.text, c.key), c.expected) << c.text;

  // A string field must be quoted, so an unquoted value is invalid rather than taken raw.
  EXPECT_EQ(recovery_string_field("---\ntitle: \"Voice capture\"\n---\n", "title"), "Voice capture");
  EXPECT_EQ(recovery_string_field("---\n---\n", "title").error(), "title is absent");
  EXPECT_EQ(recovery_string_field("---\ntitle: Voice capture\n---\n", "title").error(), "title is invalid");
}

TEST(RecoveryReaderTest, SectionTable) {
  using R = CodecResult<std::optional<std::string>>;
  const std::string h = "## Raw transcript";
  // A section runs from its heading to the next heading, and its body lines must be indented by
  // four spaces; blank lines at its edges are dropped, and a body that is empty or wrongly
  // indented is malformed.
  struct Case {
    std::string text;
    R expected;
  } cases[] = {
      {"x\n## Raw transcript\n\n    one\n    two\n\n## Final transcript\n\n    Two.\n",
       std::optional<std::string>("one\ntwo")},
      {"## Raw transcript\n\n    one\n", std::optional<std::string>("one")},
      {"nothing here\n", std::optional<std::string>()},
      {"## Raw transcript\n    a\n## Raw transcript\n    b\n", std::unexpected("duplicate " + h)},
      {"## Raw transcript\n\n  one\n", std::unexpected(h + " is malformed")},
      {"## Raw transcript\n\n\n", std::unexpected(h + " is malformed")},
      {"## Raw transcript\n    \n", std::unexpected(h + " is malformed")},
      // The CR before LF goes; a second one stays on the line.
      {"## Raw transcript\r\n    a\r\r\n", std::optional<std::string>("a\r")},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_section(c.text, h), c.expected) << c.text;
}

// Each case below swaps one field of the golden document to show which identity checks reject it;
// an id that differs from the document's also fails.
TEST(RecoveryReaderTest, IdentityChecks) {
  const std::string live = golden("created.md");
  auto identity = parse_recovery_document("capture-1", live);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->started_at, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(identity->language, "en");
  EXPECT_EQ(identity->mode, CaptureMode::AfterRecording);
  // Only the first occurrence of from is replaced.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = live;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(parse_recovery_document("capture-2", live).error(), "the recovery capture identity is invalid");
  EXPECT_EQ(parse_recovery_document("capture-1", replaced("type: VoiceCapture", "type: Page")).error(),
            "the recovery capture identity is invalid");
  EXPECT_EQ(parse_recovery_document("capture-1", replaced("title: \"Voice capture\"\n", "")).error(),
            "title is absent");
  EXPECT_EQ(parse_recovery_document("capture-1", replaced("mode: after-recording", "mode: later")).error(),
            "the recovery mode is invalid");
  EXPECT_EQ(parse_recovery_document("capture-1", replaced("model: \"m\"", "model: m")).error(), "model is invalid");
}

// cut_short marks that a complete line was rejected after the kept records; a torn last line is
// simply dropped, so both torn fixtures keep two records without it.
TEST(StreamRecoveryTest, DurablePrefixKeepsEveryCompleteLineBeforeTheCut) {
  auto records = [](std::string_view name) {
    auto r = recover_durable_prefix(golden(std::string("recovery/") + std::string(name)));
    EXPECT_TRUE(r) << name;
    return r ? *r : DurableCommits{};
  };
  auto torn = records("torn-commit.md");
  ASSERT_EQ(torn.records.size(), 2u);
  EXPECT_FALSE(torn.cut_short);
  EXPECT_EQ(join_commit_texts(torn.records), "hello wörld");
  auto utf8 = records("torn-utf8.md");
  EXPECT_EQ(utf8.records.size(), 2u);
  EXPECT_FALSE(utf8.cut_short);
  auto skipped = records("skipped-sequence.md");
  EXPECT_EQ(skipped.records.size(), 2u);
  EXPECT_TRUE(skipped.cut_short);

  // An invalid byte inside a complete line: the lines before it stay, the
  // complete line after it makes the section cut short.
  std::string bytes = golden("recovery/skipped-sequence.md");
  // The invalid byte goes into the complete line that holds sequence 4.
  bytes.insert(bytes.find("\"sequence\":4"), 1, '\xff');
  auto broken = recover_durable_prefix(bytes);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->records.size(), 2u);
  EXPECT_TRUE(broken->cut_short);

  // Zero streaming sections or two of them are errors rather than an empty prefix.
  EXPECT_EQ(recover_durable_prefix(golden("recovery/duplicate-section.md")).error(),
            "the streaming section is absent or duplicated");
  EXPECT_EQ(recover_durable_prefix(golden("created.md")).error(), "the streaming section is absent or duplicated");
}

// A commit line is read leniently: members in any order, others ignored, the
// three-element array too; a repeated or missing member makes it invalid, and
// the commits before it are kept.
TEST(StreamRecoveryTest, CommitLinesAreReadLeniently) {
  const std::string hello = sha256_hex("hello ");
  const std::string doc = golden("recovery/skipped-sequence.md");
  // head is the fixture up to its first commit line, and each case then supplies commit 1 followed
  // by a valid commit 2, so a rejected commit 1 leaves no records at all and sets cut_short.
  const std::string head = doc.substr(0, doc.find("    {"));
  const std::string second = "    " + streaming_record_json(make_streaming_record(2, "world")) + "\n";
  auto q = [](std::string_view s) {
    std::string quoted = "\"";
    quoted += s;
    quoted += '"';
    return quoted;
  };
  struct Case {
    const char* name;
    std::string line;  // after the four spaces
    bool read;
  };
  // Three hundred levels of nesting make a line invalid even as an ignored member.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  std::vector<Case> cases = {
      {"compact", R"({"sequence":1,"sha256":)" + q(hello) + R"(,"text":"hello "})", true},
      {"other order", R"({"text":"hello ","sha256":)" + q(hello) + R"(,"sequence":1})", true},
      {"extra member", R"({"sequence":1,"sha256":)" + q(hello) + R"(,"text":"hello ","confidence":0.9})", true},
      {"extra nested member", R"({"meta":{"a":[1,{"b":null}]},"sequence":1,"sha256":)" + q(hello) + R"(,"text":"hello "})", true},
      {"array", "[1," + q(hello) + R"(,"hello "])", true},
      {"white space around", " { \"sequence\" : 1 , \"sha256\" : " + q(hello) + " , \"text\" : \"hello \" } ", true},
      {"repeated sequence", R"({"sequence":2,"sha256":)" + q(hello) + R"(,"text":"hello ","sequence":1})", false},
      {"repeated text", R"({"sequence":1,"sha256":)" + q(hello) + R"(,"text":"hello ","text":"hello "})", false},
      {"missing sha256", R"({"sequence":1,"text":"hello "})", false},
      {"array of two", "[1," + q(hello) + "]", false},
      {"array of four", "[1," + q(hello) + R"(,"hello ",4])", false},
      {"array in another order", "[" + q(hello) + R"(,1,"hello "])", false},
      {"sequence as text", R"({"sequence":"1","sha256":)" + q(hello) + R"(,"text":"hello "})", false},
      {"negative sequence", R"({"sequence":-1,"sha256":)" + q(hello) + R"(,"text":"hello "})", false},
      {"something after", R"({"sequence":1,"sha256":)" + q(hello) + R"(,"text":"hello "} x)", false},
      {"deep extra member", R"({"deep":)" + deep + R"(,"sequence":1,"sha256":)" + q(hello) + R"(,"text":"hello "})", false},
  };
  for (const auto& c : cases) {
    // The commit line is given its four-space indentation and LF here, so each case holds only the
    // JSON.
    auto r = recover_durable_prefix(head + "    " + c.line + "\n" + second);
    ASSERT_TRUE(r) << c.name;
    if (c.read) {
      EXPECT_EQ(join_commit_texts(r->records), "hello world") << c.name;
      EXPECT_FALSE(r->cut_short) << c.name;
    } else {
      EXPECT_TRUE(r->records.empty()) << c.name;
      EXPECT_TRUE(r->cut_short) << c.name;
    }
  }
}

// ---- WAV repair ---------------------------------------------------------------------

TEST(WavRepairTest, RepairTable) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "c.wav";
  using K = WavRepair::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    K kind;
    uint64_t samples;
    bool cut;
  } cases[] = {
      {"creation header", wav_file(0, 8), K::Repaired, 4, false},
      {"odd payload", wav_file(0, 9), K::Repaired, 4, true},
      {"already sealed", wav_file(4, 8), K::Repaired, 4, false},
      {"sealed with a stray byte", wav_file(4, 9), K::Repaired, 4, true},
      {"short header", wav_file(0, 0).substr(0, 43), K::Unusable, 0, false},
      {"lengths of something else", wav_file(2, 8), K::Unusable, 0, false},
      {"stereo", [] { auto w = wav_file(0, 8); w[22] = 2; return w; }(), K::Unusable, 0, false},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.bytes);
    auto r = repair_capture_wav(path);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.samples, c.samples) << c.name;
    EXPECT_EQ(r.cut_byte, c.cut) << c.name;
    if (c.kind == K::Unusable) {
      // An unusable WAV is left byte for byte as it was.
      EXPECT_EQ(read_bytes(path), c.bytes) << c.name;
    }
    if (c.kind == K::Repaired) {
      auto sealed = open_capture_wav(path);
      EXPECT_TRUE(sealed) << c.name;
    }
  }
  std::filesystem::remove(path);
  // A missing file counts as unusable, while a symlink in its place is a failure with its own
  // message.
  EXPECT_EQ(repair_capture_wav(path).kind, K::Unusable);
  std::filesystem::create_symlink(dir.path() / "elsewhere.wav", path);
  auto link = repair_capture_wav(path);
  EXPECT_EQ(link.kind, K::Failed);
  EXPECT_EQ(link.error.message, "a Voice capture WAV is not a regular file");
}

// ---- A live capture in another process ------------------------------------------------

// Child side: holds the capture document locked as a recording would, says
// so through a file, and waits to be killed.
TEST(LiveCaptureChild, HoldsTheLock) {
  const char* document = std::getenv("TOVALMERE_TEST_LIVE_DOCUMENT");
  const char* ready = std::getenv("TOVALMERE_TEST_LIVE_READY");
  // Without both variables this runs as an ordinary test and skips.
  if (!document || !ready) GTEST_SKIP() << "runs only as the child of LiveCaptureTest";
  auto file = open_file(history_fs(), document, O_RDWR);
  ASSERT_TRUE(file);
  ASSERT_TRUE(lock_live_capture(*file));
  write_bytes(ready, "locked");
  // pause loops forever, so the lock lasts until the parent sends SIGKILL.
  for (;;) ::pause();
}

TEST_F(RecoveryFixture, LiveCaptureOfAnotherProcessIsLeftAloneUntilItDies) {
  const std::string live = golden("created.md");
  write_bytes(doc("capture-1"), live);
  write_bytes(wav("capture-1"), wav_file(0, 3200));
  const fs::path ready = dir.path() / "ready";
  // The test binary reruns itself, filtered to the child test, so a separate process holds the
  // lock.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  tov::test::RunOptions options;
  options.env["TOVALMERE_TEST_LIVE_DOCUMENT"] = doc("capture-1").string();
  options.env["TOVALMERE_TEST_LIVE_READY"] = ready.string();
  tov::test::Spawned child({self, "--gtest_filter=LiveCaptureChild.HoldsTheLock"}, options);
  ASSERT_TRUE(tov::test::wait_until([&] { return std::filesystem::exists(ready); }));

  auto report = recover();
  EXPECT_EQ(report.live_ids, std::vector<std::string>{"capture-1"});
  EXPECT_TRUE(report.noted_ids.empty());
  EXPECT_EQ(read_bytes(doc("capture-1")), live);
  EXPECT_EQ(read_bytes(wav("capture-1")), wav_file(0, 3200));
  // Recovery created nothing beside the live document in voice-captures.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(history / "voice-captures"), {}), 1);

  child.stop(SIGKILL);
  // The child's death drops its lock, so this run finishes the capture.
  report = recover();
  EXPECT_TRUE(report.live_ids.empty());
  auto record = validate_capture_document("capture-1", read_bytes(doc("capture-1")), true);
  ASSERT_TRUE(record && *record);
  // 3200 payload bytes are 1600 samples, and 1600 / 16 gives 100.
  EXPECT_EQ((*record)->duration_ms, 100u);
  EXPECT_EQ((*record)->outcome, "saved");
}

TEST_F(RecoveryFixture, LockIsRefusedWhileAnotherProcessHoldsIt) {
  write_bytes(doc("capture-1"), golden("created.md"));
  const fs::path ready = dir.path() / "ready";
  tov::test::RunOptions options;
  options.env["TOVALMERE_TEST_LIVE_DOCUMENT"] = doc("capture-1").string();
  options.env["TOVALMERE_TEST_LIVE_READY"] = ready.string();
  tov::test::Spawned child({std::filesystem::read_symlink("/proc/self/exe").string(),
                            "--gtest_filter=LiveCaptureChild.HoldsTheLock"},
                           options);
  ASSERT_TRUE(tov::test::wait_until([&] { return std::filesystem::exists(ready); }));
  auto file = open_file(history_fs(), doc("capture-1"), O_RDWR);
  ASSERT_TRUE(file);
  // The lock attempt fails with WouldBlock instead of waiting for the child to release it.
  auto locked = lock_live_capture(*file);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, IoErrorKind::WouldBlock);
}

// A document created locked is never seen unlocked: recovery leaves it alone
// until the recording closes it.
TEST_F(RecoveryFixture, DocumentCreatedLockedIsLiveFromItsFirstInstant) {
  const std::string live = golden("created.md");
  auto document = create_locked_capture_document(doc("capture-1"), live);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(read_bytes(doc("capture-1")), live);
  EXPECT_TRUE(document->write_all("appended\n"));
  EXPECT_EQ(read_bytes(doc("capture-1")), live + "appended\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(history / "voice-captures"), {}), 1);
  // Creation refuses a path that already exists.
  EXPECT_FALSE(create_locked_capture_document(doc("capture-1"), live));

  auto report = recover();
  EXPECT_EQ(report.live_ids, std::vector<std::string>{"capture-1"});
  EXPECT_EQ(read_bytes(doc("capture-1")), live + "appended\n");
  // Resetting the handle closes it and releases the lock, so the next recovery finishes the
  // capture and rewrites the document.
  document->reset();
  report = recover();
  EXPECT_TRUE(report.live_ids.empty());
  EXPECT_NE(read_bytes(doc("capture-1")), live + "appended\n");
}

}  // namespace
}  // namespace tov::voice
