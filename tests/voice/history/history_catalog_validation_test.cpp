/*
 * Checks validate_capture_document, is_utc_timestamp and the two catalog sort functions. The case
 * table starts from golden capture documents, changes one field, line or section with replace, and
 * states which of three results each variant must give. Those results are a success carrying a
 * record, a success carrying none (an unfinished capture), or an error whose is_invalid() holds.
 * The other tests read back every field of one record, probe the timestamp grammar directly, and
 * check both sort orders, including ties.
 */
#include "voice/history/history_catalog_validation.h"

#include <gtest/gtest.h>

#include "voice/history/history_codec.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::golden;
using testing::to_crlf;

// Only the first occurrence of from is replaced. If from is absent, EXPECT_NE fails the test and
// the text comes back unchanged, so an edit whose pattern no longer matches the golden file shows
// up as a failure instead of quietly testing the unchanged document.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Record expects r && *r, Live expects r && !*r, and Invalid expects an error of the invalid kind,
// so a different failure, such as one not marked invalid, does not satisfy Invalid.
enum class Want { Record, Live, Invalid };

struct Case {
  const char* name;
  std::string text;
  Want want;
};

TEST(HistoryCatalogValidationTest, CaseTable) {
  const std::string inserted = golden("inserted.md");
  const std::string saved = golden("saved-transcription.md");
  const std::string sealed = golden("sealed.md");
  const std::string live = golden("created.md");
  const std::string streaming = golden("live-streaming.md");
  // This is the saved golden with its final transcript section removed, leaving only the raw
  // section. It is a valid case by itself and is also the base for the two-blank-lines case.
  const std::string saved_raw_only = replace(saved, "## Final transcript\n\n    Hello.\n\n", "");
  const StreamingRecord c1 = make_streaming_record(1, "Hel");
  const StreamingRecord c2 = make_streaming_record(2, "lo");
  // The first commit's digest in upper case, so the streaming case can check that a digest
  // differing only in letter case is refused.
  std::string upper = c1.sha256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Some boundaries the table pins down: durationMs 600000 passes and 600001 fails, so the ceiling
  // is inclusive, while zero-led, plus-signed and exponent forms all fail. Language "auto" fails
  // but "automatic" passes. Extra spaces after "title:" pass, but a space before the colon fails.
  // A repeated owned key fails, while repeated or list-valued foreign keys pass. An indented line
  // under an owned key fails unless it is blank.
  const Case cases[] = {
      {"finished", inserted, Want::Record},
      {"crlf", to_crlf(inserted), Want::Record},
      {"several crs", to_crlf(inserted, "\r\r\n"), Want::Record},
      {"title spaced", replace(inserted, "title: \"Voice capture\"", "title:   \"Voice capture\"  "), Want::Record},
      {"title key spaced", replace(inserted, "title: ", "title : "), Want::Invalid},
      {"second model", replace(inserted, "model: \"m\"\n", "model: \"m\"\nmodel: \"m\"\n"), Want::Invalid},
      {"second foreign", replace(inserted, "model: \"m\"\n", "model: \"m\"\ntag: a\ntag: b\n"), Want::Record},
      {"owned indented", replace(inserted, "model: \"m\"\n", "model: \"m\"\n  more\n"), Want::Invalid},
      {"owned blank indented", replace(inserted, "model: \"m\"\n", "model: \"m\"\n   \n"), Want::Record},
      {"foreign list", replace(inserted, "model: \"m\"\n", "model: \"m\"\ntags:\n  - a\n  - b\n"), Want::Record},
      {"language auto", replace(inserted, "\"en\"", "\"auto\""), Want::Invalid},
      {"language automatic", replace(inserted, "\"en\"", "\"automatic\""), Want::Record},
      {"language empty", replace(inserted, "\"en\"", "\"\""), Want::Invalid},
      {"language plain", replace(inserted, "\"en\"", "en"), Want::Invalid},
      {"duration max", replace(inserted, "durationMs: 1500", "durationMs: 600000"), Want::Record},
      {"duration zero", replace(inserted, "durationMs: 1500", "durationMs: 0"), Want::Record},
      {"duration over", replace(inserted, "durationMs: 1500", "durationMs: 600001"), Want::Invalid},
      {"duration zero-led", replace(inserted, "durationMs: 1500", "durationMs: 01500"), Want::Invalid},
      {"duration plus", replace(inserted, "durationMs: 1500", "durationMs: +5"), Want::Invalid},
      {"duration exp", replace(inserted, "durationMs: 1500", "durationMs: 1e3"), Want::Invalid},
      {"leap second", replace(inserted, "2024-05-01T10:00:00.000Z", "2024-02-29T23:59:60Z"), Want::Record},
      {"bad start", replace(inserted, "2024-05-01T10:00:00.000Z", "2023-02-29T00:00:00Z"), Want::Invalid},
      {"audio other id", replace(inserted, "/assets/capture-1.wav", "/assets/capture-3.wav"), Want::Invalid},
      {"raw no blank", replace(inserted, "## Raw transcript\n\n", "## Raw transcript\n"), Want::Invalid},
      {"raw gap", replace(inserted, "    hello\n", "    hel\n\n    lo\n"), Want::Invalid},
      {"raw short line", replace(inserted, "    hello\n", "    hello\n  x\n"), Want::Invalid},
      {"raw only spaces", replace(inserted, "    hello\n", "    \n"), Want::Invalid},
      {"raw two blank lines", replace(saved_raw_only, "    hello\n", "    \n    \n"), Want::Record},
      {"raw dup", inserted + "## Raw transcript\n\n    again\n", Want::Invalid},
      {"final without raw", replace(saved, "## Raw transcript\n\n    hello\n\n", ""), Want::Invalid},
      {"raw alone saved/transcription", saved_raw_only, Want::Record},
      {"inserted without final", replace(inserted, "## Final transcript\n\n    Hello.\n\n", ""), Want::Invalid},
      {"failure kind bad pair", replace(inserted, "durationMs: 1500\n", "durationMs: 1500\nfailureKind: repair\n"),
       Want::Invalid},
      {"unknown outcome", replace(inserted, "outcome: inserted", "outcome: done"), Want::Invalid},
      {"sealed recording", sealed, Want::Live},
      {"recording finished only", replace(sealed, "durationMs: 1500\n", ""), Want::Invalid},
      {"live", live, Want::Live},
      {"streaming empty", streaming, Want::Live},
      {"streaming commits", streaming + streaming_commit_line(c1) + streaming_commit_line(c2), Want::Live},
      {"streaming in saved", saved + "## Streaming commits\n\n", Want::Invalid},
      {"streaming gap", streaming + streaming_commit_line(c1) + streaming_commit_line(make_streaming_record(3, "x")),
       Want::Invalid},
      {"streaming upper sha", streaming + replace(streaming_commit_line(c1), c1.sha256, upper), Want::Invalid},
      {"streaming spaced",
       streaming + replace(streaming_commit_line(c1), "\"sequence\":1", "\"sequence\": 1"), Want::Invalid},
      {"streaming unterminated",
       streaming + streaming_commit_line(c1).substr(0, streaming_commit_line(c1).size() - 1), Want::Invalid},
      {"streaming blank then commit", streaming + "\n" + streaming_commit_line(c1), Want::Invalid},
      {"streaming after-recording", replace(streaming, "while-speaking", "after-recording"), Want::Invalid},
      {"no front matter", "# Voice capture\n", Want::Invalid},
      {"front matter open", "---\ntype: VoiceCapture\n", Want::Invalid},
      {"empty front matter", "---\n---\n", Want::Invalid},
      {"not utf8", inserted + "\xff", Want::Invalid},
  };
  // The id to check against comes from the audio reference in the text, so documents naming
  // capture-2.wav are checked as capture-2. The "audio other id" case names capture-3.wav, is
  // checked as capture-1, and must fail.
  for (const auto& c : cases) {
    const char* id = c.text.find("/assets/capture-2.wav") != std::string::npos ? "capture-2" : "capture-1";
    // The third argument says the audio file exists. RecordFields shows how it feeds
    // audio_available.
    auto r = validate_capture_document(id, c.text, true);
    switch (c.want) {
      case Want::Record: EXPECT_TRUE(r && *r) << c.name; break;
      case Want::Live: EXPECT_TRUE(r && !*r) << c.name; break;
      case Want::Invalid: EXPECT_TRUE(!r && r.error().is_invalid()) << c.name; break;
    }
  }
}

