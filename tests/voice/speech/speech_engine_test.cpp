// The speech engine and its streams: every status and cancel path on the
// scriptable library, and real recognition on PocketSphinx.
#include "voice/speech/speech_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "transcribe/transcribe_fake.h"
#include "voice/speech/speech_fixtures.h"

// Scripts name only the members they set; g++ 12 warns about the rest despite their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tov::voice {
namespace {

using transcribe::FakeFeed;
using transcribe::FakeScript;
using transcribe::fake_transcribe_api;
using transcribe::fake_transcribe_counters;
using transcribe::reset_fake_transcribe;

// Tests the speech engine against a scripted fake transcription library, then once against the
// real PocketSphinx model. Each test resets the fake with a script of statuses, texts, feed
// results and blocking points, and loads an engine over the fake's API through fake_engine. It
// then calls run, begin_stream, feed, finalize, take_commits or cancel. Streams are dropped before
// their engine, and expect_no_leaks then requires every live counter and the overlap count in the
// fake to be zero. Cancel tests start a second thread that waits until the fake reports one
// blocked call and only then sets the flag, so the flag is always seen mid-call.
std::unique_ptr<SpeechEngine> fake_engine(FakeScript script = {}) {
  reset_fake_transcribe(std::move(script));
  auto e = load_speech_engine("/models/m.bin", fake_transcribe_api());
  EXPECT_TRUE(e.has_value());
  return e ? std::move(*e) : nullptr;
}

// Reads the fake's counters only after the engine and its streams are gone. An object still alive,
// or a nonzero overlaps count, fails the test the same way.
void expect_no_leaks() {
  auto c = fake_transcribe_counters();
  EXPECT_EQ(c.live_models, 0);
  EXPECT_EQ(c.live_sessions, 0);
  EXPECT_EQ(c.live_texts, 0);
  EXPECT_EQ(c.overlaps, 0);
}

// Sixteen constant samples; the fake ignores their values, so only their count reaches fed_sizes.
const std::vector<float> kSamples(16, 0.25f);

TEST(SpeechEngine, LibraryStatusesBecomeTheirTexts) {
  struct Case {
    int32_t status;
    std::string text;
  };
  // Each known status gets the text "<category>: run: <library message> (status N)", and statuses
  // 1 and 9 share one category. An unknown status such as 42 gets no category prefix, and "status
  // 42" stands in for the message.
  const Case cases[] = {
      {1, "invalid argument: run: invalid argument (status 1)"},
      {9, "invalid argument: run: sample rate mismatch (status 9)"},
      {2, "not implemented by this model: run: not implemented (status 2)"},
      {4, "model load failed: run: model file invalid (status 4)"},
      {7, "out of memory: run: out of memory (status 7)"},
      {8, "backend error: run: backend error (status 8)"},
      {10, "unsupported request: run: unsupported language (status 10)"},
      {16, "unsupported request: run: unsupported normalisation control (status 16)"},
      {14, "ABI struct-size mismatch: run: struct size mismatch (status 14)"},
      {17, "input too long: run: input too long (status 17)"},
      {18, "output truncated before end-of-stream: run: output truncated (status 18)"},
      {42, "run: status 42 (status 42)"},
  };
  for (const auto& c : cases) {
    // The script also gives a text, so a failing status must win over any text the library left
    // behind.
    auto engine = fake_engine({.run_status = c.status, .run_text = "partial"});
    auto r = engine->run(kSamples, std::nullopt, new_flag());
    ASSERT_FALSE(r.has_value());
    // The error is an optional string because cancellation fails with no text, so the comparison
    // wraps the expected text in an optional.
    EXPECT_EQ(r.error(), std::optional<std::string>(c.text)) << c.status;
    // Dropping the engine in each pass lets the leak check cover every status on its own.
    engine.reset();
    expect_no_leaks();
  }
}

TEST(SpeechEngine, RunGivesTheLibraryTextAndAnAbsentTextIsEmpty) {
  auto engine = fake_engine({.run_text = " hello "});
  // The leading and trailing spaces come back untouched, and the named language does not block the
  // run.
  EXPECT_EQ(engine->run(kSamples, std::string("fr"), new_flag()), std::string(" hello "));
  engine.reset();
  engine = fake_engine({.run_text_absent = true});
  EXPECT_EQ(engine->run({}, std::nullopt, new_flag()), std::string());
  // An empty span is not short-circuited: the library sees exactly one feed, and its size is 0.
  EXPECT_EQ(fake_transcribe_counters().fed_sizes, std::vector<int32_t>{0}) << "empty input reaches the library";
  engine.reset();
  expect_no_leaks();
}

TEST(SpeechEngine, LoadFailures) {
  reset_fake_transcribe({.load_status = 3});
  auto e = load_speech_engine("/models/m.bin", fake_transcribe_api());
  ASSERT_FALSE(e);
  // Load errors name the path after "load", as run errors use "run".
  EXPECT_EQ(e.error(), "model file not found: load /models/m.bin: model file not found (status 3)");

  reset_fake_transcribe({});
  // "/models/a" is 9 characters, so the NUL sits at position 9. The path is refused before the
  // library is asked to load, which is why loads stays 0.
  e = load_speech_engine(std::string("/models/a\0b", 11), fake_transcribe_api());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "string contains an interior NUL byte: nul byte found in provided data at position: 9");
  EXPECT_EQ(fake_transcribe_counters().loads, 0);
  expect_no_leaks();
}

