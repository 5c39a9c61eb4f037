/*
 * Exercises the capture document codec through its lifecycle: creation text built from an
 * identity, sealing with finish facts and any streaming commits, then writing one terminal
 * outcome. Each step is compared byte for byte with a golden file. Sealing takes the live text,
 * and the outcome writer takes the sealed text; a second outcome on a finished document is
 * refused. Further tests pin the exact refusal message for each rejected input, preservation of
 * CRLF and of a missing final newline, frontmatter scalar parsing, section writing and extraction,
 * JSON string encoding and the exact streaming record form.
 */
#include "voice/history/history_codec.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::golden;
using testing::to_crlf;

// This identity records after speaking and has an explicit language. Its creation text is the
// created.md golden.
CaptureIdentity identity1() {
  return CaptureIdentity{"capture-1", "2024-05-01T10:00:00.000Z", "en", "local", "m", CaptureMode::AfterRecording};
}

// This identity streams while speaking with language "automatic". Its creation text is the
// live-streaming.md golden, which takes commit lines.
CaptureIdentity identity2() {
  return CaptureIdentity{"capture-2", "2024-05-01T10:00:00.000Z", "automatic", "local", "m",
                         CaptureMode::WhileSpeaking};
}

// The finish time is 1.5 s after both identities' start time, which is consistent with the 1500 ms
// duration.
SealFacts facts(std::optional<std::string> raw, std::optional<std::string> final_text) {
  return SealFacts{"2024-05-01T10:00:01.500Z", std::move(raw), std::move(final_text), 1500};
}

TEST(HistoryCodecTest, GoldenLifecycle) {
  EXPECT_EQ(capture_creation_text(identity1()), golden("created.md"));
  EXPECT_EQ(capture_creation_text(identity2()), golden("live-streaming.md"));
  // Both outcomes below are written from this same sealed text and each still matches its own
  // golden.
  auto sealed = seal_capture_document(golden("created.md"), identity1(), facts("hello", "Hello."), {});
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, golden("sealed.md"));
  auto inserted = write_terminal_outcome(*sealed, CaptureOutcome::Inserted, FailureKind::None);
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(*inserted, golden("inserted.md"));
  auto saved = write_terminal_outcome(*sealed, CaptureOutcome::Saved, FailureKind::Transcription);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, golden("saved-transcription.md"));
}

// With a CRLF input, every line the codec inserts or rewrites must also end in CRLF, so the result
// equals the golden with every line converted.
TEST(HistoryCodecTest, CrLfDocumentsKeepCrLfOnEveryLine) {
  auto sealed = seal_capture_document(to_crlf(golden("created.md")), identity1(), facts("hello", "Hello."), {});
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, to_crlf(golden("sealed.md")));
  auto saved = write_terminal_outcome(*sealed, CaptureOutcome::Saved, FailureKind::Transcription);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, to_crlf(golden("saved-transcription.md")));
}

// Without a final newline, the heading stays the last line with no newline after it, and the
// frontmatter lines inserted above it still end in plain \n.
TEST(HistoryCodecTest, DocumentWithoutFinalNewlineGetsNone) {
  std::string created = golden("created.md");
  created.pop_back();
  auto sealed = seal_capture_document(created, identity1(), facts(std::nullopt, std::nullopt), {});
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(sealed->ends_with("durationMs: 1500\n---\n\n# Voice capture")) << *sealed;
  auto done = write_terminal_outcome(*sealed, CaptureOutcome::Cancelled, FailureKind::None);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->ends_with("# Voice capture"));
  EXPECT_NE(done->find("outcome: cancelled\n"), std::string::npos);
}

