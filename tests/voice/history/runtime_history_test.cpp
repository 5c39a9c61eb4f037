// The history requests on real files, with their exact replies.
#include "voice/history/runtime_history.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "voice/history/history_catalog.h"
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

// A single retry-attempt event line, indented four spaces. The listing test appends it under a
// "Retry attempts" heading, so the listing must turn it into one retry summary whose outcome,
// finishedAt, failureKind and deliveryResult are all null.
const char* kStartedLine =
    "    {\"event\":\"started\",\"startedAt\":\"2024-05-02T09:00:00.000Z\",\"route\":\"local\",\"provider\":\"local\","
    "\"model\":\"m\",\"language\":\"en\",\"mode\":\"after-recording\"}";

// Puts the given id in place of every "capture-1" in a golden document, so one fixture text can
// serve as several captures.
std::string with_id(std::string text, std::string_view id) {
  const std::string from = "capture-1";
  // Each new search starts just past the id that was inserted. With id "capture-12", the next
  // search starts ten characters on, so the inserted id is never matched again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + id.size()))
    text.replace(at, from.size(), id);
  return text;
}

// Turns a reply into its error message, or "(value)" on success. One EXPECT_EQ then checks both
// that a request failed and which text it gave.
std::string message_of(const VoiceReply& r) { return r.is_value ? "(value)" : r.message; }

