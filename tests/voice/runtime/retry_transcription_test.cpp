// Retries through the runtime's requests and pump on real capture documents:
// the fake speech library for the local route, a loopback server for the
// remote one.
#include "voice/runtime/retry_transcription.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "transcribe/transcribe_fake.h"
#include "voice/history/history_fs_fakes.h"
#include "voice/history/history_io.h"
#include "voice/history/history_retry_validation.h"
#include "voice/history/runtime_history.h"
#include "voice/history/runtime_time.h"
#include "voice/pages/settings_store.h"
#include "voice/pages/vocabulary_store.h"
#include "voice/runtime/runtime_fixture.h"
#include "voice/speech/payload_port.h"
#include "voice/voice_test_util.h"

namespace tov::voice {

// Defined in speech_profile_test.cpp: installs a small model for a catalogue of its own.
CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes);

namespace {

using transcribe::reset_fake_transcribe;

// Answers one transcription request with `reply`, from a free loopback port.
class OneReplyServer {
 public:
  // If no payload port can be listened on, no thread starts and the test using this server skips
  // on port 0.
  explicit OneReplyServer(std::string reply) {
    fd_ = testing::listen_on_payload_port(4, port_);
    if (fd_ < 0) return;
    // The thread serves exactly one accepted connection and then ends.
    thread_ = std::thread([this, reply] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[65536];
      for (;;) {  // the head, then the body it announces
        // The request is read until the blank line that ends the head, then until the body that
        // Content-Length announces has fully arrived.
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
          // 16 is the length of "Content-Length: ", so the number right after that header name is
          // parsed.
          size_t len = std::stoul(got.substr(got.find("Content-Length: ") + 16));
          if (got.size() >= head + 4 + len) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A closed connection or a read error ends the loop, and the reply is sent anyway.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Builds a 200 reply whose Content-Length equals the size of the JSON body carrying the
// transcript.
std::string transcript_reply(const std::string& text) {
  std::string body = Json{{"transcript", text}}.dump();
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Defaults describe a local, automatic-language retry with clipboard copy off; set_settings
// applies every field.
struct SettingsEdit {
  std::string provider = "local";
  std::string language = "automatic";
  bool copy = false;
};

class RetryTest : public test::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // Each test installs its own small model under the fixture's home, and the engine reads that
    // catalogue.
    catalogue = install_test_model(home.path(), "model bytes");
    engine.api = &transcribe::fake_transcribe_api();
    engine.catalogue = &catalogue;
    // Each phase of a remote call is bounded at 2000 ms, so a server that does not reply ends the
    // attempt within the limits.
    engine.remote_limits.connect_ms = 2000;
    engine.remote_limits.upload_ms = 2000;
    engine.remote_limits.reply_ms = 2000;
  }
  void start_retrying(bool with_live = false) {
    auto o = options(with_live);
    // Retries need both the engine and the history requests wired into the runtime options.
    o.retry = retry_work(engine);
    o.history = history_requests();
    start(std::move(o));
    // The ready file gets 4712; the remote test writes it again with its own server's port.
    write_ready(4712);
    put_capture("capture-1");
  }
  void put_capture(const std::string& id) {
    std::string doc = voice::testing::golden("inserted.md");
    // Each occurrence is replaced in place (9 is the length of "capture-1"), and the search
    // resumes after the inserted id so that id is not matched again.
    for (size_t at = 0; (at = doc.find("capture-1", at)) != std::string::npos; at += id.size()) doc.replace(at, 9, id);
    voice::testing::write_bytes(capture_document_path(history(), id), doc);
    put_wav(id);
  }
  void put_wav(const std::string& id) {
    // The WAV is a header followed by 3200 data bytes, twice the 1600 passed to the header.
    auto h = wav_header(1600);
    voice::testing::write_bytes(capture_asset_path(history(), id),
                                std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(3200, '\x01'));
  }
  void set_settings(const SettingsEdit& e) {
    auto page = history() / "settings.md";
    // The settings page is read with local defaults, and the revision read here must match when
    // saving.
    auto current = read_voice_settings(page, default_voice_settings("local", pinned_model_id()));
    ASSERT_TRUE(current);
    VoiceSettings next = current->settings;
    next.provider = e.provider;
    // The local route must name the installed catalogue; any other provider gets a fixed model id.
    next.model = e.provider == "local" ? catalogue.id : "cloud-model-1";
    next.language = e.language;
    next.copy_final_text_to_clipboard = e.copy;
    ASSERT_TRUE(save_voice_settings(page, next, current->revision));
  }
  // A local retry of capture-1 that will hear "hello there".
  void start_one_retry() {
    start_retrying();
    set_settings({});
    reset_fake_transcribe({.run_text = "hello there"});
    // "null" means the start was accepted; the transcription itself runs later.
    ASSERT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}), "null");
  }
  bool retry_pending() {
    // The runtime is taken out to inspect it and must be put back, or later requests and pumps
    // would find no runtime.
    auto rt = take_voice_runtime();
    bool pending = rt && rt->pending_retry;
    put_voice_runtime(std::move(rt));
    return pending;
  }
  // Pump passes until the retry has been collected.
  void collect() {
    // Each pass pumps the runtime once, until the pending retry has been collected or waiting
    // gives up.
    ASSERT_TRUE(tov::test::wait_until([&] {
      pump_voice_runtime();
      return !retry_pending();
    }));
  }
  // Returns the capture's retryAttempts from the history list, or an empty array when the id is
  // not listed.
  Json attempts(const std::string& id = "capture-1") {
    Json list = ask_value("tovalmere.voice.history.list");
    for (const auto& item : list)
      if (item["id"] == id) return item["retryAttempts"];
    return Json::array();
  }
  Json detail(const std::string& ref, const std::string& id = "capture-1") {
    return ask_value("tovalmere.voice.history.retry-detail", Json{{"captureId", id}, {"attemptRef", ref}});
  }