TEST(HistoryCodecTest, StreamingCommitsSeal) {
  std::string live = golden("live-streaming.md");
  std::vector<StreamingRecord> commits = {make_streaming_record(1, "Hel"), make_streaming_record(2, "lo")};
  for (const auto& c : commits) live += streaming_commit_line(c);
  // A commit line is four spaces of indent, then compact JSON with keys in the order sequence,
  // sha256, text, then a newline.
  EXPECT_EQ(streaming_commit_line(commits[0]),
            "    {\"sequence\":1,\"sha256\":\"" + sha256_hex("Hel") + "\",\"text\":\"Hel\"}\n");

  // Leaving raw text out, or passing exactly the joined commits "Hel"+"lo", both give a raw
  // transcript of "Hello". In both cases the streaming section is removed from the sealed
  // document.
  for (std::optional<std::string> raw : {std::optional<std::string>(), std::optional<std::string>("Hello")}) {
    auto sealed = seal_capture_document(live, identity2(), facts(raw, std::nullopt), commits);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->find("## Streaming commits"), std::string::npos);
    EXPECT_TRUE(sealed->ends_with("# Voice capture\n\n## Raw transcript\n\n    Hello\n\n")) << *sealed;
  }
  // "Hello!" begins with the committed "Hello" and is still refused.
  auto revised = seal_capture_document(live, identity2(), facts("Hello!", std::nullopt), commits);
  EXPECT_EQ(revised.error(), "the terminal raw text revises the durable streaming prefix");

  // Sequence 1 followed by 3 is a gap. In the next case the digest is of "LO" while the text is
  // "lo". Both get the same message.
  auto gap = commits;
  gap[1] = make_streaming_record(3, "lo");
  EXPECT_EQ(seal_capture_document(live, identity2(), facts({}, {}), gap).error(),
            "the streaming sequence or SHA-256 is invalid");
  auto bad_sha = commits;
  bad_sha[1].sha256 = sha256_hex("LO");
  EXPECT_EQ(seal_capture_document(live, identity2(), facts({}, {}), bad_sha).error(),
            "the streaming sequence or SHA-256 is invalid");
}

