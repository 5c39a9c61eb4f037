/*
 * Recovers what a crash left of a capture's streaming commits. durable_prefix_bytes stops before
 * the first invalid UTF-8 sequence and then cuts back to the last LF. recover_durable_prefix
 * splits that prefix into lines and finds the single "## Streaming commits" heading. It then keeps
 * the four-space-indented commit records that follow, while each one parses, carries the next
 * number and matches its SHA-256. join_commit_texts rebuilds the transcript from the kept records.
 */
#include "voice/history/history_stream_recovery.h"

#include <optional>

#include "base/sha256.h"
#include "base/text.h"

namespace tov::voice {

namespace {

// Bytes up to and including the last LF of `bytes`; empty without one.
std::string_view through_last_lf(std::string_view bytes) {
  size_t lf = bytes.rfind('\n');
  return lf == std::string_view::npos ? std::string_view{} : bytes.substr(0, lf + 1);
}

size_t first_invalid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t len = utf8_sequence_length(bytes, i, bad);
    // A zero length marks an invalid sequence, and its start is where the durable prefix ends.
    if (len == 0) return i;
    i += len;
  }
  return bytes.size();
}

}  // namespace

std::string_view durable_prefix_bytes(std::string_view bytes) {
  // A last line without LF was never completely written.
  return through_last_lf(bytes.substr(0, first_invalid_utf8(bytes)));
}

CodecResult<DurableCommits> recover_durable_prefix(std::string_view bytes) {
  DurableCommits out;
  const std::string_view durable = durable_prefix_bytes(bytes);
  // A complete line after an invalid byte was more than a torn write.
  if (bytes.find('\n', durable.size()) != std::string_view::npos) out.cut_short = true;

  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < durable.size()) {
    size_t lf = durable.find('\n', at);
    // The durable prefix always ends with LF, so find never yields npos here.
    std::string_view line = durable.substr(at, lf - at);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = lf + 1;
  }

  size_t heading = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "## Streaming commits") continue;
    if (heading != lines.size()) return std::unexpected(std::string("the streaming section is absent or duplicated"));
    heading = i;
  }
  if (heading == lines.size()) return std::unexpected(std::string("the streaming section is absent or duplicated"));

  for (size_t i = heading + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() > 2 && line.starts_with("## ")) break;
    if (line.empty()) continue;
    std::optional<CommitRecord> record;
    if (line.size() >= 4 && line.starts_with("    ")) record = parse_commit_record(line.substr(4));
    // After records 1 and 2, a line numbered 4 stops the scan: two records are kept and cut_short
    // is set.
    if (!record || record->sequence != out.records.size() + 1 || record->sha256 != sha256_hex(record->text)) {
      out.cut_short = true;
      break;
    }
    out.records.push_back(std::move(*record));
  }
  return out;
}

std::string join_commit_texts(const std::vector<CommitRecord>& records) {
  std::string out;
  for (const auto& r : records) out += r.text;
  return out;
}

}  // namespace tov::voice
