#pragma once
// A scriptable stand-in for the speech library, for tests: every call answers
// what the script says, may block until the abort callback fires, and the
// counters show leaks (objects still alive) and overlapping calls on a model.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe/transcribe_api.h"

namespace tov::transcribe {

// What one stream feed answers: its status and the texts the stream shows after it.
struct FakeFeed {
  int32_t status = 0;
  std::string committed{};
  std::string tentative{};
  bool block_until_abort = false;
};

struct FakeScript {
  std::string version = "0.2.2";
  int32_t load_status = 0;
  int32_t session_status = 0;
  int32_t run_status = 0;
  std::string run_text{};
  bool run_text_absent = false;
  bool run_blocks_until_abort = false;
  int32_t stream_begin_status = 0;
  std::vector<FakeFeed> feeds{};  // consumed in order; past the end: status 0, texts unchanged
  int32_t finalize_status = 0;
  std::string final_committed{};
  bool feed_blocks_after_script = false;
};

struct FakeCounters {
  int64_t live_models = 0;
  int64_t live_sessions = 0;
  int64_t live_texts = 0;
  int64_t overlaps = 0;  // calls that found another call running on the same model
  int64_t loads = 0;
  int64_t runs = 0;
  int64_t feeds = 0;
  std::vector<int32_t> fed_sizes;  // sample count of every run and feed
  std::string last_load_path;
};

const TranscribeApi& fake_transcribe_api();

// Replaces the script and clears the counters.
void reset_fake_transcribe(FakeScript script);
FakeCounters fake_transcribe_counters();
// Blocks until `count` calls in total have entered a wait for their abort
// callback; false when `within` passed first, so a broken case fails fast.
[[nodiscard]] bool wait_fake_transcribe_blocked(int64_t count,
                                                std::chrono::milliseconds within = std::chrono::seconds(10));

}  // namespace tov::transcribe