TEST(SpeechEngine, VersionCheckComparesTheLeadingNumber) {
  // "0.2.2" matches, and so does "0.2.2" followed by "+..." or a trailing dot. A different patch
  // number, a leading "v" or an empty string each give a mismatch message.
  EXPECT_EQ(version_mismatch_message("0.2.2"), std::nullopt);
  EXPECT_EQ(version_mismatch_message("0.2.2+pocketsphinx"), std::nullopt);
  EXPECT_EQ(version_mismatch_message("0.2.2."), std::nullopt);
  EXPECT_NE(version_mismatch_message("0.2.3"), std::nullopt);
  EXPECT_NE(version_mismatch_message("v0.2.2"), std::nullopt);
  EXPECT_NE(version_mismatch_message(""), std::nullopt);
}

TEST(SpeechEngine, CancelBeforeTheRunNeverCallsTheLibrary) {
  auto engine = fake_engine({.run_text = "x"});
  auto cancel = new_flag();
  cancel->store(true);
  auto r = engine->run(kSamples, std::nullopt, cancel);
  ASSERT_FALSE(r);
  // A cancelled run fails with no text, and because the flag was already set the library never
  // ran.
  EXPECT_EQ(r.error(), std::nullopt);
  EXPECT_EQ(fake_transcribe_counters().runs, 0);
  engine.reset();
  expect_no_leaks();
}

TEST(SpeechEngine, CancelDuringALongRunAborts) {
  // The fake blocks inside run until the engine aborts it, so the run can only return because the
  // flag was noticed while it was in progress.
  auto engine = fake_engine({.run_text = "never", .run_blocks_until_abort = true});
  auto cancel = new_flag();
  std::thread t([&] {
    EXPECT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    cancel->store(true);
  });
  auto r = engine->run(kSamples, std::nullopt, cancel);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::nullopt);
  engine.reset();
  expect_no_leaks();
}

TEST(SpeechEngine, BatchRunIsRefusedWhileAStreamIsOpen) {
  auto engine = fake_engine({.run_text = "ok"});
  auto stream = engine->begin_stream(new_flag());
  ASSERT_TRUE(stream);
  auto r = engine->run(kSamples, std::nullopt, new_flag());
  ASSERT_FALSE(r);
  // The refusal happens before the library, so runs stays 0.
  EXPECT_EQ(r.error(), "model busy: a stream is active on this model; finish or drop it before run()");
  EXPECT_EQ(fake_transcribe_counters().runs, 0);
  ASSERT_TRUE((*stream)->finalize());
  // After finalize, run works again even though the stream object stays alive until the next line.
  EXPECT_EQ(engine->run(kSamples, std::nullopt, new_flag()), std::string("ok"));
  stream->reset();
  engine.reset();
  expect_no_leaks();
}

