// Start-up with captures an earlier run left unfinished: recovered before the
// first request is answered, and a history that cannot be opened leaves no
// runtime behind.
#include <gtest/gtest.h>

#include "voice/history/history_io.h"
#include "voice/runtime/runtime_fixture.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using voice::testing::golden;
using voice::testing::write_bytes;

// Fixture for starts that run history recovery; its helpers put capture files into the fixture's
// history before start is called.
class RuntimeRecoveryTest : public test::RuntimeFixture {
 protected:
  // Recovery at start is recover_history_at_start and history requests go to history_requests(),
  // so a list shows what recovery left on disk.
  VoiceRuntimeOptions recovering() {
    auto o = options();
    o.recover_history = recover_history_at_start;
    o.history = history_requests();
    return o;
  }
  // ensure_history_layout runs first so the folders both write paths need exist; a nullopt wav
  // leaves the capture with a document but no asset.
  void put(const std::string& id, const std::string& doc, std::optional<std::string> wav) {
    ASSERT_TRUE(ensure_history_layout(history()));
    write_bytes(capture_document_path(history(), id), doc);
    if (wav) write_bytes(capture_asset_path(history(), id), *wav);
  }
  // Header made by wav_header(header_samples), then payload bytes of '\x01'; wav(0, 3200) pairs a
  // zero-sample header with 3200 bytes of audio.
  static std::string wav(uint64_t header_samples, size_t payload) {
    auto h = wav_header(header_samples);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(payload, '\x01');
  }
};

TEST_F(RuntimeRecoveryTest, InterruptedCapturesAreFinishedBeforeTheFirstRequest) {
  // All three captures are on disk before start, so the one recovery pass at start sees every one
  // of them.
  put("capture-1", golden("recovery/open-retry.md"), wav(1600, 3200));
  put("capture-2", golden("recovery/torn-commit.md"), wav(0, 3200));
  put("capture-3", golden("recovery/duplicate-section.md"), wav(0, 3200));
  start(recovering());

  // The very first request already sees every capture finished.
  Json list = ask_value("tovalmere.voice.history.list");
  // Keyed by id so the checks below do not depend on list order; a repeated id would keep only its
  // last item.
  std::map<std::string, Json> by_id;
  for (const auto& item : list) by_id[item["id"]] = item;
  ASSERT_TRUE(by_id.count("capture-1")) << list.dump();
  ASSERT_EQ(by_id["capture-1"]["retryAttempts"].size(), 1u);
  EXPECT_EQ(by_id["capture-1"]["retryAttempts"][0]["outcome"], "interrupted");
  EXPECT_EQ(by_id["capture-1"]["retryAttempts"][0]["deliveryResult"], "not-attempted");
  ASSERT_TRUE(by_id.count("capture-2")) << list.dump();
  EXPECT_EQ(by_id["capture-2"]["outcome"], "saved");
  EXPECT_EQ(by_id["capture-2"]["failureKind"], "transcription");
  // capture-3 is absent from the list but is reported through recovery_noted_ids below.
  EXPECT_EQ(by_id.count("capture-3"), 0u) << "a capture recovery could not finish is not listed";

  // take_voice_runtime empties the slot so the runtime can be inspected; put_voice_runtime
  // installs it again afterwards.
  auto rt = take_voice_runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->recovery_noted_ids, std::vector<std::string>{"capture-3"});
  put_voice_runtime(std::move(rt));
}

TEST_F(RuntimeRecoveryTest, AHistoryThatCannotBeOpenedLeavesVoiceUnavailable) {
  ASSERT_TRUE(ensure_history_layout(history()));
  voice::testing::TempDir elsewhere;
  // The assets folder becomes a symlink to a directory outside the history, which gets past
  // opening but makes recovery refuse to start.
  std::filesystem::remove_all(history() / "assets");
  std::filesystem::create_directory_symlink(elsewhere.path(), history() / "assets");
  // Called directly instead of start() so the failed result and its message can be checked.
  auto r = start_voice_runtime(app, home.path(), ready_file(), recovering());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Voice history recovery could not start.");
  // A failed start installs nothing, so history and settings requests alike answer unavailable.
  EXPECT_EQ(ask("tovalmere.voice.history.list"), "Voice is unavailable.");
  EXPECT_EQ(ask("tovalmere.voice.settings.read"), "Voice is unavailable.");

  tov::test::write_text(home / "plain-file", "");
  // A home that is a plain file fails earlier, at opening, with a different message.
  r = start_voice_runtime(app, home / "plain-file", ready_file(), recovering());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Voice history could not be opened.");
  EXPECT_EQ(ask("tovalmere.voice.history.list"), "Voice is unavailable.");
}

TEST_F(RuntimeRecoveryTest, HistoryRequestsReachTheirHandlers) {
  put("capture-1", golden("inserted.md"), wav(1600, 3200));
  start(recovering());
  // Port 4712 from the ready file becomes the origin of the URL the window navigates to.
  write_ready(4712);
  // Opening the history page navigates the main window.
  EXPECT_EQ(ask("tovalmere.voice.history.open"), "Voice history is unavailable.") << "no main window yet";
  // history.open needs a window labelled "main"; until one is built it answers with its own
  // message.
  ASSERT_TRUE(app.build_window(WindowSpec{.label = "main"}));
  EXPECT_EQ(ask("tovalmere.voice.history.open"), "null");
  EXPECT_EQ(app.windows["main"]->navigations, std::vector<std::string>{"http://127.0.0.1:4712/voice"});
  // The window's navigate now fails; the answer is the runtime's fixed message, not the "refused"
  // text.
  app.windows["main"]->failing["navigate"] = "refused";
  EXPECT_EQ(ask("tovalmere.voice.history.open"), "Voice history could not be opened.");

  // The answer is JSON, so it starts with a quote; rfind at position 0 checks it begins with the
  // tovalmere-voice scheme.
  EXPECT_EQ(ask("tovalmere.voice.history.audio-url", Json{{"captureId", "capture-1"}}).rfind("\"tovalmere-voice://localhost/", 0), 0u);
  EXPECT_EQ(ask("tovalmere.voice.history.delete", Json{{"captureId", "capture-1"}}), "null");
  // Deleting emits exactly one history-changed event, and the list is then empty.
  EXPECT_EQ(events_of("history-changed").size(), 1u);
  EXPECT_EQ(ask("tovalmere.voice.history.list"), "[]");
}

}  // namespace
}  // namespace tov::voice
