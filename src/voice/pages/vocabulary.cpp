#include "voice/pages/vocabulary.h"

#include <algorithm>
#include <vector>

#include "voice/pages/unicode_vocabulary.h"

namespace tov::voice {
namespace {

struct Candidate {
  size_t start;
  size_t end;
  size_t weight;
  size_t row;
};

}  // namespace

std::string apply_vocabulary(std::string_view transcript, std::span<const VocabularyRow> rows) {
  if (rows.empty() || transcript.empty()) return std::string(transcript);
  std::vector<std::string> spoken;
  spoken.reserve(rows.size());
  bool any = false;
  for (const auto& row : rows) {
    spoken.push_back(fold_spoken_form(row.spoken));
    any = any || !spoken.back().empty();
  }
  if (!any) return std::string(transcript);

  auto prepared = prepare_caseless_transcript(transcript);
  std::vector<Candidate> candidates;
  for (size_t r = 0; r < rows.size(); ++r)
    for (const auto& m : find_spoken_form(prepared, spoken[r])) candidates.push_back({m.start, m.end, m.weight, r});
  if (candidates.empty()) return std::string(transcript);
  // Per start: the greatest weight first, then the earliest row.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.start != y.start) return x.start < y.start;
    if (x.weight != y.weight) return x.weight > y.weight;
    return x.row < y.row;
  });

  std::string out;
  out.reserve(transcript.size());
  size_t m = 0;
  size_t next = 0;
  while (m < transcript.size()) {
    // Candidates that start inside a replaced span are never considered.
    while (next < candidates.size() && candidates[next].start < m) ++next;
    if (next == candidates.size()) break;
    const Candidate& c = candidates[next];
    // Candidate starts lie on scalar boundaries, so copying up to one copies whole scalar values.
    out.append(transcript.substr(m, c.start - m));
    out += rows[c.row].replacement;
    m = c.end;
  }
  if (m < transcript.size()) out.append(transcript.substr(m));
  return out;
}

}  // namespace tov::voice