// Each case gives the first refusal the seal reports. They include sealing an already sealed
// document, which fails on finishedAt, and sealing a finished one, which fails on outcome. A
// terminal section in a live document is refused, and a body not indented four spaces is reported
// as malformed.
TEST(HistoryCodecTest, SealRefusals) {
  const std::string created = golden("created.md");
  struct Case {
    std::string text;
    SealFacts facts;
    std::vector<StreamingRecord> commits;
    std::string error;
  } cases[] = {
      {created, facts("x", {}), {make_streaming_record(1, "x")}, "after-recording cannot carry streaming commits"},
      {created, facts("", {}), {}, "an available transcript is not empty"},
      {created, facts({}, "Hello."), {}, "a final transcript requires non-empty raw text"},
      {created, facts("a", ""), {}, "a final transcript requires non-empty raw text"},
      {created, SealFacts{"", {}, {}, 0}, {}, "a final transcript requires non-empty raw text"},
      {golden("sealed.md"), facts({}, {}), {}, "finishedAt is not allowed in this capture phase"},
      {golden("inserted.md"), facts({}, {}), {}, "outcome is invalid"},
      {created + "\n## Raw transcript\n\n    x\n", facts({}, {}), {},
       "a live capture already contains terminal transcript text"},
      {created + "\n## Raw transcript\n\nx\n", facts({}, {}), {}, "## Raw transcript is malformed"},
      {"\xff" + created, facts({}, {}), {}, "the capture document is not UTF-8"},
      {"# Voice capture\n", facts({}, {}), {}, "frontmatter is absent"},
      {"---\ntype: VoiceCapture\n", facts({}, {}), {}, "frontmatter does not close"},
  };
  for (const auto& c : cases) {
    auto r = seal_capture_document(c.text, identity1(), c.facts, c.commits);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Neither transcript: no sections at all.
  auto bare = seal_capture_document(created, identity1(), facts({}, {}), {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("##"), std::string::npos);
  // Identity checks, in order.
  CaptureIdentity other = identity1();
  other.language = "de";
  EXPECT_EQ(seal_capture_document(created, other, facts({}, {}), {}).error(), "language changed");
  other = identity1();
  other.id = "capture-9";
  EXPECT_EQ(seal_capture_document(created, other, facts({}, {}), {}).error(), "audio is invalid");
  other = identity1();
  other.mode = CaptureMode::WhileSpeaking;
  EXPECT_EQ(seal_capture_document(created, other, facts({}, {}), {}).error(), "mode is invalid");
}

// The document is sealed with no transcript at all. Every delivering outcome, and saved with a
// non-transcription kind, then fails for lack of a final transcript. Only the listed outcome/kind
// pairs pass: saved/transcription, cancelled/none, interrupted/capture or none, and failed/repair.
TEST(HistoryCodecTest, TerminalOutcomeTable) {
  auto bare = seal_capture_document(golden("created.md"), identity1(), facts({}, {}), {});
  ASSERT_TRUE(bare);
  using O = CaptureOutcome;
  using K = FailureKind;
  struct Case {
    O outcome;
    K kind;
    const char* error;  // nullptr: passes
  } cases[] = {
      {O::Copied, K::Insertion, "delivery requires a durable final transcript"},
      {O::Inserted, K::None, "delivery requires a durable final transcript"},
      {O::InsertedAndCopied, K::None, "delivery requires a durable final transcript"},
      {O::Saved, K::Clipboard, "delivery requires a durable final transcript"},
      {O::Saved, K::Transcription, nullptr},
      {O::Cancelled, K::None, nullptr},
      {O::Interrupted, K::Capture, nullptr},
      {O::Interrupted, K::None, nullptr},
      {O::Failed, K::Repair, nullptr},
      {O::Failed, K::None, "the outcome and failure kind are not an allowed terminal pair"},
      {O::Recording, K::None, "the outcome and failure kind are not an allowed terminal pair"},
      {O::Cancelled, K::Capture, "the outcome and failure kind are not an allowed terminal pair"},
  };
  for (const auto& c : cases) {
    auto r = write_terminal_outcome(*bare, c.outcome, c.kind);
    if (c.error) {
      ASSERT_FALSE(r) << capture_outcome_name(c.outcome);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << capture_outcome_name(c.outcome) << ": " << r.error();
    }
  }
  // Once an outcome is written, even the identical outcome again is refused.
  auto done = write_terminal_outcome(*bare, O::Cancelled, K::None);
  EXPECT_EQ(write_terminal_outcome(*done, O::Cancelled, K::None).error(), "outcome is invalid");
}

// This is the sealing check's duration grammar. A leading plus and the full uint64 maximum
// 18446744073709551615 pass, while a twenty-nine value that overflows it fails. The catalog
// validator rejects "+5", so the two checks do not accept the same forms.
TEST(HistoryCodecTest, DurationForms) {
  std::string sealed = golden("sealed.md");
  for (auto [value, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"+12", true}, {"0", true}, {"18446744073709551615", true}, {"-1", false}, {"1.5", false},
           {"", false}, {"99999999999999999999", false}, {"+", false}}) {
    std::string text = sealed;
    // 16 is the length of "durationMs: 1500". The erase below uses 17 to include its newline.
    text.replace(text.find("durationMs: 1500"), 16, std::string("durationMs: ") + value);
    auto r = check_sealable_capture(text, CaptureOutcome::Saved, FailureKind::Transcription);
    EXPECT_EQ(bool(r), ok) << value;
    if (!ok) {
      EXPECT_EQ(r.error(), "durationMs is invalid");
    }
  }
  std::string text = sealed;
  text.erase(text.find("durationMs: 1500\n"), 17);
  EXPECT_EQ(check_sealable_capture(text, CaptureOutcome::Saved, FailureKind::Transcription).error(),
            "durationMs is absent");
}

TEST(HistoryCodecTest, FrontmatterShapes) {
  std::string created = golden("created.md");
  std::string twice = created;
  // A second outcome key inserted before audio makes sealing fail on the duplicate.
  twice.insert(twice.find("audio:"), "outcome: recording\n");
  EXPECT_EQ(seal_capture_document(twice, identity1(), facts({}, {}), {}).error(), "duplicate outcome field");

  std::string block = created;
  block.insert(block.find("audio:"), "  more\n");  // indented line after the outcome key
  EXPECT_EQ(seal_capture_document(block, identity1(), facts({}, {}), {}).error(),
            "an owned frontmatter field is not a scalar");

  std::string foreign = created;
  // A foreign block list must survive the seal verbatim, still followed by the mode line.
  foreign.insert(foreign.find("mode:"), "tags:\n  - one\n  - two\n");
  auto sealed = seal_capture_document(foreign, identity1(), facts("hi", {}), {});
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_NE(sealed->find("tags:\n  - one\n  - two\nmode: after-recording\n"), std::string::npos);

  // The scalar is returned raw, with its quotes. An absent key gives nullopt, not an error. An
  // indented continuation under the key is an error.
  auto split = split_lines(block);
  EXPECT_EQ(frontmatter_scalar(split.lines, "outcome").error(), "outcome is not a scalar");
  EXPECT_EQ(frontmatter_scalar(split_lines(created).lines, "model").value(), std::optional<std::string>("\"m\""));
  EXPECT_EQ(frontmatter_scalar(split_lines(created).lines, "failureKind").value(), std::nullopt);
}

// Writing then extracting must return the body unchanged for both line endings. This includes a
// body with a trailing newline, a lone newline and surrounding spaces.
TEST(HistoryCodecTest, SectionsRoundTrip) {
  for (std::string body : {"one", "one\ntwo", "ends with newline\n", "\n", "  spaced  "}) {
    for (bool crlf : {false, true}) {
      auto split = split_lines(crlf ? "---\r\n---\r\n" : "---\n---\n");
      ASSERT_TRUE(write_document_section(split.lines, "## Raw transcript", body, crlf));
      std::string text = join_lines(split.lines, true);
      auto back = extract_section(text, "## Raw transcript");
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->value(), body);
    }
  }
  // An existing section is rewritten in place: its lines are indented four spaces and followed by
  // one blank line before the next heading. Writing nullopt removes the heading, the body and its
  // blank lines.
  auto split = split_lines("a\n## Raw transcript\n\n    x\n## Other\n\n    y\n");
  ASSERT_TRUE(write_document_section(split.lines, "## Raw transcript", "new\ntext", false));
  EXPECT_EQ(join_lines(split.lines, true), "a\n## Raw transcript\n\n    new\n    text\n\n## Other\n\n    y\n");
  ASSERT_TRUE(write_document_section(split.lines, "## Raw transcript", std::nullopt, false));
  EXPECT_EQ(join_lines(split.lines, true), "a\n## Other\n\n    y\n");

  // The extraction errors covered are an empty section, a repeated heading, a three-space indent
  // and a subheading after the body. A document without the heading yields nullopt.
  EXPECT_EQ(extract_section("## A\n\n", "## A").error(), "## A is empty");
  EXPECT_EQ(extract_section("## A\n    x\n## A\n", "## A").error(), "duplicate ## A section");
  EXPECT_EQ(extract_section("## A\n\n   x\n", "## A").error(), "## A is malformed");
  EXPECT_EQ(extract_section("## A\n\n    x\n### sub\n", "## A").error(), "## A is malformed");
  EXPECT_EQ(extract_section("x\n", "## A").value(), std::nullopt);
}

