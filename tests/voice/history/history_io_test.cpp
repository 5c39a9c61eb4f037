/*
 * Tests the voice-history file functions on a real temporary folder, covering layout, id rules,
 * guarded opening and replacing, temporary and deletion-stage names, capture WAV files, capture
 * documents and listing. Most tests call the functions directly and check the bytes left on disk.
 * A few install FaultHistoryFs over real_history_fs with ScopedHistoryFs, so that its before hook
 * can swap files between the library's own steps, or so that the paths it created can be checked.
 */
#include "voice/history/history_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "voice/history/history_catalog.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_fs_fakes.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::read_bytes;
using testing::write_bytes;

// Each test gets a fresh temporary folder with the history layout already made; doc and wav give a
// capture id's document and audio paths.
class HistoryIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout = history_layout(dir.path());
    ASSERT_TRUE(ensure_history_layout(layout.history));
  }
  fs::path doc(std::string_view id) const { return capture_document_path(layout.history, id); }
  fs::path wav(std::string_view id) const { return capture_asset_path(layout.history, id); }

  testing::TempDir dir;
  HistoryLayout layout;
};

TEST_F(HistoryIoTest, LayoutAndSeeds) {
  for (const char* sub : {"voice-captures", "assets", "collections"})
    EXPECT_TRUE(fs::is_directory(layout.history / sub)) << sub;
  // Seed pages are compared byte for byte with the exported constants, and the size checks pin
  // those constants, so any change to the seed text fails here.
  EXPECT_EQ(read_bytes(layout.history / "index.md"), kHistoryIndexSeed);
  EXPECT_EQ(kHistoryIndexSeed.size(), 115u);
  EXPECT_EQ(read_bytes(layout.history / "collections/voice-captures.md"), kCapturesCollectionSeed);
  EXPECT_EQ(kCapturesCollectionSeed.size(), 133u);
  // Run again: a page edited by hand stays as it is, and no temporary file is left.
  write_bytes(layout.history / "index.md", "mine\n");
  ASSERT_TRUE(ensure_history_layout(layout.history));
  EXPECT_EQ(read_bytes(layout.history / "index.md"), "mine\n");
  // Exactly the three folders and index.md remain, so a temporary file left by the rerun would
  // make the count 5.
  EXPECT_EQ(std::distance(fs::directory_iterator(layout.history), fs::directory_iterator()), 4);
  // A folder where a seed page belongs counts as present.
  fs::remove(layout.history / "collections/voice-captures.md");
  fs::create_directory(layout.history / "collections/voice-captures.md");
  EXPECT_TRUE(ensure_history_layout(layout.history));
}

TEST_F(HistoryIoTest, CaptureIds) {
  // 128 characters is the longest id accepted; 129 is refused.
  EXPECT_TRUE(parse_capture_id(std::string(128, 'a')));
  EXPECT_FALSE(parse_capture_id(std::string(129, 'a')));
  // Empty ids, dots, slashes, spaces and non-ASCII bytes are refused, while letters, digits,
  // underscore and hyphen pass.
  for (const char* bad : {"", "a.b", "a/b", "a b", "caf\xc3\xa9"}) EXPECT_FALSE(parse_capture_id(bad)) << bad;
  EXPECT_EQ(parse_capture_id_str("Az09_-").value(), "Az09_-");
  // Documents go under voice-captures with .md and audio under assets with .wav, both named by the
  // id.
  EXPECT_EQ(doc("x"), layout.history / "voice-captures/x.md");
  EXPECT_EQ(wav("x"), layout.history / "assets/x.wav");
}

