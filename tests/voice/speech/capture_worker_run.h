/*
 * Runs run_capture_worker on its own thread against a temporary home that holds an installed
 * model, while the test keeps the runtime's ends of the input, start-report and event channels.
 * Env installs the model and points CaptureServices at it and, unless told otherwise, at the fake
 * transcription API. WorkerRun wires the three channels into a CaptureJob, and an optional
 * callback can act on the handle before the thread starts. A test sends inputs, reads the report,
 * then drains events with rest(), which joins the thread. wav_samples and validated read back the
 * files the worker left.
 */
#pragma once
// A capture worker on its own thread in a temporary home with an installed
// model, with the runtime's ends of its channels kept by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transcribe/transcribe_fake.h"
#include "voice/history/history_catalog_validation.h"
#include "voice/history/runtime_time.h"
#include "voice/speech/capture_worker.h"
#include "voice/voice_test_util.h"

namespace tov::voice {

// Installs a test model built from the given bytes under root and returns the catalogue entry that
// locates it.
CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes);

namespace testing {

using namespace capture_event;

// services.catalogue points at this object's own cat, so a copied Env would still point at the
// original's catalogue.
struct Env {
  testing::TempDir dir;
  std::filesystem::path home = dir.path();
  CompiledCatalogue cat;
  CaptureServices services;

  // Passing fake=false leaves services.api unset, which the real-recogniser tests use together
  // with a real model archive.
  explicit Env(const std::string& model_bytes = "model bytes", bool fake = true) {
    cat = install_test_model(home, model_bytes);
    services.catalogue = &cat;
    if (fake) services.api = &transcribe::fake_transcribe_api();
  }
  // Always a local route on the installed model with "automatic" language. while_speaking chooses
  // the streaming path over one transcription after the stop.
  CapturePlan plan(bool while_speaking, std::vector<std::pair<std::string, std::string>> vocabulary = {}) const {
    CapturePlan p;
    p.home_root = home;
    p.language = "automatic";
    p.settings_language = "automatic";
    p.provider = "local";
    p.model = cat.id;
    p.route = LocalRoute{cat.id};
    p.started_at = utc_timestamp();
    p.while_speaking = while_speaking;
    p.vocabulary = std::move(vocabulary);
    return p;
  }
  std::filesystem::path doc(const std::string& id) const {
    return capture_document_path(history_layout(home).history, id);
  }
  std::filesystem::path wav(const std::string& id) const {
    return capture_asset_path(history_layout(home).history, id);
  }
};

// A worker on its own thread, with the runtime's ends of its channels.
struct WorkerRun {
  // The job gets a copy of this handle. Its state and stop flags are reached through pointers, so
  // stop_capture on run.handle reaches the running worker.
  CaptureHandle handle;
  Sender<CaptureInput> inputs;
  Receiver<CaptureStartReport> report;
  Receiver<CaptureEvent> events;
  std::thread thread;

  // before runs ahead of the thread, so a stop requested there is already set when the worker
  // begins.
  WorkerRun(const Env& env, CapturePlan plan, std::string id, SampleBatch pre_roll = {},
      std::function<void(CaptureHandle&)> before = {}) {
    auto [in_tx, in_rx] = bounded_channel<CaptureInput>(kCaptureInputCapacity);
    auto [rep_tx, rep_rx] = oneshot_channel<CaptureStartReport>();
    auto [ev_tx, ev_rx] = bounded_channel<CaptureEvent>(kCaptureEventCapacity);
    inputs = std::move(in_tx);
    report = std::move(rep_rx);
    events = std::move(ev_rx);
    if (before) before(handle);
    CaptureJob job{std::move(plan), std::move(id), std::move(pre_roll), handle,
                   std::move(in_rx), std::move(rep_tx), std::move(ev_tx), env.services};
    // The job is moved into the thread, which from then on owns the worker's channel ends.
    thread = std::thread(run_capture_worker, std::move(job));
  }
  // Dropping the input sender first lets a worker that is still waiting for input see the channel
  // close and end; joining without it could wait forever. After rest() the thread is no longer
  // joinable, so this join is skipped.
  ~WorkerRun() {
    inputs.reset();
    if (thread.joinable()) thread.join();
  }
  // When the channel closes early, this records the failure and returns an EndedWithoutDocument
  // placeholder instead of an empty value.
  CaptureEvent next() {
    auto e = events.recv();
    EXPECT_TRUE(e.has_value()) << "the worker ended without its last event";
    return e ? std::move(*e) : CaptureEvent{EndedWithoutDocument{}};
  }
  // Every remaining event; returns once the worker has ended (its sender is gone).
  std::vector<CaptureEvent> rest() {
    std::vector<CaptureEvent> out;
    while (auto e = events.recv()) out.push_back(std::move(*e));
    thread.join();
    return out;
  }
  // A value returned by try_send means the input was not accepted, which fails the test at once.
  void send(CaptureInput input) { ASSERT_FALSE(inputs.try_send(std::move(input)).has_value()); }
  // Stops the recording and gives its one event, which must be Transcribed.
  std::optional<Transcribed> stop_transcribed() {
    send(CaptureStop{});
    auto all = rest();
    EXPECT_EQ(all.size(), 1u);
    auto* t = all.empty() ? nullptr : std::get_if<Transcribed>(&all.back());
    EXPECT_NE(t, nullptr);
    return t ? std::optional<Transcribed>(std::move(*t)) : std::nullopt;
  }
  // A worker whose start failed has let go of its inputs.
  void offer(CaptureInput input) { (void)inputs.try_send(std::move(input)); }
};


// The header is rebuilt for the sample count that the file size implies and must equal the first
// 44 bytes. For example, 17700 samples means 35400 data bytes after the header. A header written
// before the final length was known would not match.
inline std::vector<int16_t> wav_samples(const std::filesystem::path& path) {
  std::string bytes = read_bytes(path);
  EXPECT_GE(bytes.size(), kWavHeaderBytes);
  auto header = wav_header((bytes.size() - kWavHeaderBytes) / 2);
  EXPECT_EQ(bytes.substr(0, 44), std::string(header.begin(), header.end())) << "the WAV is sealed";
  std::vector<int16_t> out((bytes.size() - kWavHeaderBytes) / 2);
  std::memcpy(out.data(), bytes.data() + kWavHeaderBytes, out.size() * 2);
  return out;
}

// Returns nullopt both when validation fails and when the document validates but holds no record.
// The true argument tells the validator that the audio file is present.
inline std::optional<CaptureRecord> validated(const Env& env, const std::string& id) {
  auto r = validate_capture_document(id, read_bytes(env.doc(id)), true);
  EXPECT_TRUE(r.has_value()) << read_bytes(env.doc(id));
  return r ? *r : std::nullopt;
}


}  // namespace testing
}  // namespace tov::voice
