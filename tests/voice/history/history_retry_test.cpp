/*
 * Tests how retry attempts are written into and read back from a capture's Markdown document.
 * start_retry_attempt reads the document from the history directory and compares the caller's
 * revision with it. It then appends a "## Retry attempts" section, a "### ref" heading and an
 * indented started JSON line, and returns the new document_revision. finish_retry_attempt works on
 * text alone: it appends a finished line and indented transcript blocks and returns text the
 * caller must write back. retry_attempts_from_text parses the section under a strict grammar;
 * starts report refusals as strings, finishes and parsing as RetryRefusal values.
 */
#include "voice/history/history_retry_validation.h"

#include <gtest/gtest.h>

#include "voice/history/history_codec.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::golden;
using testing::to_crlf;

// A home root with one finished capture and its sealed WAV.
class RetryFixture : public ::testing::Test {
 protected:
  // Builds a real sealed WAV of 1600 samples so sealed_capture_revision accepts the capture, then
  // places the inserted.md golden as its document.
  void SetUp() override {
    history = dir.path() / "voice-history";
    ASSERT_TRUE(ensure_history_layout(history));
    std::optional<CaptureWav> wav = *create_capture_wav(capture_asset_path(history, "capture-1"));
    std::vector<int16_t> samples(1600, 7);
    ASSERT_TRUE(append_capture_samples(wav, samples));
    ASSERT_TRUE(seal_capture_wav(wav));
    put(golden("inserted.md"));
  }
  void put(const std::string& text) { testing::write_bytes(doc(), text); }
  std::filesystem::path doc() const { return capture_document_path(history, "capture-1"); }
  std::string text() const { return testing::read_bytes(doc()); }

  // Field values match kStartedLine exactly, so the started line written for any ref is that
  // constant.
  RetryAttemptStart start_values(std::string ref = "retry-a") const {
    return RetryAttemptStart{std::move(ref), "2024-05-02T09:00:00.000Z", RetryRoute::Local, "local", "m", "en",
                             CaptureMode::AfterRecording};
  }

  testing::TempDir dir;
  std::filesystem::path history;
};

// Compact JSON with a four-space indent and fixed key order. The grammar table refuses spaces and
// reordered or extra keys.
const char* kStartedLine =
    "    {\"event\":\"started\",\"startedAt\":\"2024-05-02T09:00:00.000Z\",\"route\":\"local\",\"provider\":\"local\","
    "\"model\":\"m\",\"language\":\"en\",\"mode\":\"after-recording\"}";

