// The pump thread's rhythm and a pump pass's steps, against clocks the test drives.
#include "voice/runtime/runtime_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "voice/runtime/runtime_fixture.h"

namespace tov::voice {
namespace {

using test::RuntimeFixture;

// Runs the pump body on this thread: sleeps are recorded instead of slept,
// and the run ends after `sleeps` of them.
struct PumpDriver {
  tov::test::ManualMainThread main;
  std::vector<uint64_t> slept;
  int ready_after_reads = 0;
  int reads = 0;
  int starts = 0, passes = 0;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PumpSignal> signal;  // none: every tick posts
  uint64_t clock = 0;
  // The sleep during which each pass ran (sleeps counted from 1).
  std::vector<size_t> pass_at;
  std::function<void()> on_pass;
  int rest_waits = 0;

  void run(size_t sleeps, std::function<void(size_t)> on_sleep = nullptr) {
    PumpInputs in;
    in.main = &main;
    in.ready_file = "ready";
    in.read_ready_file = [this](const std::filesystem::path&) -> std::optional<std::string> {
      ++reads;
      if (ready_after_reads < 0 || reads <= ready_after_reads) return std::nullopt;
      return "http://127.0.0.1:4712/";
    };
    in.running = running;
    in.pending = pending;
    in.pass = [this] {
      ++passes;
      pass_at.push_back(slept.size());
      if (on_pass) on_pass();
    };
    in.start_task = [this] { ++starts; };
    in.clocks.monotonic_ms = [this] { return clock; };
    in.signal = signal;
    // Time is the test's: a resting thread sleeps one tick, as it would be woken.
    in.rest_wait = [this](PumpSignal&, uint64_t) { ++rest_waits; };
    in.clocks.sleep_ms = [this, sleeps, on_sleep](uint64_t ms) {
      slept.push_back(ms);
      if (on_sleep) on_sleep(slept.size());
      if (slept.size() >= sleeps) running->store(false);
    };
    run_voice_pump(std::move(in));
  }
};

TEST(RuntimePump, WaitsForTheReadyFileThenTicksEvery20ms) {
  PumpDriver d;
  d.ready_after_reads = 3;
  d.run(8);
  EXPECT_EQ(d.slept, (std::vector<uint64_t>{100, 100, 100, 20, 20, 20, 20, 20}));
  EXPECT_EQ(d.reads, 4);
  // The start task, then one tick: the others found it still pending.
  EXPECT_EQ(d.main.queued(), 2u);
  d.main.run_pending();
  EXPECT_EQ(d.starts, 1);
  EXPECT_EQ(d.passes, 1);
  EXPECT_FALSE(d.pending->load());
}

TEST(RuntimePump, APassRunBetweenTicksLetsTheNextOneThrough) {
  PumpDriver d;
  d.ready_after_reads = 0;
  // After each tick the main thread runs what is queued.
  d.run(6, [&](size_t) { d.main.run_pending(); });
  EXPECT_EQ(d.starts, 1);
  EXPECT_EQ(d.passes, 5);  // one tick after each of sleeps 1..5, none after the last
}

TEST(RuntimePump, NeverReadyMeansNoTasks) {
  PumpDriver d;
  d.ready_after_reads = -1;
  d.run(30);
  EXPECT_EQ(d.reads, 30);
  for (auto ms : d.slept) EXPECT_EQ(ms, 100u);
  EXPECT_EQ(d.main.queued(), 0u);
}

TEST(RuntimePump, ExitWhileWaitingPostsNothing) {
  PumpDriver d;
  d.running->store(false);
  d.run(1);
  EXPECT_EQ(d.reads, 0);
  EXPECT_EQ(d.main.queued(), 0u);
}

TEST(RuntimePump, AFailedPostClearsPending) {
  PumpDriver d;
  d.main.accepting = false;
  d.run(4);
  EXPECT_FALSE(d.pending->load());
  EXPECT_EQ(d.main.queued(), 0u);
}

TEST(RuntimePump, ARestingRuntimeGetsNoPassUntilSomethingEndsTheRest) {
  tov::test::TempDir dir;
  auto watched = dir.path() / "settings.md";
  tov::test::write_text(watched, "one");
  struct Case {
    const char* name;
    PumpRest rest;
    bool watch;
    std::function<void(PumpDriver&)> end_rest;  // at the third sleep; none: the rest holds
  };
  const Case cases[] = {
      {"nothing happens", PumpRest{}, true, nullptr},
      {"a producer rings", PumpRest{}, false, [](PumpDriver& d) { d.signal->ring(); }},
      {"the time to wake comes", PumpRest{.wake_at_ms = 100}, false, [](PumpDriver& d) { d.clock = 100; }},
      {"the watched page changes", PumpRest{}, true,
       [&](PumpDriver&) { tov::test::write_text(watched, "two, longer"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tov::test::write_text(watched, "one");
    PumpDriver d;
    d.signal = std::make_shared<PumpSignal>();
    auto rest_again = [&] {
      if (c.watch) d.signal->rest(c.rest, watched, *file_identity(watched));
      else d.signal->rest(c.rest);
    };
    rest_again();
    d.on_pass = rest_again;  // as a pass at rest leaves it
    d.run(8, [&](size_t n) {
      if (n == 3 && c.end_rest) c.end_rest(d);
      d.main.run_pending();
    });
    EXPECT_EQ(d.starts, 1);
    if (!c.end_rest) {
      EXPECT_TRUE(d.pass_at.empty());
      EXPECT_EQ(d.rest_waits, 7);  // every tick after the start task slept
      continue;
    }
    // Posted after the third sleep, run during the fourth.
    ASSERT_FALSE(d.pass_at.empty());
    EXPECT_EQ(d.pass_at.front(), 4u);
  }
}

TEST(RuntimePump, ARingWhosePassCouldNotBePostedIsKept) {
  PumpDriver d;
  d.signal = std::make_shared<PumpSignal>();
  d.signal->rest(PumpRest{});
  d.signal->ring();
  d.main.accepting = false;
  d.run(6, [&](size_t n) {
    if (n == 3) d.main.accepting = true;
    d.main.run_pending();
  });
  EXPECT_FALSE(d.pending->load());
  // The start task was refused too; the pass went through once posts were taken.
  EXPECT_EQ(d.starts, 0);
  ASSERT_EQ(d.passes, 1);
  EXPECT_EQ(d.pass_at.front(), 4u);
}

// The pump thread's sleep while Voice rests, on a thread of its own.
class RestWait : public ::testing::Test {
 public:
  void SetUp() override {
    page = dir.path() / "voice-history" / "settings.md";
    fs::create_directories(page.parent_path());
    tov::test::write_text(page, "one");
  }
  void TearDown() override {
    if (waiter.joinable()) {
      signal.stay_awake();
      waiter.join();
    }
  }
  void start_waiting(PumpRest rest, bool watch) {
    if (watch) signal.rest(std::move(rest), page, *file_identity(page));
    else signal.rest(std::move(rest));
    ASSERT_FALSE(signal.wanted(now()));
    waiter = std::thread([this] {
      signal.wait(now());
      woke.store(true);
    });
  }
  // A wait that returns without a cause would show here.
  void still_waiting() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(woke.load());
  }
  bool wakes() {
    bool ok = tov::test::wait_until([&] { return woke.load(); }, std::chrono::seconds(10));
    if (!ok) {
      // A wait that never returned: woken the one other way, and if even that
      // fails the thread cannot be joined, so the run ends here.
      signal.stay_awake();
      if (!tov::test::wait_until([&] { return woke.load(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the pump thread's wait never returned\n");
        std::abort();
      }
    }
    if (waiter.joinable()) waiter.join();
    return ok;
  }
  static uint64_t now() { return tov::monotonic_ms(); }

  tov::test::TempDir dir;
  fs::path page;
  PumpSignal signal;
  std::thread waiter;
  std::atomic<bool> woke{false};
};

TEST_F(RestWait, WakesForEveryCauseAndOnlyThen) {
  struct Case {
    const char* name;
    bool watch;
    std::function<PumpRest()> rest;
    std::function<void(RestWait&)> cause;
  };
  auto plain = [] { return PumpRest{}; };
  const Case cases[] = {
      {"a ring", true, plain, [](RestWait& t) { t.signal.ring(); }},
      {"a pass that cannot rest", true, plain, [](RestWait& t) { t.signal.stay_awake(); }},
      {"the page written in place", true, plain,
       [](RestWait& t) { std::ofstream(t.page, std::ios::binary | std::ios::in) << "two"; }},
      {"the page replaced by a rename", true, plain,
       [](RestWait& t) {
         tov::test::write_text(t.page.parent_path() / "next", "two");
         fs::rename(t.page.parent_path() / "next", t.page);
       }},
      {"the page's mode changed", true, plain,
       [](RestWait& t) { fs::permissions(t.page, fs::perms::owner_read, fs::perm_options::remove); }},
      {"the page removed", true, plain, [](RestWait& t) { fs::remove(t.page); }},
      {"the rest's time", false, [] { return PumpRest{.wake_at_ms = now() + 300}; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tov::test::write_text(page, "one");
    fs::permissions(page, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    woke.store(false);
    start_waiting(c.rest(), c.watch);
    if (c.cause) {
      still_waiting();
      c.cause(*this);
    }
    ASSERT_TRUE(wakes());
    // What woke it is what the next tick sees.
    EXPECT_TRUE(signal.wanted(now()));
  }
}

TEST_F(RestWait, NotRestingReturnsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(PumpSignal&)> arrange;
  };
  // Each rest below has neither a time nor a check: only the cause can end the wait.
  const Case cases[] = {
      {"never rested", [](PumpSignal&) {}},
      {"a pass that cannot rest",
       [](PumpSignal& s) {
         s.rest(PumpRest{});
         s.stay_awake();
       }},
      {"rung before the wait",
       [](PumpSignal& s) {
         s.rest(PumpRest{});
         s.ring();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(signal);
    woke.store(false);
    waiter = std::thread([this] {
      signal.wait(now());
      woke.store(true);
    });
    ASSERT_TRUE(wakes());
    EXPECT_TRUE(signal.wanted(now()));
  }
}

TEST(RuntimePump, PassCountersAndPending) {
  auto& diag = keyboard_listening_diagnostics();
  uint64_t count = diag.main_thread_pass_count.load();
  uint64_t t = 5000;
  Clocks clocks;
  clocks.monotonic_ms = [&] { return t; };
  std::atomic<bool> pending{true};
  run_pump_pass([&] { t += 200; }, pending, clocks);
  EXPECT_EQ(diag.main_thread_pass_count.load(), count + 1);
  EXPECT_GE(diag.main_thread_pass_millis_max.load(), 200u);
  EXPECT_FALSE(pending.load());
}

class PumpPass : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    retention_schedule().next_prune_ms = 0;
    history_prune_running() = false;
  }
  // A prune thread that a pass started writes into this fixture: it is let go
  // and has ended (clearing the flag is its last step) before the fixture goes.
  void TearDown() override {
    EXPECT_TRUE(tov::test::wait_until(
        [this] {
          {
            std::lock_guard l(mu);
            release.reset();
          }
          return !history_prune_running().load();
        },
        std::chrono::seconds(10)));
    RuntimeFixture::TearDown();
  }
  // Starts with a built live part whose pruning the test releases.
  void start_pumped() {
    auto o = options(true);
    o.prune_history_audio = [this](const std::filesystem::path& h, uint64_t limit) {
      auto [tx, rx] = oneshot_channel<int>();
      {
        std::lock_guard l(mu);
        prunes.push_back(limit);
        release = std::move(tx);
      }
      pruned.try_send(1);
      (void)rx.recv();  // until the test lets it end
    };
    auto [tx, rx] = unbounded_channel<int>();
    pruned = std::move(tx);
    pruned_rx = std::move(rx);
    start(std::move(o));
    write_ready(4712);
    ASSERT_EQ(ask("tovalmere.voice.state"), "null");
  }
  void finish_prune() {
    {
      std::lock_guard l(mu);
      release.reset();
    }
    // The thread clears the flag as its last step.
    ASSERT_TRUE(tov::test::wait_until([] { return !history_prune_running().load(); }, std::chrono::seconds(10)));
  }
  std::mutex mu;
  std::vector<uint64_t> prunes;
  Sender<int> release, pruned;
  Receiver<int> pruned_rx;
};

TEST_F(PumpPass, StepsInOrderAndRetentionAtMostOncePerMinute) {
  start_pumped();
  live->capture_pending = true;
  pump_voice_runtime();
  EXPECT_EQ(live->calls, (std::vector<std::string>{"shortcut_capture_step", "process_session_events 1000"}));
  ASSERT_TRUE(pruned_rx.recv_timeout(std::chrono::seconds(10)));
  EXPECT_EQ(prunes, std::vector<uint64_t>{2048});

  // Still running: no second thread, even past the schedule.
  now_ms += 70000;
  live->capture_pending = false;
  pump_voice_runtime();
  EXPECT_EQ(prunes.size(), 1u);
  finish_prune();

  // Finished, but before the scheduled time (1000 + 60000): nothing.
  now_ms = 60999;
  pump_voice_runtime();
  EXPECT_EQ(prunes.size(), 1u);
  // A busy session: nothing.
  now_ms = 61000;
  live->idle = false;
  pump_voice_runtime();
  EXPECT_EQ(prunes.size(), 1u);
  live->idle = true;
  pump_voice_runtime();
  ASSERT_TRUE(pruned_rx.recv_timeout(std::chrono::seconds(10)));
  EXPECT_EQ(prunes.size(), 2u);
  finish_prune();
}

TEST_F(PumpPass, ARetentionThreadThatCannotStartIsTriedAgainLater) {
  auto o = options(true);
  int refused = 0, ran = 0;
  o.start_thread = [&](std::function<void()> body) {
    if (refused++ == 0) return false;
    body();  // run here: the test needs no second thread
    return true;
  };
  o.prune_history_audio = [&](const std::filesystem::path&, uint64_t) { ++ran; };
  start(std::move(o));
  write_ready(4712);
  ASSERT_EQ(ask("tovalmere.voice.state"), "null");
  pump_voice_runtime();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(history_prune_running().load());
  EXPECT_NE(ask("tovalmere.voice.settings.read"), "Voice is unavailable.");  // the pass gave the runtime back
  now_ms += kRetentionSpacingMs;
  pump_voice_runtime();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(history_prune_running().load());
}

TEST_F(PumpPass, AnUnreadableSettingsPageSkipsTheLiveStepsButNotRetries) {
  start_pumped();
  int collected = 0;
  auto rt = take_voice_runtime();
  rt->options.retry.collect = [&](VoiceRuntime& r) {
    ++collected;
    r.pending_retry.reset();
  };
  rt->pending_retry = std::make_shared<int>(1);
  put_voice_runtime(std::move(rt));
  std::filesystem::remove(history() / "settings.md");
  std::filesystem::create_directories(history() / "settings.md");
  pump_voice_runtime();
  EXPECT_TRUE(live->calls.empty());
  EXPECT_EQ(collected, 1);
  pump_voice_runtime();
  EXPECT_EQ(collected, 1);  // only while a retry is pending
}

TEST_F(PumpPass, RetriesAreCollectedWithoutALivePart) {
  auto o = options();
  int collected = 0;
  o.retry.collect = [&](VoiceRuntime&) { ++collected; };
  start(std::move(o));
  pump_voice_runtime();
  EXPECT_EQ(collected, 0);
  auto rt = take_voice_runtime();
  rt->pending_retry = std::make_shared<int>(1);
  put_voice_runtime(std::move(rt));
  pump_voice_runtime();
  EXPECT_EQ(collected, 1);
  stop_voice_for_exit();
  pump_voice_runtime();  // an empty slot: nothing
  EXPECT_EQ(collected, 1);
}

TEST_F(PumpPass, ARequestAndAPassNeverShareTheRuntime) {
  start_pumped();
  std::string during;
  live->during_session_events = [&] { during = ask("tovalmere.voice.settings.read"); };
  pump_voice_runtime();
  // Inside the pass the slot is empty; afterwards the runtime is back.
  EXPECT_EQ(during, "Voice is unavailable.");
  EXPECT_NE(ask("tovalmere.voice.settings.read"), "Voice is unavailable.");
}

TEST_F(PumpPass, AFailedStartTellsTheUserOnce) {
  start(options());
  write_ready(4712);
  finish_voice_start();
  auto notices = events_of("dictation-notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "error");
  EXPECT_EQ(notices[0]["message"], "Dictation could not finish starting. Open Voice settings to try again.");
}

TEST_F(PumpPass, TheRealThreadStartsVoiceOnceTheServerIsReady) {
  // The thread may post once more after the test; so the app outlives it.
  static auto* shared_app = new tov::test::FakeApp();
  auto o = options(true);
  o.start_pump_thread = true;
  o.clocks.sleep_ms = [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  ASSERT_TRUE(start_voice_runtime(*shared_app, home.path(), ready_file(), std::move(o)));
  write_ready(4712);
  // The start task arrives through the main thread's queue.
  ASSERT_TRUE(tov::test::wait_until_queued(shared_app->main));
  shared_app->main.run_pending();
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(tov::test::wait_until_queued(shared_app->main));
  shared_app->main.run_pending();
  EXPECT_FALSE(live->calls.empty());
  stop_voice_for_exit();
  shared_app->main.run_pending();  // a pass already queued finds the slot empty
}

// ---- passes at rest --------------------------------------------------------------

class PumpRestTest : public PumpPass {
 protected:
  // Readings of the settings page are trusted at once: the clock is an hour on.
  VoiceRuntimeOptions rested_options(bool with_live) {
    auto o = options(with_live);
    o.clocks.wall = [] { return WallTime{wall_now().seconds + 3600, 0}; };
    o.start_thread = [](std::function<void()> body) {
      body();
      return true;
    };
    return o;
  }
  void start_rested() {
    start(rested_options(true));
    write_ready(4712);
    ASSERT_EQ(ask("tovalmere.voice.state"), "null");
    live->rest_answer = PumpRest{.wake_at_ms = 90000};
  }
  std::shared_ptr<PumpSignal> signal() {
    auto rt = take_voice_runtime();
    auto s = rt->pump_signal;
    put_voice_runtime(std::move(rt));
    return s;
  }
  fs::path settings_page() const { return history() / "settings.md"; }
  std::string page_with_limit(std::string_view limit) const {
    return "---\ntype: Page\ntitle: \"Voice settings\"\nprovider: \"local\"\nmodel: \"" +
           std::string(pinned_model_id()) + "\"\naudioLimitMb: " + std::string(limit) + "\n---\n";
  }
};

TEST_F(PumpRestTest, APassAtRestSaysWhatEndsTheRest) {
  start_rested();
  pump_voice_runtime();
  auto s = signal();
  ASSERT_TRUE(s->resting());
  // The retention run this pass started is due again a minute on, before the live part's own time.
  EXPECT_FALSE(s->wanted(now_ms + 20));
  EXPECT_FALSE(s->wanted(60999));
  EXPECT_TRUE(s->wanted(61000));
  // The settings page as watched: the one the pass read.
  tov::test::write_text(settings_page(), page_with_limit("4096"));
  EXPECT_TRUE(s->wanted(now_ms + 20));
}

TEST_F(PumpRestTest, NoRestWhileAPassMayHaveWork) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the live part has work", [this] { live->rest_answer.reset(); }},
      {"the session is busy", [this] { live->idle = false; }},
      {"the settings page cannot be read",
       [this] {
         fs::remove(settings_page());
         fs::create_directories(settings_page());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_rested();
    pump_voice_runtime();
    ASSERT_TRUE(signal()->resting());
    c.arrange();
    pump_voice_runtime();
    EXPECT_FALSE(signal()->resting());
    EXPECT_TRUE(signal()->wanted(now_ms));
    stop_voice_for_exit();
    fs::remove_all(history());
  }
}

TEST_F(PumpRestTest, NoRestWhileTheSettingsPageIsNewer) {
  // With the real clock a page made a moment ago is read again every pass.
  auto o = rested_options(true);
  o.clocks.wall = wall_now;
  start(std::move(o));
  write_ready(4712);
  ASSERT_EQ(ask("tovalmere.voice.state"), "null");
  live->rest_answer = PumpRest{};
  pump_voice_runtime();
  EXPECT_FALSE(signal()->resting());
}

TEST_F(PumpRestTest, RequestsAndTheStartTaskRing) {
  start_rested();
  pump_voice_runtime();
  auto s = signal();
  ASSERT_FALSE(s->wanted(now_ms));
  (void)ask("tovalmere.voice.settings.read");
  EXPECT_TRUE(s->wanted(now_ms));
  EXPECT_FALSE(s->wanted(now_ms));  // the ring was taken
  finish_voice_start();
  EXPECT_TRUE(s->wanted(now_ms));
}

TEST_F(PumpRestTest, WithoutTheLivePartOnlyARingEndsTheRest) {
  auto o = rested_options(false);
  int collected = 0;
  o.retry.collect = [&](VoiceRuntime&) { ++collected; };
  start(std::move(o));
  pump_voice_runtime();
  auto s = signal();
  EXPECT_TRUE(s->resting());
  EXPECT_FALSE(s->wanted(UINT64_MAX - 1));
  // A running retry rests too: its thread rings once the result is sent.
  auto rt = take_voice_runtime();
  rt->pending_retry = std::make_shared<int>(1);
  put_voice_runtime(std::move(rt));
  pump_voice_runtime();
  EXPECT_EQ(collected, 1);
  EXPECT_FALSE(s->wanted(UINT64_MAX - 1));
  s->ring();
  EXPECT_TRUE(s->wanted(UINT64_MAX - 1));
}

TEST_F(PumpRestTest, ChangesOnDiskReachTheNextPass) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  auto set_mtime = [](const fs::path& p, timespec t) {
    timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto mtime_of = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
  };
  const Case cases[] = {
      {"rewritten in the same second",
       [&](const fs::path& p) {
         timespec before = mtime_of(p);
         std::ofstream(p, std::ios::binary | std::ios::in) << page_with_limit("4096");
         set_mtime(p, {before.tv_sec, before.tv_nsec == 999999999 ? 1 : before.tv_nsec + 1});
       }},
      {"replaced by a rename with the same size and time",
       [&](const fs::path& p) {
         auto next = p.parent_path() / "settings.md.next";
         tov::test::write_text(next, page_with_limit("4096"));
         set_mtime(next, mtime_of(p));
         fs::rename(next, p);
       }},
      {"same size and time, only the change time moves",
       [&](const fs::path& p) {
         auto before = file_identity(p);
         timespec t = mtime_of(p);
         std::ofstream(p, std::ios::binary | std::ios::in) << page_with_limit("4096");
         do set_mtime(p, t);
         while (file_identity(p)->ctime_sec == before->ctime_sec && file_identity(p)->ctime_nsec == before->ctime_nsec);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_rested();
    tov::test::write_text(settings_page(), page_with_limit("2048"));
    pump_voice_runtime();
    ASSERT_EQ(live->settings_seen->settings.audio_limit_mb, 2048u);
    auto s = signal();
    ASSERT_TRUE(s->resting());
    ASSERT_FALSE(s->wanted(now_ms));
    c.change(settings_page());
    EXPECT_TRUE(s->wanted(now_ms));
    pump_voice_runtime();
    EXPECT_EQ(live->settings_seen->settings.audio_limit_mb, 4096u);
    EXPECT_EQ(ask_value("tovalmere.voice.settings.read")["audioLimitMb"], 4096);
    stop_voice_for_exit();
    fs::remove_all(history());
  }
}

TEST_F(PumpRestTest, ARequestThatWroteThePageAndTheNextPassAgree) {
  start_rested();
  pump_voice_runtime();
  auto rev = ask_value("tovalmere.voice.settings.read")["revision"].get<std::string>();
  pump_voice_runtime();
  ASSERT_TRUE(signal()->resting());
  EXPECT_EQ(ask("tovalmere.voice.settings.update", Json{{"expectedRevision", rev}, {"audioLimitMb", 4096}}), "null");
  EXPECT_TRUE(signal()->wanted(now_ms));
  pump_voice_runtime();
  EXPECT_EQ(live->settings_seen->settings.audio_limit_mb, 4096u);
}

}  // namespace
}  // namespace tov::voice