  CompiledCatalogue catalogue;
  retry::RetryEngine engine;
};

TEST_F(RetryTest, LocalRetryResultsByCase) {
  // Each row sets the engine's script, the settings, whether a live part exists and whether its
  // pasteboard accepts text, together with the expected outcome, failure kind, delivery result and
  // whether texts are stored.
  struct Case {
    const char* name;
    transcribe::FakeScript script;
    SettingsEdit settings;
    bool live = false;
    bool pasteboard_ok = true;
    const char* outcome;
    std::optional<std::string> failure_kind;
    const char* delivery;
    bool texts;
  };
  // For example, "copy on, copied" has a live part whose pasteboard works, so the outcome and
  // delivery are "copied" and failureKind stays "insertion".
  const Case cases[] = {
      {"copy off", {.run_text = "hello there"}, {}, false, true, "saved", "insertion", "saved", true},
      {"copy on, no live part", {.run_text = "hello there"}, {.copy = true}, false, true, "saved", "clipboard", "saved", true},
      {"copy on, copied", {.run_text = "hello there"}, {.copy = true}, true, true, "copied", "insertion", "copied", true},
      {"copy on, pasteboard refused", {.run_text = "hello there"}, {.copy = true}, true, false, "saved", "clipboard", "saved", true},
      {"engine failure", {.run_status = 5}, {}, false, true, "saved", "transcription", "not-attempted", false},
      {"blank transcript", {.run_text = "  \n "}, {}, false, true, "saved", "transcription", "not-attempted", false},
      {"named language", {.run_text = "hello there"}, {.language = "en"}, false, true, "saved", "transcription", "not-attempted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a stopped runtime with no recorded events and no live part.
    stop_voice_for_exit();
    app.emitted.clear();
    live = nullptr;
    start_retrying(c.live);
    set_settings(c.settings);
    if (c.live) {
      // live was reset to null above and is used right after, so this state request is the step
      // that makes it available.
      ASSERT_EQ(ask("tovalmere.voice.state"), "null");
      live->pasteboard_ok = c.pasteboard_ok;
    }
    reset_fake_transcribe(c.script);
    ASSERT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}), "null");
    Json open = attempts();
    ASSERT_EQ(open.size(), 1u);
    // The attempt is written as open when the start is accepted, before any result exists.
    EXPECT_TRUE(open[0]["outcome"].is_null()) << "the attempt is open before the reply";
    EXPECT_TRUE(events_of("history-changed").empty()) << "the start emits nothing";
    collect();

