// Start-up recovery in the real program: a while-speaking recording is made
// by the real capture worker in a child process that is killed with SIGKILL
// mid-recording; the program started on what it left answers the very first
// history request of a page with that capture already finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/desktop_harness.h"
#include "support/test_env.h"
#include "transcribe/transcribe_fake.h"
#include "voice/history/history_io.h"
#include "voice/history/runtime_time.h"
#include "voice/speech/capture_worker.h"

namespace tov {
namespace voice {
CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildHome = "TOVALMERE_TEST_KILLED_RECORDING_HOME";
constexpr size_t kBatches = 3;
constexpr size_t kBatchSamples = 1600;

std::string this_binary() { return fs::read_symlink("/proc/self/exe").string(); }

// Run as a child of the test below: records over the given home with the real
// capture worker until it is killed. Once two streamed commits and every
// batch are in the files, it names the capture in "<home>/recording".
TEST(KilledRecordingChild, RecordsUntilKilled) {
  const char* home_text = std::getenv(kChildHome);
  if (!home_text) GTEST_SKIP() << "run by VoiceRecoveryE2E only";
  const fs::path home(home_text);
  auto catalogue = voice::install_test_model(home, "model bytes");
  transcribe::reset_fake_transcribe({.feeds = {{.committed = "hello "}, {.committed = "hello world"}}});

  voice::CapturePlan plan;
  plan.home_root = home;
  plan.language = plan.settings_language = "automatic";
  plan.provider = "local";
  plan.model = catalogue.id;
  plan.route = voice::LocalRoute{catalogue.id};
  plan.started_at = voice::utc_timestamp();
  plan.while_speaking = true;
  voice::CaptureServices services;
  services.api = &transcribe::fake_transcribe_api();
  services.catalogue = &catalogue;

  const std::string id = voice::new_capture_id();
  auto [in_tx, in_rx] = bounded_channel<voice::CaptureInput>(voice::kCaptureInputCapacity);
  auto [rep_tx, rep_rx] = oneshot_channel<voice::CaptureStartReport>();
  auto [ev_tx, ev_rx] = bounded_channel<voice::CaptureEvent>(voice::kCaptureEventCapacity);
  voice::CaptureJob job{std::move(plan), id,           {},       voice::CaptureHandle{}, std::move(in_rx),
                        std::move(rep_tx), std::move(ev_tx), services};
  std::thread worker(voice::run_capture_worker, std::move(job));
  worker.detach();  // it never ends: the kill does
  auto report = rep_rx.recv();
  ASSERT_TRUE(report && *report == voice::CaptureStartReport::Started);

  for (size_t i = 0; i < kBatches; ++i)
    ASSERT_FALSE(in_tx.try_send(voice::SampleBatch(kBatchSamples, static_cast<int16_t>(1000 + i))).has_value());
  const auto layout = voice::history_layout(home);
  const auto document = voice::capture_document_path(layout.history, id);
  const auto wav = voice::capture_asset_path(layout.history, id);
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::error_code ec;
        auto size = fs::file_size(wav, ec);
        return !ec && size >= voice::kWavHeaderBytes + kBatches * kBatchSamples * 2 &&
               test::read_text(document).find("\"text\":\"world\"") != std::string::npos;
      },
      30s))
      << test::read_text(document);
  // Written whole under another name first: the parent kills this process as
  // soon as the name appears, and must never read it half written.
  test::write_text(home / "recording.next", id);
  fs::rename(home / "recording.next", home / "recording");
  for (;;) pause();
}

// What the killed child left of its capture.
struct Killed {
  std::string id;
  std::string document, wav;
};

std::optional<Killed> record_and_kill() {
  test::TempDir home;
  test::RunOptions o;
  o.env[kChildHome] = home.path().string();
  test::Spawned child({this_binary(), "--gtest_filter=KilledRecordingChild.RecordsUntilKilled"}, o);
  bool recording = test::wait_until(
      [&] { return fs::exists(home / "recording") || !test::process_exists(child.pid()); }, 60s);
  auto result = child.stop(SIGKILL);
  if (!recording || !fs::exists(home / "recording")) {
    ADD_FAILURE() << "the child never recorded: " << result.out << result.err;
    return std::nullopt;
  }
  EXPECT_EQ(result.signal, SIGKILL) << result.out << result.err;
  Killed k;
  k.id = test::read_text(home / "recording");
  if (k.id.empty()) {
    ADD_FAILURE() << "the child named no capture";
    return std::nullopt;
  }
  auto layout = voice::history_layout(home.path());
  k.document = test::read_text(voice::capture_document_path(layout.history, k.id));
  k.wav = test::read_text(voice::capture_asset_path(layout.history, k.id));
  return k;
}

TEST(VoiceRecoveryE2E, ARecordingKilledMidwayIsFinishedBeforeTheFirstRequest) {
  auto killed = record_and_kill();
  ASSERT_TRUE(killed);
  // What the kill left: a live document with its streamed commits, and a
  // WAV whose header still counts no samples.
  EXPECT_NE(killed->document.find("\noutcome: recording\n"), std::string::npos) << killed->document;
  ASSERT_GE(killed->wav.size(), voice::kWavHeaderBytes + kBatches * kBatchSamples * 2);
  EXPECT_EQ(killed->wav.substr(40, 4), std::string(4, '\0')) << "the data length was never sealed";

  test::DesktopRunOptions o;
  o.home_page = "/e2e/voice-cases.html";
  o.trace = false;
  o.prepare_home = [&](const fs::path& home) {
    auto layout = voice::history_layout(home);
    fs::create_directories(layout.history / "voice-captures");
    fs::create_directories(layout.history / "assets");
    test::write_text(voice::capture_document_path(layout.history, killed->id), killed->document);
    test::write_text(voice::capture_asset_path(layout.history, killed->id), killed->wav);
  };
  test::DesktopRun run(o);
  REQUIRE_RUN(run);
  ASSERT_TRUE(run.wait_report("voice-cases-ready", 90s)) << "the page never came up";
  run.write_report("voice-cases-ask-1", Json{{"name", "tovalmere.voice.history.list"}, {"payload", Json::object()}});
  auto answer = run.wait_report("voice-cases-answer-1", 60s);
  ASSERT_TRUE(answer) << "the page never answered";
  ASSERT_TRUE(answer->value("ok", false)) << answer->dump();
  const Json& list = (*answer)["value"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const Json& capture = list[0];
  EXPECT_EQ(capture["id"], killed->id);
  EXPECT_EQ(capture["outcome"], "saved");
  EXPECT_EQ(capture["failureKind"], "transcription");
  EXPECT_EQ(capture["rawText"], "hello world") << "the streamed commits are the text";
  EXPECT_TRUE(capture["finalText"].is_null());
  EXPECT_EQ(capture["durationMs"], kBatches * kBatchSamples / 16);
  EXPECT_EQ(capture["audioAvailable"], true);

  // On disk: the document finished, the WAV sealed with every sample.
  auto layout = voice::history_layout(run.home());
  std::string document = test::read_text(voice::capture_document_path(layout.history, killed->id));
  EXPECT_NE(document.find("\noutcome: saved\n"), std::string::npos) << document;
  std::string wav = test::read_text(voice::capture_asset_path(layout.history, killed->id));
  auto header = voice::wav_header(kBatches * kBatchSamples);
  EXPECT_EQ(wav.substr(0, voice::kWavHeaderBytes), std::string(header.begin(), header.end()));
}

}  // namespace
}  // namespace tov