TEST(SpeechEngine, RunsFromTwoThreadsTakeTurnsOnTheModel) {
  auto engine = fake_engine({.run_text = "t"});
  auto work = [&] {
    // Fifty runs per thread; every one must return the scripted text.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(engine->run(kSamples, std::nullopt, new_flag()), std::string("t"));
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // The fake sees 2 × 50 = 100 runs, and the zero overlaps count checked below shows that no two
  // of them were inside the library at once.
  EXPECT_EQ(fake_transcribe_counters().runs, 100);
  engine.reset();
  expect_no_leaks();  // overlaps included
}

TEST(EngineStream, CommitsFollowTheCommittedText) {
  // Each feed entry gives a status, the committed text so far and the tentative text.
  auto engine = fake_engine({.feeds = {{0, "", "hel"}, {0, "hello", ""}, {0, "hello world", "and"},
                                       {0, "hello world", "and more"}},
                             .final_committed = "hello world and more"});
  auto stream = std::move(*engine->begin_stream(new_flag()));
  std::vector<std::vector<StreamCommit>> got;
  std::vector<std::string> tentative;
  for (int i = 0; i < 4; ++i) {
    auto u = stream->feed(kSamples);
    ASSERT_TRUE(u);
    got.push_back(u->commits);
    tentative.push_back(u->text);
  }
  // Commits are the new suffix of the committed text, numbered from 1. "" gives nothing, "hello"
  // gives ("hello", 1), "hello world" gives (" world", 2), and an unchanged committed text gives
  // nothing.
  EXPECT_EQ(got, (std::vector<std::vector<StreamCommit>>{
                     {}, {{"hello", 1}}, {{" world", 2}}, {}}));
  // The tentative text is passed through for each feed on its own, and it may be empty.
  EXPECT_EQ(tentative, (std::vector<std::string>{"hel", "", "and", "and more"}));
  EXPECT_TRUE(stream->take_commits().empty()) << "nothing kept before finalize";
  // finalize returns the library's final committed text. Its unseen suffix " and more" becomes
  // commit 3, held for take_commits.
  EXPECT_EQ(stream->finalize(), std::string("hello world and more"));
  EXPECT_EQ(stream->take_commits(), (std::vector<StreamCommit>{{" and more", 3}}));
  // take_commits drains what it returns, so a second call is empty.
  EXPECT_TRUE(stream->take_commits().empty());
  auto after = stream->feed(kSamples);
  ASSERT_FALSE(after);
  // After finalize the stream refuses feeds, with no error text, just as a cancel is reported.
  EXPECT_EQ(after.error(), std::nullopt) << "feeding after finalize fails without a text";
  stream.reset();
  engine.reset();
  expect_no_leaks();
}

TEST(EngineStream, RevisedCommittedTextFailsThatFeedOnly) {
  // "help" does not extend "hello", so the second feed revises committed text.
  auto engine = fake_engine({.feeds = {{0, "hello", ""}, {0, "help", ""}, {0, "hello there", ""}}});
  auto stream = std::move(*engine->begin_stream(new_flag()));
  EXPECT_TRUE(stream->feed(kSamples));
  auto bad = stream->feed(kSamples);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream committed text was revised");
  auto next = stream->feed(kSamples);
  ASSERT_TRUE(next);
  // The failed feed neither moved the seen text nor used up a sequence number. "hello there" is
  // still measured against "hello" and gets number 2.
  EXPECT_EQ(next->commits, (std::vector<StreamCommit>{{" there", 2}}));
  stream.reset();
  engine.reset();
  expect_no_leaks();
}

TEST(EngineStream, CommitDeltaTable) {
  std::string seen;
  uint64_t next = 1;
  using Got = std::optional<StreamCommit>;
  // An empty committed text gives a successful "no commit" and does not advance next.
  EXPECT_EQ(commit_delta(seen, "", next).value(), Got{});
  EXPECT_EQ(commit_delta(seen, "a", next).value(), Got(StreamCommit{"a", 1}));
  EXPECT_EQ(commit_delta(seen, "a b", next).value(), Got(StreamCommit{" b", 2}));
  // A committed text shorter than the one seen, or one that does not start with it, fails, and
  // seen and next are left as they were.
  EXPECT_FALSE(commit_delta(seen, "a", next));
  EXPECT_FALSE(commit_delta(seen, "a c", next));
  EXPECT_EQ(seen, "a b");
  EXPECT_EQ(next, 3u);
}

TEST(EngineStream, SecondStreamIsBusyUntilTheFirstIsFinalized) {
  auto engine = fake_engine();
  auto first = std::move(*engine->begin_stream(new_flag()));
  auto second = engine->begin_stream(new_flag());
  ASSERT_FALSE(second);
  // The wording differs from run's busy message, which also tells the caller to finish or drop the
  // stream.
  EXPECT_EQ(second.error(), "model busy: a stream is already active on this model");
  ASSERT_TRUE(first->finalize());
  // A finalized stream frees the model for a new stream while its object is still alive.
  auto third = engine->begin_stream(new_flag());
  EXPECT_TRUE(third);
  third->reset();
  first.reset();
  engine.reset();
  expect_no_leaks();
}

TEST(EngineStream, LibraryFailuresKeepTheStreamOpen) {
  // The first feed fails with backend status 8, the second succeeds, and finalize fails with
  // status 4.
  auto engine = fake_engine({.feeds = {{8, "", ""}, {0, "ok", ""}}, .finalize_status = 4});
  auto stream = std::move(*engine->begin_stream(new_flag()));
  auto bad = stream->feed(kSamples);
  ASSERT_FALSE(bad);
  // Stream errors use "stream feed" or "stream finalize" where run errors use "run".
  EXPECT_EQ(bad.error(), "backend error: stream feed: backend error (status 8)");
  // A failed library call fails only that feed, and the stream still accepts the next one.
  EXPECT_TRUE(stream->feed(kSamples));
  auto fin = stream->finalize();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), "model load failed: stream finalize: model file invalid (status 4)");
  stream.reset();
  engine.reset();
  expect_no_leaks();
}