    // Collecting the result emits exactly one history change.
    EXPECT_EQ(events_of("history-changed").size(), 1u);
    Json d = detail(open[0]["attemptRef"]);
    EXPECT_EQ(d["outcome"], c.outcome);
    EXPECT_EQ(d["failureKind"], c.failure_kind ? Json(*c.failure_kind) : Json(nullptr));
    EXPECT_EQ(d["deliveryResult"], c.delivery);
    EXPECT_EQ(d["route"], "local");
    EXPECT_EQ(d["mode"], "after-recording");
    EXPECT_EQ(d["rawText"], c.texts ? Json("hello there") : Json(nullptr));
    EXPECT_EQ(d["finalText"], c.texts ? Json("hello there") : Json(nullptr));
    if (c.live && c.settings.copy) {
      EXPECT_EQ(live->pasted, "hello there");
    }
    // The capture's own texts never change.
    EXPECT_EQ(ask_value("tovalmere.voice.history.list")[0]["finalText"], "Hello.");
  }
}

TEST_F(RetryTest, VocabularyMakesTheFinalText) {
  start_retrying();
  set_settings({});
  auto vocabulary = read_vocabulary(history() / "vocabulary.md");
  ASSERT_TRUE(vocabulary);
  // The entry replaces "there" with "Tovalmere" only in the final text, so rawText keeps what the
  // engine heard.
  ASSERT_TRUE(add_vocabulary_entry(history() / "vocabulary.md", "there", "Tovalmere", vocabulary->revision));
  reset_fake_transcribe({.run_text = "hello there"});
  ASSERT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}), "null");
  collect();
  Json d = detail(attempts()[0]["attemptRef"]);
  EXPECT_EQ(d["rawText"], "hello there");
  EXPECT_EQ(d["finalText"], "hello Tovalmere");
}

TEST_F(RetryTest, RemoteRouteThroughThePayloadServer) {
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "transcript" : "server error");
    stop_voice_for_exit();
    app.emitted.clear();
    // A fresh server is made for each pass: one with a transcript, one with a 500 reply and an
    // empty body.
    OneReplyServer server(served ? transcript_reply("from the server")
                                 : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    if (!server.port()) GTEST_SKIP() << "every payload port is taken";
    start_retrying();
    // Writing the server's port into the ready file sends the remote route to this server.
    write_ready(server.port());
    set_settings({.provider = "cloudvoice"});
    ASSERT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}), "null");
    collect();
    EXPECT_EQ(events_of("history-changed").size(), 1u);
    Json d = detail(attempts()[0]["attemptRef"]);
    EXPECT_EQ(d["route"], "remote");
    EXPECT_EQ(d["provider"], "cloudvoice");
    EXPECT_EQ(d["outcome"], "saved");
    // With a transcript there is nothing to insert into, so the failure is "insertion"; a 500
    // gives a transcription failure and no raw text.
    EXPECT_EQ(d["failureKind"], served ? "insertion" : "transcription");
    EXPECT_EQ(d["rawText"], served ? Json("from the server") : Json(nullptr));
  }
}