TEST(HistoryCatalogValidationTest, RecordFields) {
  // Every field is read from the saved-transcription golden. finished_at is 1.5 s after
  // started_at, which matches duration_ms 1500.
  auto r = validate_capture_document("capture-1", golden("saved-transcription.md"), true);
  ASSERT_TRUE(r && *r);
  const CaptureRecord& rec = **r;
  EXPECT_EQ(rec.id, "capture-1");
  EXPECT_EQ(rec.started_at, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(rec.finished_at, "2024-05-01T10:00:01.500Z");
  EXPECT_EQ(rec.duration_ms, 1500u);
  EXPECT_EQ(rec.mode, "after-recording");
  EXPECT_EQ(rec.language, "en");
  EXPECT_EQ(rec.outcome, "saved");
  EXPECT_EQ(rec.failure_kind, std::optional<std::string>("transcription"));
  EXPECT_EQ(rec.raw_text, std::optional<std::string>("hello"));
  EXPECT_EQ(rec.final_text, std::optional<std::string>("Hello."));
  EXPECT_TRUE(rec.audio_available);
  // The same document with the flag set to false reports no audio, so for a saved capture
  // audio_available follows the caller's flag.
  EXPECT_FALSE((*validate_capture_document("capture-1", golden("saved-transcription.md"), false))->audio_available);

  // A failed capture never offers audio.
  auto sealed_bare = seal_capture_document(golden("created.md"),
                                           CaptureIdentity{"capture-1", "2024-05-01T10:00:00.000Z", "en", "local",
                                                           "m", CaptureMode::AfterRecording},
                                           SealFacts{"2024-05-01T10:00:01.500Z", {}, {}, 0}, {});
  // The document is sealed with no transcripts, no commits and zero duration, then given a
  // failed/repair outcome. The record is still valid, and it reports no audio even though the flag
  // is true.
  auto failed = write_terminal_outcome(*sealed_bare, CaptureOutcome::Failed, FailureKind::Repair);
  auto f = validate_capture_document("capture-1", *failed, true);
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE((*f)->audio_available);
}

// Accepted forms include a leap second (:60), fractions of one to nine digits, and 2000-02-29,
// because 2000 is divisible by 400. Rejected forms include 1900-02-29 (divisible by 100 but not
// 400), an empty fraction, a numeric offset, a missing Z, a space instead of T, hour 24, minute 60
// and second 61.
TEST(HistoryCatalogValidationTest, Timestamps) {
  for (const char* ok : {"2024-02-29T23:59:60Z", "2024-05-01T10:00:00.123456789Z", "2000-02-29T00:00:00Z",
                         "1999-12-31T23:59:59.1Z"})
    EXPECT_TRUE(is_utc_timestamp(ok)) << ok;
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+01:00", "1900-02-29T00:00:00Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z",
                          "2024-01-00T00:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z",
                          "2024-01-01T00:00:00.1aZ", "2024-01-01T00:00:00zZ"})
    EXPECT_FALSE(is_utc_timestamp(bad)) << bad;
}

TEST(HistoryCatalogValidationTest, Orders) {
  auto rec = [](std::string id, std::string started) {
    CaptureRecord r;
    r.id = std::move(id);
    r.started_at = std::move(started);
    return r;
  };
  // Record d lacks the trailing Z, so its string is a byte prefix of a's and sorts just older than
  // a and b but newer than c.
  std::vector<CaptureRecord> v = {rec("a", "2024-01-01T00:00:00.000Z"), rec("b", "2024-01-01T00:00:00.000Z"),
                                  rec("c", "2023-01-01T00:00:00.000Z"), rec("d", "2024-01-01T00:00:00.000")};
  sort_newest_first(v);
  std::vector<std::string> ids;
  for (auto& r : v) ids.push_back(r.id);
  // Records a and b share started_at. The two expected orders are exact reverses of each other,
  // whereas a stable sort of b,a,d,c would give c,d,b,a for oldest-first. So ties are broken by a
  // second key that matches id order, not by input position.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "d", "c"}));
  sort_oldest_first(v);
  ids.clear();
  for (auto& r : v) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "a", "b"}));
}

}  // namespace
}  // namespace tov::voice