TEST(EngineStream, BeginFailures) {
  auto engine = fake_engine({.stream_begin_status = 11});
  auto s = engine->begin_stream(new_flag());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "unsupported request: stream begin: unsupported task (status 11)");
  engine.reset();
  // The worker ends by itself after a failed begin.
  EXPECT_TRUE(tov::test::wait_until([] { return fake_transcribe_counters().live_models == 0; }));
  expect_no_leaks();
  // The session init failure is reported as a begin_stream failure, with "session init" as its
  // context.
  engine = fake_engine({.session_status = 7});
  s = engine->begin_stream(new_flag());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "out of memory: session init: out of memory (status 7)");
  engine.reset();
  EXPECT_TRUE(tov::test::wait_until([] { return fake_transcribe_counters().live_models == 0; }));
  expect_no_leaks();
}

TEST(EngineStream, CancelFlagDuringAFeedAbortsIt) {
  // The fourth field makes this scripted feed block until it is aborted.
  auto engine = fake_engine({.feeds = {{0, "", "", true}}});
  auto cancel = new_flag();
  // The flag given to begin_stream is the one every feed of the stream watches.
  auto stream = std::move(*engine->begin_stream(cancel));
  std::thread t([&] {
    EXPECT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    cancel->store(true);
  });
  auto r = stream->feed(kSamples);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::nullopt);
  // Calling cancel on an already aborted stream is allowed. It returns only after the worker has
  // ended, so the session count is already zero.
  stream->cancel();
  EXPECT_EQ(fake_transcribe_counters().live_sessions, 0) << "cancel returns after the worker ended";
  stream.reset();
  engine.reset();
  expect_no_leaks();
}

TEST(EngineStream, DroppingAnUnfinishedStreamCancelsIt) {
  // With no scripted feeds, the first feed blocks until the stream is cancelled from the other
  // thread.
  auto engine = fake_engine({.feed_blocks_after_script = true});
  auto stream = std::move(*engine->begin_stream(new_flag()));
  std::thread t([&] {
    EXPECT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    stream->cancel();
  });
  auto r = stream->feed(kSamples);
  t.join();
  EXPECT_FALSE(r);
  stream.reset();
  engine.reset();
  expect_no_leaks();

  engine = fake_engine();
  stream = std::move(*engine->begin_stream(new_flag()));
  // Dropping a stream that was never fed or finalized ends its session at once.
  stream.reset();
  EXPECT_EQ(fake_transcribe_counters().live_sessions, 0);
  engine.reset();
  expect_no_leaks();
}

// ---- transcribe_capture_locally over a pinned model ------------------------------

}  // namespace

// Defined in speech_profile_test.cpp: installs a small model for a catalogue of its own.
CompiledCatalogue install_test_model(const std::filesystem::path& root, const std::string& model_bytes);