TEST_F(RetryTest, OneRetryAtATime) {
  start_retrying();
  put_capture("capture-2");
  set_settings({});
  reset_fake_transcribe({.run_text = "hello there"});
  ASSERT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}), "null");
  // Until a pump pass takes the first result, also for another capture.
  for (const char* id : {"capture-1", "capture-2"})
    EXPECT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", id}}), "A Voice retry is already running.");
  // A refused start writes no attempt.
  EXPECT_EQ(attempts("capture-2").size(), 0u);
  collect();
  EXPECT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-2"}}), "null");
  collect();
  EXPECT_EQ(events_of("history-changed").size(), 2u);
}

TEST_F(RetryTest, StartRefusals) {
  start_retrying(true);
  set_settings({});
  auto retry = [&](const Json& payload) { return ask("tovalmere.voice.history.retry-transcribe", payload); };
  // Ids that are missing, not strings or path-like read as unavailable; a well-formed id with no
  // capture or no WAV reads as having no usable audio.
  EXPECT_EQ(retry(Json::object()), "That recording is unavailable.");
  EXPECT_EQ(retry(Json{{"captureId", 7}}), "That recording is unavailable.");
  EXPECT_EQ(retry(Json{{"captureId", "../capture-1"}}), "That recording is unavailable.");
  EXPECT_EQ(retry(Json{{"captureId", "capture-9"}}), "That recording has no usable audio.");
  std::filesystem::remove(capture_asset_path(history(), "capture-1"));
  EXPECT_EQ(retry(Json{{"captureId", "capture-1"}}), "That recording has no usable audio.");
  put_wav("capture-1");
  ASSERT_EQ(ask("tovalmere.voice.state"), "null");
  live->idle = false;
  // A capture in progress is checked before the payload, so even an empty payload gets this
  // message.
  EXPECT_EQ(retry(Json::object()), "Finish the current Voice capture first.");
  live->idle = true;
  std::filesystem::remove(ready_file());
  // Without the ready file the runtime reports that it is waiting for the app to start.
  EXPECT_EQ(retry(Json{{"captureId", "capture-1"}}), "Voice is waiting for the app to start.");
  EXPECT_TRUE(attempts().empty()) << "a refused start writes nothing";
}

// A recording that is not as the start read it: an attempt still open as
// its last one, or audio that stopped being a sealed WAV meanwhile. The
// request says so and writes nothing.
TEST_F(RetryTest, ARecordingThatChangedIsNotRetried) {
  start_retrying();
  set_settings({});
  transcribe::FakeScript script;
  script.run_text = "hello there";
  reset_fake_transcribe(script);
  auto retry = [&] { return ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}); };

  // The last attempt is still open (its finish was never written).
  auto revision = sealed_capture_revision(history(), "capture-1");
  ASSERT_TRUE(revision);
  RetryAttemptStart open{"retry-open", "2024-05-02T09:00:00.000Z", RetryRoute::Local, "local", "m", "automatic",
                         CaptureMode::AfterRecording};
  // The attempt is started directly and never finished, so the capture's last attempt stays open.
  ASSERT_TRUE(start_retry_attempt(history(), "capture-1", *revision, open));
  std::string before = tov::test::read_text(capture_document_path(history(), "capture-1"));
  EXPECT_EQ(retry(), "That recording changed. Try again.");
  EXPECT_FALSE(retry_pending());
  // The refused request leaves the capture document byte for byte as it was.
  EXPECT_EQ(tov::test::read_text(capture_document_path(history(), "capture-1")), before);

  // The audio is cut short between the listing and the start.
  put_capture("capture-2");
  const auto wav = capture_asset_path(history(), "capture-2");
  voice::testing::FaultHistoryFs faults(real_history_fs());
  int wav_opens = 0;
  faults.before = [&](voice::testing::FsCall call, const std::filesystem::path& p) {
    // The WAV is truncated to 50 bytes on its second open, after a first look has accepted it, so
    // the later check finds it no longer sealed.
    if (call == voice::testing::FsCall::Open && p == wav && ++wav_opens == 2) std::filesystem::resize_file(wav, 50);
  };
  {
    // The faulting file system is installed only inside this block.
    ScopedHistoryFs scope(faults);
    EXPECT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-2"}}),
              "That recording changed. Try again.");
  }
  // This proves the truncation hook actually ran.
  EXPECT_GE(wav_opens, 2);
  EXPECT_FALSE(retry_pending());
  EXPECT_TRUE(attempts("capture-2").empty());
  EXPECT_TRUE(events_of("history-changed").empty());
}