TEST(HistoryCodecTest, JsonStrings) {
  EXPECT_EQ(json_string("a\"b\\c/\x7f\u00e9"), "\"a\\\"b\\\\c/\x7f\u00e9\"");
  EXPECT_EQ(json_string(std::string("\b\t\n\f\r\x01\x1f", 7)), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\"");
  // Surrounding ASCII spaces are allowed, and a surrogate pair decodes to one code point. Trailing
  // content, a non-string value and a leading non-breaking space are rejected.
  EXPECT_EQ(decode_json_string(" \"a\\u00e9\\ud83d\\ude00\" ").value(), "a\u00e9\U0001F600");
  EXPECT_FALSE(decode_json_string("\"a\" x"));
  EXPECT_FALSE(decode_json_string("1"));
  EXPECT_FALSE(decode_json_string("\u00a0\"a\""));
  // The stem must be 1 to 128 characters and contain no dot.
  EXPECT_TRUE(is_audio_reference("/assets/a.wav"));
  EXPECT_FALSE(is_audio_reference("/assets/.wav"));
  EXPECT_FALSE(is_audio_reference("/assets/a.b.wav"));
  EXPECT_TRUE(is_audio_reference("/assets/" + std::string(128, 'x') + ".wav"));
  EXPECT_FALSE(is_audio_reference("/assets/" + std::string(129, 'x') + ".wav"));
}

// Only the canonical serialization parses. A space after a colon, an array, reordered keys and a
// non-integer sequence each fail.
TEST(HistoryCodecTest, ExactStreamingRecords) {
  auto r = make_streaming_record(1, "Hel");
  std::string exact = streaming_record_json(r);
  EXPECT_EQ(parse_exact_streaming_record(exact), r);
  std::string spaced = exact;
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_FALSE(parse_exact_streaming_record(spaced));
  EXPECT_FALSE(parse_exact_streaming_record("[1,\"" + r.sha256 + "\",\"Hel\"]"));
  EXPECT_FALSE(parse_exact_streaming_record("{\"sha256\":\"" + r.sha256 + "\",\"sequence\":1,\"text\":\"Hel\"}"));
  EXPECT_FALSE(parse_exact_streaming_record("{\"sequence\":1.0,\"sha256\":\"" + r.sha256 + "\",\"text\":\"Hel\"}"));
}

}  // namespace
}  // namespace tov::voice