TEST_F(HistoryIoTest, OpenHistoryFileRefusesLinksAndSpecialFiles) {
  write_bytes(dir.path() / "target.md", "x");
  // The link lives inside voice-captures but points outside it; opening refuses it as not a
  // regular file instead of following it.
  fs::create_symlink(dir.path() / "target.md", doc("link"));
  auto link = open_history_file(doc("link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(link.error().message, "the history file is not a regular file");

  // A FIFO must neither be read nor block the caller.
  ASSERT_EQ(::mkfifo(doc("fifo").c_str(), 0666), 0);
  auto fifo = open_history_file(doc("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "the history file is not a regular file");
  // read_history_document reports the FIFO with its own kind and message, InvalidInput, unlike
  // open_history_file.
  auto fifo_doc = read_history_document(doc("fifo"));
  ASSERT_FALSE(fifo_doc);
  EXPECT_EQ(fifo_doc.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(fifo_doc.error().message, "the history document is not a file");
  // For the symlink, read_history_document fails with os_code ELOOP rather than the InvalidData
  // message of open_history_file.
  EXPECT_FALSE(read_history_document(doc("link")));
  EXPECT_EQ(read_history_document(doc("link")).error().os_code, ELOOP);

  auto missing = open_history_file(doc("missing"));
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(probe_history_file(doc("missing")).value(), Presence::Absent);

  // With the captures folder gone, opening reports the folder as absent. Probing and
  // captures_directory_present give Absent instead of an error, and read_capture_document wraps
  // NotFound in its own message.
  fs::remove_all(layout.history / "voice-captures");
  auto no_folder = open_history_file(doc("any"));
  EXPECT_EQ(no_folder.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(no_folder.error().message, "the history directory is absent");
  EXPECT_EQ(probe_history_file(doc("any")).value(), Presence::Absent);
  EXPECT_EQ(captures_directory_present(layout).value(), Presence::Absent);
  auto absent = read_capture_document(layout, "any");
  EXPECT_EQ(absent.error().io.message, "the capture document is absent");

  // A link in place of a history folder is not a folder.
  fs::create_directory_symlink(layout.history / "assets", layout.history / "voice-captures");
  auto linked = captures_directory_present(layout);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is_invalid());
  EXPECT_EQ(open_history_file(doc("x")).error().message, "the history directory is not a regular directory");
}

TEST_F(HistoryIoTest, SwappedFilesAreNoticed) {
  write_bytes(doc("c1"), "one");
  write_bytes(dir.path() / "other", "two");
  // ScopedHistoryFs installs the fault seam for this scope, so the before hook runs inside
  // open_history_file just before its open call.
  testing::FaultHistoryFs faults(real_history_fs());
  ScopedHistoryFs scoped(faults);
  // Swap in another file between lstat and open.
  faults.before = [&](testing::FsCall call, const fs::path& p) {
    // The rename replaces c1 after its path was checked but before it is opened, so the open
    // reaches a different file, and the test expects that to be caught.
    if (call == testing::FsCall::Open && p == doc("c1")) fs::rename(dir.path() / "other", doc("c1"));
  };
  auto swapped = open_history_file(doc("c1"));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "the history file changed while opening");

  // Swap in a FIFO: the open must not block.
  faults.before = [&](testing::FsCall call, const fs::path& p) {
    if (call == testing::FsCall::Open && p == doc("c1")) {
      fs::remove(doc("c1"));
      ::mkfifo(doc("c1").c_str(), 0666);
    }
  };
  // If the open waited on the FIFO for a writer, this call would hang; instead an error must come
  // back at once.
  auto fifo = open_history_file(doc("c1"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "the history file changed while opening");
}

TEST_F(HistoryIoTest, ReplaceComparesBeforeWriting) {
  write_bytes(doc("c1"), "old text");
  // The expected text differs in one letter's case, so nothing is written, and the kind is
  // WouldBlock.
  auto differs = replace_history_document(doc("c1"), "old texT", "new");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(differs.error().message, "the history document changed");
  EXPECT_EQ(read_bytes(doc("c1")), "old text");

  ASSERT_TRUE(replace_history_document(doc("c1"), "old text", "new text"));
  EXPECT_EQ(read_bytes(doc("c1")), "new text");

  // Replaced by another file with the same bytes between the two reads.
  testing::FaultHistoryFs faults(real_history_fs());
  ScopedHistoryFs scoped(faults);
  int opens = 0;
  faults.before = [&](testing::FsCall call, const fs::path& p) {
    // On the second open of c1, a file with identical bytes replaces it, so only the file's
    // identity differs; the replace is still refused.
    if (call == testing::FsCall::Open && p == doc("c1") && ++opens == 2) {
      write_bytes(dir.path() / "same", "new text");
      fs::rename(dir.path() / "same", doc("c1"));
    }
  };
  auto raced = replace_history_document(doc("c1"), "new text", "newer");
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message, "the history document changed");
  EXPECT_EQ(read_bytes(doc("c1")), "new text");
  // Only c1 remains in voice-captures, so the refused replace left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(layout.history / "voice-captures"), fs::directory_iterator()), 1);
}

TEST_F(HistoryIoTest, TemporaryNamesUseTheCounter) {
  write_bytes(doc("capture-x"), "a");
  testing::FaultHistoryFs faults(real_history_fs());
  ScopedHistoryFs scoped(faults);
  ASSERT_TRUE(replace_history_document(doc("capture-x"), "a", "b"));
  ASSERT_TRUE(replace_history_document(doc("capture-x"), "b", "c"));
  // Each replace creates exactly one file with O_CREAT, which is its temporary.
  ASSERT_EQ(faults.created.size(), 2u);
  // Temporary names are a dot, the target file name, the process id, a counter and .next; two
  // replaces in a row use n and n+1.
  const std::string prefix = ".capture-x.md." + std::to_string(::getpid()) + ".";
  std::string first = faults.created[0].filename().string(), second = faults.created[1].filename().string();
  ASSERT_TRUE(first.starts_with(prefix) && first.ends_with(".next")) << first;
  uint64_t n = std::stoull(first.substr(prefix.size()));
  EXPECT_EQ(second, prefix + std::to_string(n + 1) + ".next");
}

TEST_F(HistoryIoTest, DeletionStages) {
  write_bytes(wav("c1"), "x");
  // A deletion stage is a name only: a dot, the file name, the process id, a counter and .delete.
  auto first = reserve_deletion_stage(wav("c1"));
  ASSERT_TRUE(first && *first);
  const std::string prefix = ".c1.wav." + std::to_string(::getpid()) + ".";
  std::string name = (*first)->filename().string();
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".delete")) << name;
  EXPECT_FALSE(fs::exists(**first));  // nothing is created
  uint64_t n = std::stoull(name.substr(prefix.size()));
  // The next name is taken: the one after it is answered.
  write_bytes(layout.history / "assets" / (prefix + std::to_string(n + 1) + ".delete"), "");
  auto second = reserve_deletion_stage(wav("c1"));
  EXPECT_EQ((*second)->filename().string(), prefix + std::to_string(n + 2) + ".delete");
  // Names n+3 through n+34, 32 in all, are occupied, and the next reservation fails with
  // AlreadyExists instead of searching further.
  for (uint64_t k = n + 3; k < n + 3 + 32; ++k)
    write_bytes(layout.history / "assets" / (prefix + std::to_string(k) + ".delete"), "");
  auto none = reserve_deletion_stage(wav("c1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(none.error().message, "no deletion stage is available");
  // Neither the root nor a name with a non-UTF-8 byte can have a stage; the call succeeds with an
  // empty optional rather than an error.
  EXPECT_FALSE(*reserve_deletion_stage("/"));
  EXPECT_FALSE(*reserve_deletion_stage(layout.history / "assets" / "bad\xff"));
}

// ---- Capture WAV ------------------------------------------------------------

std::string header_text(uint64_t samples) {
  // The header as a string, so it can be compared with file bytes.
  auto h = wav_header(samples);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

TEST_F(HistoryIoTest, NewWavIsAHeaderForZeroSamples) {
  auto w = create_capture_wav(wav("c1"));
  ASSERT_TRUE(w);
  // The new file is exactly one 44-byte header counting no samples; the explicit length keeps the
  // embedded zero bytes.
  const std::string expected = std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
  EXPECT_EQ(read_bytes(wav("c1")), expected);
  EXPECT_EQ(w->full_syncs, 1u);
  // A second create refuses the existing file and leaves its bytes as they were.
  auto again = create_capture_wav(wav("c1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_bytes(wav("c1")), expected);
}

TEST_F(HistoryIoTest, WavLimitAndSeal) {
  uint64_t now = 0;
  std::optional<CaptureWav> slot = *create_capture_wav(wav("c1"), [&] { return now; });
  // Filling to one below the limit makes the next batch straddle it: of 5 samples, 1 is kept and 4
  // are dropped, and later batches drop all of theirs.
  std::vector<int16_t> big(kCaptureSampleLimit - 1, 0x0102);
  auto a = append_capture_samples(slot, big);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->accepted, kCaptureSampleLimit - 1);
  EXPECT_FALSE(a->limit_reached);
  std::vector<int16_t> five = {1, 2, 3, 4, 5};
  auto b = append_capture_samples(slot, five);
  EXPECT_EQ(b->accepted, 1u);
  EXPECT_EQ(b->dropped, 4u);
  EXPECT_TRUE(b->limit_reached);
  auto c = append_capture_samples(slot, five);
  EXPECT_EQ(c->accepted, 0u);
  EXPECT_EQ(c->dropped, 5u);
  EXPECT_TRUE(c->limit_reached);
  // Sealing returns the sample count, writes it into the header and empties the slot; after that,
  // sealing and appending both report no_open_wav.
  auto sealed = seal_capture_wav(slot);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, kCaptureSampleLimit);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(seal_capture_wav(slot).error().no_open_wav());
  EXPECT_TRUE(append_capture_samples(slot, five).error().no_open_wav());

  auto opened = open_capture_wav(wav("c1"));
  ASSERT_TRUE(opened);
  // 19,200,044 is the 44-byte header plus 2 bytes for each of kCaptureSampleLimit samples, which
  // puts the limit at 9,600,000.
  EXPECT_EQ(opened->size, 19'200'044u);
  std::string head = read_bytes(wav("c1")).substr(0, 44);
  EXPECT_EQ(head, header_text(kCaptureSampleLimit));
  EXPECT_EQ(head.substr(4, 4), std::string("\x24\xf8\x24\x01", 4));  // 19,200,036
  EXPECT_EQ(head.substr(40, 4), std::string("\x00\xf8\x24\x01", 4));  // 19,200,000
}

TEST_F(HistoryIoTest, WavFlushesAtMostOncePerSecond) {
  uint64_t now = 5000;
  std::optional<CaptureWav> slot = *create_capture_wav(wav("c1"), [&] { return now; });
  std::vector<int16_t> batch(160, -2);
  // 999 ms after the sync done at creation, no new full sync happens; at 1000 ms one does, and
  // last_full_sync_ms records it.
  now = 5999;
  ASSERT_TRUE(append_capture_samples(slot, batch));
  EXPECT_EQ(slot->full_syncs, 1u);
  now = 6000;
  ASSERT_TRUE(append_capture_samples(slot, batch));
  EXPECT_EQ(slot->full_syncs, 2u);
  EXPECT_EQ(slot->last_full_sync_ms, 6000u);
  now = 100;  // a clock that went backwards counts as no time
  ASSERT_TRUE(append_capture_samples(slot, batch));
  EXPECT_EQ(slot->full_syncs, 2u);
  // Little-endian samples after the header, not yet counted in it.
  std::string bytes = read_bytes(wav("c1"));
  // Three batches of 160 16-bit samples add 960 bytes, and -2 is stored as fe ff.
  EXPECT_EQ(bytes.size(), 44u + 3 * 320);
  EXPECT_EQ(bytes.substr(44, 2), std::string("\xfe\xff", 2));
  // Before sealing, the header's data size is still 0, so open_capture_wav refuses the file.
  EXPECT_EQ(bytes.substr(40, 4), std::string(4, '\0'));
  EXPECT_FALSE(open_capture_wav(wav("c1")));
  HistoryFile document;
  // finish_capture_files with an unsealed slot empties it without sealing; the document here is a
  // default HistoryFile.
  ASSERT_TRUE(finish_capture_files(document, slot));
  EXPECT_FALSE(slot);
  EXPECT_EQ(read_bytes(wav("c1")), bytes);  // an abandoned WAV stays unsealed
}

TEST_F(HistoryIoTest, SealedWavCheck) {
  auto check = [&](const std::string& bytes) {
    write_bytes(wav("t"), bytes);
    return open_capture_wav(wav("t"));
  };
  // Only a bare zero-sample header passes. Extra bytes the header does not count, or a changed
  // rate field, fail as not sealed.
  EXPECT_TRUE(check(header_text(0)));
  EXPECT_EQ(check(header_text(0) + "x").error().message, "the WAV is not sealed V1 PCM");
  std::string rate = header_text(1) + "ab";
  rate[24] = static_cast<char>(0x81);  // 16001
  EXPECT_EQ(check(rate).error().message, "the WAV is not sealed V1 PCM");
  EXPECT_EQ(check(header_text(0) + "abcd").error().message, "the WAV is not sealed V1 PCM");
  // A file shorter than a header fails the length check. So does one of 19,200,046 bytes, which
  // holds one sample over the limit, and that error's kind is InvalidData.
  EXPECT_EQ(check("RIFF").error().message, "the WAV length is invalid");
  std::string too_long(19'200'046, '\0');
  too_long.replace(0, 44, header_text(9'600'001));
  EXPECT_EQ(check(too_long).error().message, "the WAV length is invalid");
  EXPECT_EQ(check(too_long).error().kind, IoErrorKind::InvalidData);
}

// ---- Capture documents on disk ---------------------------------------------

TEST_F(HistoryIoTest, CaptureFilesLifecycle) {
  CaptureIdentity id{"c1", "2024-05-01T10:00:00.000Z", "automatic", "local", "m", CaptureMode::WhileSpeaking};
  auto document = create_capture_document(doc("c1"), capture_creation_text(id));
  ASSERT_TRUE(document);
  // A second create on the same path fails and leaves the first text.
  EXPECT_FALSE(create_capture_document(doc("c1"), "other"));
  EXPECT_EQ(read_bytes(doc("c1")), capture_creation_text(id));
  std::vector<StreamingRecord> commits = {make_streaming_record(1, "Hel"), make_streaming_record(2, "lo")};
  for (const auto& c : commits) ASSERT_TRUE(append_capture_document(*document, streaming_commit_line(c)));
  // Creation text plus commit lines validates with no problem reported (nullopt).
  EXPECT_TRUE(validate_capture_document("c1", read_bytes(doc("c1")), false).value() == std::nullopt);

  std::optional<CaptureWav> slot = *create_capture_wav(wav("c1"));
  std::vector<int16_t> samples(16000, 3);
  ASSERT_TRUE(append_capture_samples(slot, samples));
  ASSERT_TRUE(seal_capture_wav(slot));
  ASSERT_TRUE(finish_capture_files(*document, slot));
  EXPECT_FALSE(document->is_open());

  ASSERT_TRUE(seal_capture_file(doc("c1"), id, SealFacts{"2024-05-01T10:00:01.000Z", {}, "Hello.", 1000}, commits));
  // Failed with FailureKind::None is refused as a pair. Saved with a Clipboard failure is accepted
  // once, and a second outcome is refused by the codec.
  auto refused = record_capture_outcome(doc("c1"), CaptureOutcome::Failed, FailureKind::None);
  EXPECT_EQ(refused.error().kind, CaptureFileError::Kind::RefusedPair);
  auto needs_text = record_capture_outcome(doc("c1"), CaptureOutcome::Saved, FailureKind::Clipboard);
  ASSERT_TRUE(needs_text);
  auto again = record_capture_outcome(doc("c1"), CaptureOutcome::Saved, FailureKind::Clipboard);
  EXPECT_EQ(again.error().kind, CaptureFileError::Kind::Codec);
  EXPECT_EQ(again.error().text, "outcome is invalid");
  // A missing document comes back as an Io error of kind NotFound.
  auto gone = record_capture_outcome(doc("c2"), CaptureOutcome::Cancelled, FailureKind::None);
  EXPECT_EQ(gone.error().kind, CaptureFileError::Kind::Io);
  EXPECT_EQ(gone.error().io.kind, IoErrorKind::NotFound);

  auto records = list_capture_records(layout);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // raw_text joins the commits "Hel" and "lo", not the sealed text "Hello.".
  EXPECT_EQ((*records)[0].raw_text, std::optional<std::string>("Hello"));
  EXPECT_TRUE((*records)[0].audio_available);
  // Only c1.md remains, so sealing and recording left no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(layout.history / "voice-captures"), fs::directory_iterator()), 1);
}

// ---- Listing ----------------------------------------------------------------

std::string finished_doc(std::string_view id, std::string_view started) {
  // Builds sealed, saved document text in memory, with no file I/O.
  CaptureIdentity ident{std::string(id), std::string(started), "en", "local", "m", CaptureMode::AfterRecording};
  auto sealed = seal_capture_document(capture_creation_text(ident), ident,
                                      SealFacts{"2024-05-01T10:00:01.000Z", "hi", {}, 10}, {});
  return *write_terminal_outcome(*sealed, CaptureOutcome::Saved, FailureKind::Transcription);
}

TEST_F(HistoryIoTest, Listing) {
  write_bytes(doc("a"), finished_doc("a", "2024-05-01T10:00:00.000Z"));
  write_bytes(doc("b"), finished_doc("b", "2024-05-02T10:00:00.000Z"));
  write_bytes(doc("c"), finished_doc("c", "2024-05-01T10:00:00.000Z"));
  write_bytes(doc("live"), capture_creation_text(CaptureIdentity{"live", "2024-05-03T10:00:00.000Z", "en", "local",
                                                                  "m", CaptureMode::AfterRecording}));
  write_bytes(layout.history / "voice-captures/notes.txt", "x");
  std::optional<CaptureWav> slot = *create_capture_wav(wav("a"));
  ASSERT_TRUE(seal_capture_wav(slot));
  write_bytes(wav("c"), header_text(0) + "ab");  // unsealed

  auto records = list_capture_records(layout);
  ASSERT_TRUE(records);
  // The three finished documents are listed, while the unsealed "live" document and notes.txt are
  // left out. b, the newest start, comes first, and c comes before a, which shares its start time.
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].id, "b");
  EXPECT_EQ((*records)[1].id, "c");
  EXPECT_EQ((*records)[2].id, "a");
  EXPECT_FALSE((*records)[0].audio_available);  // no WAV
  EXPECT_FALSE((*records)[1].audio_available);  // unsealed
  EXPECT_TRUE((*records)[2].audio_available);

  // One bad file hides nothing else and stays on disk.
  write_bytes(layout.history / "voice-captures/bad name.md", "x");
  write_bytes(doc("d"), "not a capture");
  // b's WAV becomes a link to a's sealed WAV, and b drops out of the listing, just as the badly
  // named file and d do.
  fs::create_symlink(wav("a"), wav("b"));
  auto rest = list_capture_records(layout);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].id, "c");
  EXPECT_EQ((*rest)[1].id, "a");
  EXPECT_EQ(read_bytes(doc("d")), "not a capture");
  fs::remove_all(layout.history / "voice-captures");
  // With voice-captures removed, listing succeeds with no records instead of failing.
  EXPECT_TRUE(list_capture_records(layout).value().empty());
}

}  // namespace
}  // namespace tov::voice