// Every capture id the clock and the counter can make turns into a valid
// attempt reference, so a retry is never refused for its reference.
TEST(RetryAttemptRef, TheLargestCaptureIdStillMakesAValidReference) {
  // Both extremes are tested: the default time with counter 0, and the largest time values with
  // the largest counter.
  for (const auto& id : {capture_id_at(WallTime{}, 0), capture_id_at(WallTime{UINT64_MAX, 999'999'999}, UINT64_MAX)}) {
    auto ref = parse_history_id("retry-" + id);
    ASSERT_TRUE(ref) << id;
    EXPECT_EQ(*ref, "retry-" + id);
  }
}

TEST_F(RetryTest, RetryOfACaptureDeletedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(start_one_retry());
  // Deleting the capture while its retry runs emits its own history change.
  ASSERT_EQ(ask("tovalmere.voice.history.delete", Json{{"captureId", "capture-1"}}), "null");
  ASSERT_EQ(events_of("history-changed").size(), 1u) << "the delete's own event";
  collect();
  // The collected result finds no document to finish, so no further event is emitted.
  EXPECT_EQ(events_of("history-changed").size(), 1u) << "nothing left to finish";
  EXPECT_FALSE(std::filesystem::exists(capture_document_path(history(), "capture-1")));
  // Retries are free again.
  put_capture("capture-2");
  EXPECT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-2"}}), "null");
  collect();
}

// A finish that cannot be written (the WAV went away meanwhile) closes the
// attempt as interrupted, so the capture can be retried again.
TEST_F(RetryTest, AnUnwritableFinishStillClosesTheAttempt) {
  ASSERT_NO_FATAL_FAILURE(start_one_retry());
  std::string ref = attempts()[0]["attemptRef"];
  // Without the WAV, the result cannot be written as a normal finish.
  std::filesystem::remove(capture_asset_path(history(), "capture-1"));
  collect();
  Json d = detail(ref);
  // The attempt is closed as interrupted with no failure kind, delivery or text.
  EXPECT_EQ(d["outcome"], "interrupted");
  EXPECT_TRUE(d["failureKind"].is_null());
  EXPECT_EQ(d["deliveryResult"], "not-attempted");
  EXPECT_TRUE(d["rawText"].is_null());
  EXPECT_EQ(events_of("history-changed").size(), 1u);

  put_wav("capture-1");
  ASSERT_EQ(ask("tovalmere.voice.history.retry-transcribe", Json{{"captureId", "capture-1"}}), "null");
  collect();
  Json second = attempts();
  // The capture can be retried again, and the new attempt is appended as the second entry.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["outcome"], "saved");
  EXPECT_EQ(second[1]["failureKind"], "insertion");
}

