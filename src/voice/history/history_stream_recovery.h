#pragma once
// The durable part of a while-speaking capture's streaming commits: what a
// crash left of the "## Streaming commits" section, read leniently so every
// complete, checked commit line before a torn or broken one is kept.
#include <string>
#include <string_view>
#include <vector>

#include "voice/history/history_codec_validation.h"

namespace tov::voice {

struct DurableCommits {
  std::vector<CommitRecord> records;  // sequence 1, 2, 3 ... in order
  // Something after the kept records was complete on disk but unusable.
  bool cut_short = false;
};

// The bytes a crash cannot have torn: through the last LF, and before the
// first invalid UTF-8 sequence when there is one. Always valid UTF-8.
std::string_view durable_prefix_bytes(std::string_view bytes);

// Failure: "the streaming section is absent or duplicated".
CodecResult<DurableCommits> recover_durable_prefix(std::string_view bytes);

// The texts concatenated without separator.
std::string join_commit_texts(const std::vector<CommitRecord>& records);

}  // namespace tov::voice