// Adds helpers to the history home fixture: one writes capture documents and WAVs, the other lists
// what is left on disk.
class HistoryRequestTest : public testing::HistoryHomeTest {
 protected:
  // Writes the document with the id filled in. When sealed_wav is set, it also writes 160 samples
  // of value 3 through create, append, then seal, so the capture has audio on disk.
  void put(std::string_view id, const std::string& text, bool sealed_wav) {
    write_bytes(doc(id), with_id(text, id));
    if (sealed_wav) {
      std::optional<CaptureWav> slot = *create_capture_wav(wav(id));
      std::vector<int16_t> samples(160, 3);
      ASSERT_TRUE(append_capture_samples(slot, samples));
      ASSERT_TRUE(seal_capture_wav(slot));
    }
  }
  // Merges the file names from voice-captures and assets into one sorted list. Tests can then
  // assert that a document and its WAV were removed or kept together, whichever folder holds each.
  std::vector<std::string> captures_folder() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(history / "voice-captures")) names.push_back(e.path().filename());
    for (auto& e : fs::directory_iterator(history / "assets")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// capture-2 is written second but its start is moved an hour later, so it sorts first. Its
// durationMs stays 1500, so the reported duration is not finishedAt minus the new startedAt.
// capture-1 has no retries, so it gets an empty array. capture-3 is still live and capture-4 is
// not a capture, and neither appears.
TEST_F(HistoryRequestTest, ListAnswersItemsNewestFirstWithRetrySummaries) {
  put("capture-1", golden("saved-transcription.md"), true);
  std::string later = golden("inserted.md") + "## Retry attempts\n\n### retry-a\n\n" + kStartedLine + "\n\n";
  // 24 is the length of "2024-05-01T10:00:00.000Z", so only that one timestamp is rewritten.
  later.replace(later.find("2024-05-01T10:00:00.000Z"), 24, "2024-05-01T11:00:00.000Z");
  put("capture-2", later, false);
  put("capture-3", golden("created.md"), true);  // live: not listed
  write_bytes(doc("capture-4"), "not a capture");     // invalid: left out, left alone

  auto reply = list_history(home);
  ASSERT_TRUE(reply.is_value) << reply.message;
  ASSERT_EQ(reply.value.size(), 2u);
  EXPECT_EQ(*json_dump(reply.value[0]),
            "{\"audioAvailable\":false,\"durationMs\":1500,\"failureKind\":null,\"finalText\":\"Hello.\","
            "\"finishedAt\":\"2024-05-01T10:00:01.500Z\",\"id\":\"capture-2\",\"language\":\"en\",\"mode\":"
            "\"after-recording\",\"model\":\"m\",\"outcome\":\"inserted\",\"provider\":\"local\",\"rawText\":\"hello\","
            "\"retryAttempts\":[{\"attemptRef\":\"retry-a\",\"deliveryResult\":null,\"failureKind\":null,"
            "\"finishedAt\":null,\"language\":\"en\",\"mode\":\"after-recording\",\"model\":\"m\",\"outcome\":null,"
            "\"provider\":\"local\",\"route\":\"local\",\"startedAt\":\"2024-05-02T09:00:00.000Z\"}],"
            "\"startedAt\":\"2024-05-01T11:00:00.000Z\"}");
  EXPECT_EQ(reply.value[1]["id"], "capture-1");
  EXPECT_EQ(reply.value[1]["failureKind"], "transcription");
  EXPECT_EQ(reply.value[1]["audioAvailable"], true);
  EXPECT_EQ(reply.value[1]["retryAttempts"], Json::array());
  // The listing leaves an invalid document byte for byte as it was.
  EXPECT_EQ(read_bytes(doc("capture-4")), "not a capture");

  // When the captures folder is replaced by a symlink, the whole listing fails with the generic
  // read message and does not follow the link.
  fs::remove_all(history / "voice-captures");
  fs::create_symlink(dir.path(), history / "voice-captures");
  EXPECT_EQ(message_of(list_history(home)), "Voice history could not be read.");
}

// Every malformed id must be refused with the same message by delete, copy and audio-URL issuing.
// The cases are: empty, "..", path separators, an extension, a space, an absolute path, a trailing
// newline and 129 characters.
TEST_F(HistoryRequestTest, BadIdsAreRefusedBeforeAnyFileIsTouched) {
  put("capture-1", golden("saved-transcription.md"), true);
  testing::FaultHistoryFs counting(real_history_fs());
  ScopedHistoryFs scope(counting);
  int emitted = 0;
  // Counts how often the deletion event is sent; returning true reports that sending it worked.
  auto emit = [&] { return ++emitted, true; };
  for (std::string id : std::vector<std::string>{"", "..", "../capture-1", "voice-captures/capture-1", "capture-1.md", "capture 1", "/etc",
                         "capture-1\n", std::string(129, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message_of(delete_capture(home, id, emit)), "That recording is unavailable.");
    EXPECT_EQ(message_of(copy_capture_text([](const std::string&) { return true; }, home, id, "raw")),
              "That recording is unavailable.");
    EXPECT_EQ(message_of(issue_audio_url(home, id)), "That recording is unavailable.");
  }
  // The seam saw no calls at all, so each refusal came from checking the string alone.
  EXPECT_EQ(counting.calls(), 0u);
  EXPECT_EQ(emitted, 0);
  EXPECT_FALSE(parse_history_id("../x"));
  EXPECT_EQ(parse_history_id("retry-capture-1-2-3"), "retry-capture-1-2-3");
  // contains_unsafe_id_byte looks only at bytes, not at length. An empty string and 306 letters,
  // digits, hyphens and underscores pass. A dot or a slash anywhere is flagged.
  EXPECT_FALSE(contains_unsafe_id_byte(""));
  EXPECT_FALSE(contains_unsafe_id_byte(std::string(300, 'a') + "-_09AZ"));
  EXPECT_TRUE(contains_unsafe_id_byte(std::string(200, 'a') + "."));
  EXPECT_TRUE(contains_unsafe_id_byte("a/b"));
}

// capture-1 has raw and final text. capture-2 is cut before "## Final transcript", so it has raw
// text only. Each row holds an id, a kind, whether the writer accepts, and the expected message,
// or nullptr for a null success value.
TEST_F(HistoryRequestTest, CopyTable) {
  put("capture-1", golden("saved-transcription.md"), false);
  const std::string saved = golden("saved-transcription.md");
  put("capture-2", saved.substr(0, saved.find("## Final transcript")), false);  // raw text only
  std::vector<std::string> written;
  bool accept = true;
  auto writer = [&](const std::string& text) {
    written.push_back(text);
    return accept;
  };
  struct Case {
    const char* id;
    const char* kind;
    bool accept;
    const char* reply;  // nullptr: null
  } cases[] = {
      {"capture-1", "raw", true, nullptr},
      {"capture-1", "final", true, nullptr},
      {"capture-2", "final", true, "That recording has no final text."},
      {"capture-1", "Final", true, "Choose which Voice text to copy."},
      {"capture-1", "raw", false, "Text could not be copied."},
      {"capture-9", "raw", true, "That recording is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.kind);
    // The writer lambda captures accept by reference, so this sets what it returns for this call
    // alone.
    accept = c.accept;
    auto reply = copy_capture_text(writer, home, c.id, c.kind);
    if (c.reply) EXPECT_EQ(message_of(reply), c.reply);
    else EXPECT_TRUE(reply.is_value && reply.value.is_null());
  }
  // Only three texts reach the writer: the two successes and the raw text whose write was refused.
  // A missing final text, the kind "Final" (the kind is case-sensitive) and an unknown id all fail
  // before any write.
  EXPECT_EQ(written, (std::vector<std::string>{"hello", "Hello.", "hello"}));
}

// Deleting capture-1 removes its document and WAV, leaves capture-2's two files, fires the event
// exactly once, and drops the listing to one item.
TEST_F(HistoryRequestTest, DeleteStagesBothFilesAndEmitsOnce) {
  put("capture-1", golden("saved-transcription.md"), true);
  put("capture-2", golden("saved-transcription.md"), true);
  int emitted = 0;
  auto reply = delete_capture(home, "capture-1", [&] { return ++emitted, true; });
  EXPECT_TRUE(reply.is_value && reply.value.is_null()) << reply.message;
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(captures_folder(), (std::vector<std::string>{"capture-2.md", "capture-2.wav"}));
  auto listed = list_history(home);
  ASSERT_EQ(listed.value.size(), 1u);

  // Files gone, event not emitted.
  EXPECT_EQ(message_of(delete_capture(home, "capture-2", [] { return false; })),
            "Voice history could not update the app.");
  // The files are removed before the event is sent. When sending fails, the request reports that
  // the app could not be updated, yet the folder is already empty.
  EXPECT_TRUE(captures_folder().empty());
  // Deleting a capture that is already gone reports a deletion failure, not success.
  EXPECT_EQ(message_of(delete_capture(home, "capture-2", [] { return true; })),
            "That recording could not be deleted.");
}

// A live capture is refused and both of its files stay. A failed capture is then deleted with
// success, and afterwards only capture-1's two files remain.
TEST_F(HistoryRequestTest, DeleteRefusesALiveCaptureAndKeepsAFailedOnesWavOut) {
  put("capture-1", golden("created.md"), true);
  EXPECT_EQ(message_of(delete_capture(home, "capture-1", [] { return true; })),
            "That recording could not be deleted.");
  EXPECT_EQ(captures_folder(), (std::vector<std::string>{"capture-1.md", "capture-1.wav"}));

  std::string failed = golden("sealed.md");
  failed = failed.substr(0, failed.find("## Raw transcript"));
  // 18 is the length of "outcome: recording", so that line becomes two lines: the failed outcome
  // and failureKind repair.
  failed.replace(failed.find("outcome: recording"), 18, "outcome: failed\nfailureKind: repair");
  put("capture-2", failed, true);
  auto reply = delete_capture(home, "capture-2", [] { return true; });
  EXPECT_TRUE(reply.is_value) << reply.message;
  EXPECT_EQ(captures_folder(), (std::vector<std::string>{"capture-1.md", "capture-1.wav"}));
}

// One rename through the seam fails with EIO. The delete reports failure, and exactly one fault
// fires. Both files are back under their names, and the WAV is unchanged byte for byte.
TEST_F(HistoryRequestTest, DocumentRenameFailureMovesTheWavBack) {
  put("capture-1", golden("saved-transcription.md"), true);
  const std::string wav_bytes = read_bytes(wav("capture-1"));
  testing::FaultHistoryFs faults(real_history_fs());
  faults.fail(testing::FsCall::Rename, 1, EIO);
  {
    // The seam covers only this block, so the checks after it read through the real file system.
    ScopedHistoryFs scope(faults);
    EXPECT_EQ(message_of(delete_capture(home, "capture-1", [] { return true; })),
              "That recording could not be deleted.");
  }
  EXPECT_EQ(faults.fired, 1);
  EXPECT_EQ(captures_folder(), (std::vector<std::string>{"capture-1.md", "capture-1.wav"}));
  EXPECT_EQ(read_bytes(wav("capture-1")), wav_bytes);
}

// Each of twenty rounds races a delete against a thread that keeps rewriting the document. Every
// delete must still succeed, and neither file may remain.
TEST_F(HistoryRequestTest, DeleteRacingAReplaceLeavesNoHalfState) {
  for (int round = 0; round < 20; ++round) {
    put("capture-1", golden("saved-transcription.md"), !fs::exists(wav("capture-1")));
    std::atomic<bool> go{false};
    std::thread writer([&] {
      while (!go.load()) std::this_thread::yield();
      std::string text = with_id(golden("saved-transcription.md"), "capture-1");
      for (int i = 0; i < 50; ++i) {
        std::string next = text + "\n";
        // Each accepted replace becomes the expected old text for the next one. The thread stops
        // at the first refusal.
        if (!replace_history_document(doc("capture-1"), text, next)) break;
        text = next;
      }
    });
    go = true;
    auto reply = delete_capture(home, "capture-1", [] { return true; });
    writer.join();
    EXPECT_TRUE(reply.is_value) << reply.message;
    EXPECT_TRUE(captures_folder().empty()) << round;
  }
}

// capture-1 finished and has a sealed WAV. capture-2 failed but also has one. The token table
// reads time from now, so the test can move the clock.
TEST_F(HistoryRequestTest, AudioUrlsAreFreshTokensThatExpire) {
  put("capture-1", golden("saved-transcription.md"), true);
  std::string failed = golden("sealed.md");
  failed = failed.substr(0, failed.find("## Raw transcript"));
  failed.replace(failed.find("outcome: recording"), 18, "outcome: failed\nfailureKind: repair");
  put("capture-2", failed, true);

  uint64_t now = 1000;
  AudioTokenTable table([&] { return now; });
  auto first = issue_audio_url(home, "capture-1", table);
  auto second = issue_audio_url(home, "capture-1", table);
  ASSERT_TRUE(first.is_value && first.value.is_string()) << first.message;
  const std::string url = first.value.get<std::string>();
  const std::string prefix = "tovalmere-voice://localhost/";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  const std::string token = url.substr(prefix.size());
  EXPECT_TRUE(is_audio_token(token));
  // Two requests for the same capture give different URLs, so each request makes a fresh token.
  EXPECT_NE(second.value, first.value);
  EXPECT_EQ(table.lookup(token), wav("capture-1"));

  // With now at 1000 at issue, the token still resolves at 999 + kAudioTokenLifetimeMs. It is gone
  // one millisecond later.
  now += kAudioTokenLifetimeMs - 1;
  EXPECT_TRUE(table.lookup(token));
  now += 1;
  EXPECT_FALSE(table.lookup(token)) << "expired";

  EXPECT_TRUE(issue_audio_url(home, "capture-2", table).value.is_null());  // failed: no audio even with a WAV
  // Passing a path to a missing file, or to /dev/null, which yields no bytes, makes issuing fail
  // with the no-playable-audio message instead of giving a URL.
  EXPECT_EQ(message_of(issue_audio_url(home, "capture-1", table, dir.path() / "no-random")),
            "That recording has no playable audio.");
  EXPECT_EQ(message_of(issue_audio_url(home, "capture-1", table, "/dev/null")),
            "That recording has no playable audio.");
  EXPECT_EQ(message_of(issue_audio_url(home, "capture-9", table)), "That recording is unavailable.");
}

TEST_F(HistoryRequestTest, OpenHistoryPage) {
  const fs::path ready = dir.path() / "server-port-orbel";
  std::vector<std::string> targets;
  PageNavigation answer = PageNavigation::Navigated;
  auto navigate = [&](const std::string& url) {
    targets.push_back(url);
    return answer;
  };
  EXPECT_EQ(message_of(open_history_page(ready, navigate)), "Voice history is unavailable.");
  write_bytes(ready, "4712\n");
  EXPECT_TRUE(open_history_page(ready, navigate).value.is_null());
  answer = PageNavigation::NoMainWindow;
  EXPECT_EQ(message_of(open_history_page(ready, navigate)), "Voice history is unavailable.");
  answer = PageNavigation::Failed;
  EXPECT_EQ(message_of(open_history_page(ready, navigate)), "Voice history could not be opened.");
  EXPECT_EQ(targets, std::vector<std::string>(3, "http://127.0.0.1:4712/voice"));
}

// A listing that meets a document in the middle of a replace reads it again.
TEST(HistoryListingTest, DocumentSwappedWhileOpeningIsReadAgain) {
  testing::MemHistoryFs mem;
  const fs::path home = "/home/u";
  const HistoryLayout layout = history_layout(home);
  mem.make_dirs(layout.history / "voice-captures");
  mem.make_dirs(layout.history / "assets");
  const std::string text = with_id(golden("saved-transcription.md"), "capture-1");
  const fs::path doc = capture_document_path(layout.history, "capture-1");
  mem.put_file(doc, text);
  testing::FaultHistoryFs faults(mem);
  int swaps = 0;
  // Just before the document is opened, the hook renames an identical copy over it, at most twice.
  // The cap lets a later open succeed, and the swap count confirms both swaps happened.
  faults.before = [&](testing::FsCall call, const fs::path& p) {
    if (call != testing::FsCall::Open || p != doc || swaps >= 2) return;
    ++swaps;
    const fs::path temp = layout.history / "voice-captures" / ".swap";
    mem.put_file(temp, text);
    (void)mem.rename(temp, doc);
  };
  ScopedHistoryFs scope(faults);
  auto records = list_capture_records(layout);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(swaps, 2);
}

}  // namespace
}  // namespace tov::voice