TEST_F(RetryFixture, StartAndFinishGolden) {
  // A sealed capture's revision is document_revision of its document text, so callers can compute
  // it from text they already hold.
  auto rev = sealed_capture_revision(history, "capture-1");
  ASSERT_TRUE(rev) << rev.error();
  EXPECT_EQ(*rev, document_revision(golden("inserted.md")));
  auto next = start_retry_attempt(history, "capture-1", *rev, start_values());
  ASSERT_TRUE(next) << next.error();
  const std::string started = golden("inserted.md") + "## Retry attempts\n\n### retry-a\n\n" + kStartedLine + "\n\n";
  EXPECT_EQ(text(), started);
  EXPECT_EQ(*next, document_revision(started));

  RetryAttemptFinish finish{"2024-05-02T09:00:05.000Z", "hello again", "Hello again.", DeliveryResult::Copied,
                            FailureKind::Insertion, CaptureOutcome::Copied};
  // Uses the revision that start returned. Finish writes no file, so its result holds the finished
  // attempt only in memory.
  auto finished = finish_retry_attempt(started, *next, "retry-a", finish);
  ASSERT_TRUE(finished);
  // The finished line's keys run finishedAt, outcome, failureKind, deliveryResult, whatever the
  // struct's field order. The raw transcript block comes before the final one.
  EXPECT_EQ(*finished, started +
                           "    {\"event\":\"finished\",\"finishedAt\":\"2024-05-02T09:00:05.000Z\",\"outcome\":"
                           "\"copied\",\"failureKind\":\"insertion\",\"deliveryResult\":\"copied\"}\n\n"
                           "#### Raw transcript\n\n    hello again\n\n#### Final transcript\n\n    Hello again.\n\n");
  auto attempts = retry_attempts_from_text(*finished);
  ASSERT_TRUE(attempts);
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ((*attempts)[0].attempt_ref, "retry-a");
  EXPECT_EQ((*attempts)[0].raw_text, std::optional<std::string>("hello again"));
  EXPECT_EQ((*attempts)[0].final_text, std::optional<std::string>("Hello again."));
  ASSERT_TRUE((*attempts)[0].finished);
  EXPECT_EQ((*attempts)[0].finished->failure_kind, std::optional<std::string>("insertion"));

  // A second attempt goes at the end of the section.
  put(*finished);
  // The finished text was written back first, because start reads the document from disk. Only a
  // heading and a started line are added; the existing section is reused.
  auto second = start_retry_attempt(history, "capture-1", document_revision(*finished), start_values("retry-b"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(text(), *finished + "### retry-b\n\n" + kStartedLine + "\n\n");
  auto again = start_retry_attempt(history, "capture-1", *second, start_values("retry-c"));
  // retry-b is still open, so a third start is refused even with a current revision.
  EXPECT_EQ(again.error(), "retry start refused: OpenAttempt");
  // The revision is current, so the refusal comes from retry-a already having a finished line.
  auto dup = finish_retry_attempt(text(), *second, "retry-a", finish);
  EXPECT_EQ(dup.error(), RetryRefusal::AlreadyFinished);
}

TEST_F(RetryFixture, LineEndsAreKept) {
  // A CRLF document gets CRLF in the appended lines too, so the whole file equals the LF
  // expectation converted.
  put(to_crlf(golden("inserted.md")));
  auto rev = sealed_capture_revision(history, "capture-1");
  ASSERT_TRUE(rev);
  ASSERT_TRUE(start_retry_attempt(history, "capture-1", *rev, start_values()));
  EXPECT_EQ(text(), to_crlf(golden("inserted.md") + "## Retry attempts\n\n### retry-a\n\n" + kStartedLine + "\n\n"));

  // Without a final line feed the text gains no extra one.
  std::string bare = golden("inserted.md");
  bare.resize(bare.size() - 2);  // "...    Hello."
  put(bare);
  // Recomputed because the document text changed.
  rev = sealed_capture_revision(history, "capture-1");
  ASSERT_TRUE(rev) << rev.error();
  ASSERT_TRUE(start_retry_attempt(history, "capture-1", *rev, start_values()));
  // Without a final line feed, start first adds "\n\n" to end the last line and leave a blank
  // line. It then ends its own block with one line feed instead of a blank line.
  EXPECT_EQ(text(), bare + "\n\n## Retry attempts\n\n### retry-a\n\n" + kStartedLine + "\n");
}

TEST_F(RetryFixture, StartRefusals) {
  auto rev = *sealed_capture_revision(history, "capture-1");
  const std::string before = text();
  // Any revision other than the document's current one is stale.
  auto stale = start_retry_attempt(history, "capture-1", std::string(64, '0'), start_values());
  EXPECT_EQ(stale.error(), "retry start refused: StaleRevision");
  auto values = start_values();
  // Language "auto" and a start time that is not a full timestamp are both refused before anything
  // is written, as the unchanged text below shows.
  values.language = "auto";
  EXPECT_EQ(start_retry_attempt(history, "capture-1", rev, values).error(), "retry start refused: InvalidResult");
  values = start_values();
  values.started_at = "yesterday";
  EXPECT_EQ(start_retry_attempt(history, "capture-1", rev, values).error(), "retry start refused: InvalidResult");
  EXPECT_EQ(text(), before);

  // No sealed WAV, a live capture, no host root.
  std::filesystem::remove(capture_asset_path(history, "capture-1"));
  // Without its WAV the capture is no longer sealed, yet read_capture_for_history still accepts
  // the document alone.
  EXPECT_EQ(sealed_capture_revision(history, "capture-1").error(), "retry requires a sealed valid capture");
  EXPECT_TRUE(read_capture_for_history(history, "capture-1"));
  put(golden("sealed.md"));
  EXPECT_EQ(read_capture_for_history(history, "capture-1").error(), "retry history is invalid");
  EXPECT_EQ(require_sealed_capture("/", "capture-1").error(), "retry history has no host root");
}

TEST(RetryFinishTest, FinishTable) {
  // Every case finishes the same open retry-a with its current revision, so only the result fields
  // decide acceptance.
  const std::string open = golden("inserted.md") + "## Retry attempts\n\n### retry-a\n\n" + kStartedLine + "\n\n";
  const std::string rev = document_revision(open);
  using O = CaptureOutcome;
  using K = FailureKind;
  using D = DeliveryResult;
  using S = std::optional<std::string>;
  // For example, Cancelled passes without transcripts but not with a raw one, and Failed needs a
  // failure kind. Final text without raw text is refused, and an empty raw string is invalid
  // rather than "no transcript".
  struct Case {
    O outcome;
    K kind;
    D delivery;
    S raw, final_text;
    bool ok;
  } cases[] = {
      {O::Saved, K::Transcription, D::NotAttempted, "raw", {}, true},
      {O::Saved, K::Transcription, D::NotAttempted, {}, {}, true},
      {O::Saved, K::Transcription, D::NotAttempted, {}, "final", false},
      {O::Saved, K::Transcription, D::Saved, "raw", {}, false},
      {O::Saved, K::Insertion, D::Saved, "raw", "final", true},
      {O::Saved, K::Clipboard, D::Saved, "raw", {}, false},
      {O::Copied, K::Insertion, D::Copied, "raw", "final", true},
      {O::InsertedAndCopied, K::None, D::InsertedAndCopied, "r", "f", true},
      {O::Inserted, K::Clipboard, D::Inserted, "r", "f", true},
      {O::Cancelled, K::None, D::NotAttempted, "raw", {}, false},
      {O::Cancelled, K::None, D::NotAttempted, {}, {}, true},
      {O::Interrupted, K::None, D::NotAttempted, {}, {}, true},
      {O::Failed, K::Repair, D::NotAttempted, {}, {}, true},
      {O::Failed, K::None, D::NotAttempted, {}, {}, false},
      {O::Recording, K::None, D::NotAttempted, {}, {}, false},
      {O::Saved, K::Transcription, D::NotAttempted, "", {}, false},
  };
  for (const auto& c : cases) {
    RetryAttemptFinish f{"2024-05-02T09:00:05.000Z", c.raw, c.final_text, c.delivery, c.kind, c.outcome};
    auto r = finish_retry_attempt(open, rev, "retry-a", f);
    EXPECT_EQ(bool(r), c.ok) << capture_outcome_name(c.outcome) << " " << delivery_result_name(c.delivery);
    // Every refused row in this table is a result refusal, never a document or id one.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), RetryRefusal::InvalidResult);
    }
    // Accepted text must parse back with the same transcripts, absent ones included.
    if (r) {
      auto back = retry_attempts_from_text(*r);
      ASSERT_TRUE(back) << capture_outcome_name(c.outcome);
      EXPECT_EQ(back->back().raw_text, c.raw);
      EXPECT_EQ(back->back().final_text, c.final_text);
    }
  }
  // Interrupted with no kind, delivery or transcripts is a valid result, so each refusal below
  // comes from the one changed input.
  RetryAttemptFinish ok{"2024-05-02T09:00:05.000Z", {}, {}, D::NotAttempted, K::None, O::Interrupted};
  EXPECT_EQ(finish_retry_attempt(open, rev, "retry-z", ok).error(), RetryRefusal::MissingAttempt);
  EXPECT_EQ(finish_retry_attempt(open, std::string(64, 'a'), "retry-a", ok).error(), RetryRefusal::StaleRevision);
  // A date without a time is refused as finishedAt.
  ok.finished_at = "2024-05-02";
  EXPECT_EQ(finish_retry_attempt(open, rev, "retry-a", ok).error(), RetryRefusal::InvalidResult);
}

TEST(RetryFinishTest, TranscriptsRoundTrip) {
  const std::string open = golden("inserted.md") + "## Retry attempts\n\n### retry-a\n\n" + kStartedLine + "\n\n";
  // Inner blank lines, several lines and leading spaces must all survive. So the writer must
  // encode an inner gap differently from the bare blank line the grammar table refuses as "raw
  // gap".
  for (std::string raw : {"one", "line\n\nwith gap", "a\nb\nc", "  indented"}) {
    RetryAttemptFinish f{"2024-05-02T09:00:05.000Z", raw, {}, DeliveryResult::NotAttempted, FailureKind::Transcription,
                         CaptureOutcome::Saved};
    auto r = finish_retry_attempt(open, document_revision(open), "retry-a", f);
    ASSERT_TRUE(r);
    auto back = retry_attempts_from_text(*r);
    ASSERT_TRUE(back) << raw;
    EXPECT_EQ(back->back().raw_text, std::optional<std::string>(raw));
  }
}

// A missing or empty section parses, and a blank line between the started and finished lines is
// optional. A final transcript may stand alone but never before the raw one. JSON must match byte
// for byte: a space, reordered or extra keys and even an escaped slash are refused, while a plain
// slash passes. Refs must be non-empty and dot-free, and stray text anywhere in the section is
// refused.
TEST(RetryParseTest, GrammarTable) {
  const std::string base = golden("inserted.md") + "## Retry attempts\n\n";
  const std::string started = std::string(kStartedLine) + "\n";
  const std::string finished =
      "    {\"event\":\"finished\",\"finishedAt\":\"2024-05-02T09:00:05.000Z\",\"outcome\":\"saved\","
      "\"failureKind\":\"transcription\",\"deliveryResult\":\"not-attempted\"}\n";
  // Replaces the first match of `from` in the started line only.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = started;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<RetryRefusal> refusal;  // nullopt: accepted
  } cases[] = {
      {"no section", golden("inserted.md"), std::nullopt},
      {"empty section", base, std::nullopt},
      {"open attempt", base + "### r1\n\n" + started, std::nullopt},
      {"finished with raw", base + "### r1\n\n" + started + "\n" + finished + "\n#### Raw transcript\n\n    x\n",
       std::nullopt},
      {"final alone", base + "### r1\n\n" + started + finished + "#### Final transcript\n\n    x\n", std::nullopt},
      {"final before raw",
       base + "### r1\n\n" + started + finished + "#### Final transcript\n\n    x\n#### Raw transcript\n\n    y\n",
       RetryRefusal::InvalidDocument},
      {"space after colon", base + "### r1\n\n" + with("\"event\":", "\"event\": "), RetryRefusal::InvalidDocument},
      {"other order", base + "### r1\n\n" + with("\"route\":\"local\",\"provider\":\"local\"",
                                                "\"provider\":\"local\",\"route\":\"local\""),
       RetryRefusal::InvalidDocument},
      {"extra key", base + "### r1\n\n" + with("}", ",\"x\":\"y\"}"), RetryRefusal::InvalidDocument},
      {"escaped slash", base + "### r1\n\n" + with("\"model\":\"m\"", "\"model\":\"m\\/x\""),
       RetryRefusal::InvalidDocument},
      {"plain slash", base + "### r1\n\n" + with("\"model\":\"m\"", "\"model\":\"m/x\""), std::nullopt},
      {"auto language", base + "### r1\n\n" + with("\"en\"", "\"auto\""), RetryRefusal::InvalidDocument},
      {"empty ref", base + "### \n\n" + started, RetryRefusal::InvalidAttemptId},
      {"dotted ref", base + "### r.1\n\n" + started, RetryRefusal::InvalidAttemptId},
      {"duplicate ref", base + "### r1\n\n" + started + finished + "### r1\n\n" + started,
       RetryRefusal::DuplicateAttempt},
      {"text before attempt", base + "note\n### r1\n\n" + started, RetryRefusal::InvalidDocument},
      {"text after block", base + "### r1\n\n" + started + finished + "#### Raw transcript\n\n    x\n\nmore\n",
       RetryRefusal::InvalidDocument},
      {"text in empty section", base + "stray\n", RetryRefusal::InvalidDocument},
      {"heading only", base + "### r1\n\n", RetryRefusal::InvalidDocument},
      {"bad combination", base + "### r1\n\n" + started +
                              "    {\"event\":\"finished\",\"finishedAt\":\"2024-05-02T09:00:05.000Z\",\"outcome\":"
                              "\"cancelled\",\"failureKind\":null,\"deliveryResult\":\"saved\"}\n",
       RetryRefusal::InvalidDocument},
      {"raw without blank", base + "### r1\n\n" + started + finished + "#### Raw transcript\n    x\n",
       RetryRefusal::InvalidDocument},
      {"raw gap", base + "### r1\n\n" + started + finished + "#### Raw transcript\n\n    x\n\n    y\n",
       RetryRefusal::InvalidDocument},
      {"two sections", base + "## Retry attempts\n", RetryRefusal::InvalidDocument},
      {"crlf", to_crlf(base + "### r1\n\n" + started + finished), std::nullopt},
  };
  // Each case parses the whole document, and a refusal must be the one named.
  for (const auto& c : cases) {
    auto r = retry_attempts_from_text(c.text);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
    } else {
      // Prints the refusal name on failure so a wrong rejection is readable.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : retry_refusal_name(r.error()));
    }
  }
  // A lone 0xFF byte, which UTF-8 never uses, is refused as an invalid document.
  EXPECT_EQ(retry_attempts_from_text("\xff").error(), RetryRefusal::InvalidDocument);
  // Ids may be up to 128 bytes: 129 is refused, and 128 comes back unchanged.
  EXPECT_EQ(copy_history_id(std::string(129, 'a')).error(), RetryRefusal::InvalidAttemptId);
  EXPECT_EQ(copy_history_id(std::string(128, 'a')).value(), std::string(128, 'a'));
}

}  // namespace
}  // namespace tov::voice