namespace {

TEST(TranscribeCaptureLocally, LeaseLoadRunAndRelease) {
  tov::test::TempDir dir;
  auto cat = install_test_model(dir.path(), "model bytes");
  // Opening the installed model checks its manifest and file before any load.
  auto model = std::move(*open_speech_model(dir.path(), cat.id, cat));
  reset_fake_transcribe({.run_text = "hi"});
  EXPECT_EQ(transcribe_capture_locally(*model, kSamples, std::nullopt, new_flag(), fake_transcribe_api(), cat),
            std::string("hi"));
  // The library is loaded from the file the profile names.
  EXPECT_EQ(fake_transcribe_counters().last_load_path, model->profile.model_path.string());

  auto fr = transcribe_capture_locally(*model, kSamples, std::string("fr"), new_flag(), fake_transcribe_api(), cat);
  ASSERT_FALSE(fr);
  // Kind 0 means the profile refused the request. A named language stops before any load, so loads
  // stays at the 1 from the first call.
  EXPECT_EQ(fr.error().kind, 0);
  EXPECT_EQ(fr.error().status, ProfileStatus::LanguageRequested);
  EXPECT_EQ(fake_transcribe_counters().loads, 1) << "nothing loaded for a named language";

  auto held = lease_speech_model(*model, std::nullopt, cat);
  ASSERT_TRUE(held);
  auto busy = transcribe_capture_locally(*model, kSamples, std::nullopt, new_flag(), fake_transcribe_api(), cat);
  ASSERT_FALSE(busy);
  // Kind 2 is a refusal because another holder has the lease.
  EXPECT_EQ(busy.error().kind, 2);
  release_speech_model(*held);

  auto cancel = new_flag();
  cancel->store(true);
  auto cancelled = transcribe_capture_locally(*model, kSamples, std::nullopt, cancel, fake_transcribe_api(), cat);
  ASSERT_FALSE(cancelled);
  // Kind 3 is cancellation; here the flag was set before the call.
  EXPECT_EQ(cancelled.error().kind, 3);

  reset_fake_transcribe({.load_status = 5});
  auto failed = transcribe_capture_locally(*model, kSamples, std::nullopt, new_flag(), fake_transcribe_api(), cat);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, 1);
  // Kind 1 carries the engine's own text, here a load failure prefixed with "load ".
  EXPECT_EQ(failed.error().text.rfind("model load failed: load ", 0), 0u);

  reset_fake_transcribe({.run_blocks_until_abort = true});
  std::thread t([&] {
    EXPECT_TRUE(transcribe::wait_fake_transcribe_blocked(1));
    cancel->store(true);
  });
  // The flag is still set from the earlier case. Clearing it here is in time, because the helper
  // thread sets it only once the fake has blocked inside this run.
  cancel->store(false);
  auto aborted = transcribe_capture_locally(*model, kSamples, std::nullopt, cancel, fake_transcribe_api(), cat);
  t.join();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, 3);
  // A new lease succeeds only if every earlier call, failed or not, gave its lease back.
  EXPECT_TRUE(lease_speech_model(*model, std::nullopt, cat)) << "every path released the lease";
  expect_no_leaks();
}

// ---- the real engine -----------------------------------------------------------------

TEST(SpeechEnginePocketsphinx, BatchAndStreamHearTheSpokenWords) {
  // The real engine is loaded from the model archive the build produced, using the library's
  // default API.
  tov::test::TempDir dir;
  const std::string spoken = "the weather is nice today. we should go outside";
  auto samples = testing::wav_floats(testing::spoken_wav(dir.path(), "s", spoken));
  auto engine = load_speech_engine(testing::built_model_archive());
  ASSERT_TRUE(engine) << engine.error();
  auto text = (*engine)->run(samples, std::nullopt, new_flag());
  ASSERT_TRUE(text);
  EXPECT_TRUE(testing::heard(spoken, *text));

  auto stream = (*engine)->begin_stream(new_flag());
  ASSERT_TRUE(stream);
  std::string committed;
  uint64_t expect_seq = 1;
  // Chunks of 1600 samples, 0.1 s at 16 kHz; the last chunk takes whatever remains, so none run
  // past the end.
  for (size_t at = 0; at < samples.size(); at += 1600) {
    auto u = (*stream)->feed(std::span(samples).subspan(at, std::min<size_t>(1600, samples.size() - at)));
    ASSERT_TRUE(u);
    for (auto& c : u->commits) {
      // Sequence numbers run on without a gap from the feeds into the commits taken after
      // finalize.
      EXPECT_EQ(c.sequence, expect_seq++);
      committed += c.text;
    }
  }
  auto final_text = (*stream)->finalize();
  ASSERT_TRUE(final_text);
  for (auto& c : (*stream)->take_commits()) {
    EXPECT_EQ(c.sequence, expect_seq++);
    committed += c.text;
  }
  // Joining every commit in order must give exactly the text finalize returned, not merely a
  // similar one.
  EXPECT_EQ(committed, *final_text) << "the commits make up the final text";
  EXPECT_TRUE(testing::heard(spoken, committed));
}

}  // namespace
}  // namespace tov::voice