// A retry thread that ends without sending its result is settled by the pump
// as a failed transcription.
TEST_F(RetryTest, AThreadThatEndsWithoutAResultIsSettled) {
  start_retrying();
  auto revision = sealed_capture_revision(history(), "capture-1");
  ASSERT_TRUE(revision);
  RetryAttemptStart s{"retry-lost", "2024-05-02T09:00:00.000Z", RetryRoute::Local, "local", "m", "automatic",
                      CaptureMode::AfterRecording};
  // A real open attempt is written so that the pump has one to close.
  auto started = start_retry_attempt(history(), "capture-1", *revision, s);
  ASSERT_TRUE(started) << started.error();
  {
    // The sender is dropped when this block ends, leaving the receiver with a channel that can
    // never deliver.
    auto [tx, rx] = oneshot_channel<retry::RetryResult>();
    auto pending = std::make_shared<retry::PendingRetry>();
    pending->result = std::move(rx);
    pending->capture_id = "capture-1";
    pending->attempt_ref = "retry-lost";
    pending->revision = *started;
    auto rt = take_voice_runtime();
    rt->pending_retry = pending;
    put_voice_runtime(std::move(rt));
  }  // the sending end is gone
  // One pump finds the sender gone and settles the attempt as a failed transcription.
  pump_voice_runtime();
  EXPECT_FALSE(retry_pending());
  Json d = detail("retry-lost");
  EXPECT_EQ(d["outcome"], "saved");
  EXPECT_EQ(d["failureKind"], "transcription");
  EXPECT_EQ(d["deliveryResult"], "not-attempted");
  EXPECT_EQ(events_of("history-changed").size(), 1u);
}

TEST_F(RetryTest, DetailOfOpenAndUnknownAttempts) {
  ASSERT_NO_FATAL_FAILURE(start_one_retry());
  std::string ref = attempts()[0]["attemptRef"];
  // References made by a retry begin with "retry-" followed by the capture id.
  EXPECT_EQ(ref.rfind("retry-capture-", 0), 0u) << ref;
  Json d = detail(ref);
  // An open attempt reports its six result fields as null while keeping 13 keys in all.
  for (const char* k : {"finishedAt", "outcome", "failureKind", "deliveryResult", "rawText", "finalText"})
    EXPECT_TRUE(d[k].is_null()) << k;
  EXPECT_EQ(d.size(), 13u);
  auto ask_detail = [&](const std::string& id, const std::string& r) {
    return ask("tovalmere.voice.history.retry-detail", Json{{"captureId", id}, {"attemptRef", r}});
  };
  // A 129-character reference, a dot, and an unknown reference all read as an unavailable attempt;
  // an invalid capture id reads as an unavailable recording.
  EXPECT_EQ(ask_detail("capture-1", std::string(129, 'a')), "That retry attempt is unavailable.");
  EXPECT_EQ(ask_detail("capture-1", "retry.1"), "That retry attempt is unavailable.");
  EXPECT_EQ(ask_detail("capture-1", "retry-none"), "That retry attempt is unavailable.");
  EXPECT_EQ(ask_detail("capture/1", ref), "That recording is unavailable.");
  // The retry started above is collected before the test ends.
  collect();
}

TEST(RetryThread, TellsThePumpOnlyOnceItsResultIsThere) {
  auto [tx, rx] = oneshot_channel<retry::RetryResult>();
  retry::RetryJob job;
  job.result = std::move(tx);
  job.capture_id = "capture-1";
  job.language = "en";  // refused at once: no model is needed
  int sent = 0;
  bool result_there = false;
  // The callback checks whether the result is already in the channel at the moment it is called.
  job.sent = [&, &r = rx] {
    ++sent;
    result_there = r.try_recv().has_value();
  };
  // The job runs on this thread, so both counters are settled when it returns.
  run_retry_transcription(std::move(job));
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(result_there);
}

TEST(RetryPcm, LittleEndianSamplesOverFullScale) {
  // Each sample is two little-endian bytes scaled by 32767: 0x7fff gives 1.0, 0x8001 (-32767)
  // gives -1.0 and 0x0000 gives 0.
  const unsigned char bytes[] = {0xff, 0x7f, 0x01, 0x80, 0x00, 0x00, 0x05};
  auto f = retry_pcm16_to_f32(bytes);
  // The odd trailing byte is dropped, so seven bytes make three samples.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_FLOAT_EQ(f[1], -1.0f);
  EXPECT_FLOAT_EQ(f[2], 0.0f);
}

}  // namespace
}  // namespace tov::voice
