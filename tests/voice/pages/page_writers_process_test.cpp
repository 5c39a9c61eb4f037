// Two processes on one home updating the settings and vocabulary pages in
// read-then-update loops: no update that was accepted may be lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "support/test_env.h"
#include "voice/pages/page_store_test_util.h"
#include "voice/pages/settings_store.h"
#include "voice/pages/vocabulary_store.h"

namespace tov::voice {
namespace {

constexpr const char* kWriterEnv = "TOVALMERE_TEST_PAGE_WRITER";
constexpr int kRounds = 300;
constexpr std::string_view kModel = "voxtral-mini-4b-realtime-2602-q4-k-m";

VoiceSettings defaults() { return default_voice_settings("local", kModel); }

std::string this_binary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Run as a child of the test below ("<page kind>:<folder>:<writer number>"):
// says it is ready, waits for the start, then reads and updates the page
// kRounds times, printing "accepted <read revision> <new revision> <update>"
// for every update the store took.
TEST(PageWriterChild, UpdatesInALoop) {
  const char* job = std::getenv(kWriterEnv);
  if (!job) GTEST_SKIP() << "run by PageWriters only";
  std::string text = job;
  size_t a = text.find(':'), b = text.rfind(':');
  ASSERT_TRUE(a != std::string::npos && b > a);
  std::string kind = text.substr(0, a);
  std::filesystem::path dir = text.substr(a + 1, b - a - 1);
  int writer = std::stoi(text.substr(b + 1));
  // A wider window between the comparison and the rename.
  testing::HookedFs slow;
  slow.before_rename = [](const std::filesystem::path&, const std::filesystem::path&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  ScopedHistoryFs scoped(slow);
  test::write_text(dir / ("ready-" + std::to_string(writer)), "");
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / "go"); }, std::chrono::seconds(60)));
  for (int i = 0; i < kRounds; ++i) {
    if (kind == "settings") {
      auto read = read_voice_settings(dir / "settings.md", defaults());
      ASSERT_TRUE(read);
      VoiceSettings next = read->settings;
      // Never the default, whose line the page leaves out: every update
      // writes bytes the page never held before.
      next.audio_limit_mb = 10000 + static_cast<uint64_t>(writer) * 1000 + static_cast<uint64_t>(i);
      auto saved = save_voice_settings(dir / "settings.md", next, read->revision);
      if (saved)
        std::cout << "accepted " << read->revision << " " << saved->revision << " " << next.audio_limit_mb << "\n";
      else
        ASSERT_EQ(saved.error().kind, SettingsError::Kind::Changed);
    } else {
      auto read = read_vocabulary(dir / "vocabulary.md");
      ASSERT_TRUE(read);
      const std::string spoken = format_braces("w{}n{}", writer, i);
      auto saved = add_vocabulary_entry(dir / "vocabulary.md", spoken, "x", read->revision);
      if (saved)
        std::cout << "accepted " << read->revision << " " << saved->revision << " " << spoken << "\n";
      else
        ASSERT_EQ(saved.error().kind, VocabularyError::Kind::Changed);
    }
  }
}

struct Accepted {
  std::string next_revision;
  std::string update;
};

// Runs two writers against the page in `dir` at once and gathers what each
// was told was accepted, keyed by the revision the update was made from.
// Also fails the test when two updates were accepted from one revision.
std::map<std::string, Accepted> race(const std::string& kind, const std::filesystem::path& dir, size_t* total) {
  std::vector<std::unique_ptr<test::Spawned>> writers;
  for (int w = 1; w <= 2; ++w) {
    test::RunOptions o;
    o.env[kWriterEnv] = kind + ":" + dir.string() + ":" + std::to_string(w);
    writers.push_back(std::make_unique<test::Spawned>(
        std::vector<std::string>{this_binary(), "--gtest_filter=PageWriterChild.UpdatesInALoop"}, o));
  }
  EXPECT_TRUE(test::wait_until(
      [&] { return std::filesystem::exists(dir / "ready-1") && std::filesystem::exists(dir / "ready-2"); },
      std::chrono::seconds(60)));
  test::write_text(dir / "go", "");
  std::map<std::string, Accepted> accepted;
  std::vector<std::string> twice;
  *total = 0;
  for (auto& w : writers) {
    auto r = w->stop(0, std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string word, from, to, update;
    while (lines >> word) {
      if (word != "accepted") continue;
      lines >> from >> to >> update;
      ++*total;
      if (!accepted.emplace(from, Accepted{to, update}).second) twice.push_back(from);
    }
  }
  EXPECT_TRUE(twice.empty()) << kind << ": " << twice.size() << " revisions had two updates accepted, the first "
                             << twice.front();
  return accepted;
}

// The accepted updates, followed from the first revision: each was made from
// the page the one before it wrote. Answers them in that order.
std::vector<Accepted> chain(const std::map<std::string, Accepted>& accepted, std::string from) {
  std::vector<Accepted> order;
  for (auto it = accepted.find(from); it != accepted.end() && order.size() <= accepted.size();
       it = accepted.find(from)) {
    order.push_back(it->second);
    from = it->second.next_revision;
  }
  return order;
}

TEST(PageWriters, TwoProcessesLoseNoSettingsUpdate) {
  test::TempDir dir;
  auto first = read_voice_settings(dir / "settings.md", defaults());
  ASSERT_TRUE(first);
  size_t total = 0;
  auto accepted = race("settings", dir.path(), &total);
  ASSERT_GT(total, 0u);
  EXPECT_EQ(accepted.size(), total);
  auto order = chain(accepted, first->revision);
  EXPECT_EQ(order.size(), total);
  auto now = read_voice_settings(dir / "settings.md", defaults());
  ASSERT_TRUE(now);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(now->revision, order.back().next_revision);
  EXPECT_EQ(std::to_string(now->settings.audio_limit_mb), order.back().update);
}

TEST(PageWriters, TwoProcessesLoseNoVocabularyUpdate) {
  test::TempDir dir;
  auto first = read_vocabulary(dir / "vocabulary.md");
  ASSERT_TRUE(first);
  size_t total = 0;
  auto accepted = race("vocabulary", dir.path(), &total);
  ASSERT_GT(total, 0u);
  EXPECT_EQ(accepted.size(), total);
  EXPECT_EQ(chain(accepted, first->revision).size(), total);
  auto now = read_vocabulary(dir / "vocabulary.md");
  ASSERT_TRUE(now);
  std::set<std::string> kept, told;
  for (const auto& e : now->entries) kept.insert(e.spoken);
  for (const auto& [from, a] : accepted) told.insert(a.update);
  EXPECT_EQ(kept, told);
  EXPECT_EQ(now->entries.size(), total);
}

}  // namespace
}  // namespace tov::voice
