#pragma once
// The vocabulary's replacement pass over a transcript.
#include <span>
#include <string>
#include <string_view>

namespace tov::voice {

// One vocabulary row as the matcher sees it; the rows' order is their rank.
struct VocabularyRow {
  std::string spoken;
  std::string replacement;
  bool operator==(const VocabularyRow&) const = default;
};

// Replaces every occurrence of a row's spoken form that starts and ends on
// word and cluster boundaries, ignoring case and Unicode representation. At
// each position the longest match wins, then the earlier row; replacements
// are written as stored and never searched again. Text nothing covers is
// copied byte for byte, so with no match the result equals the transcript.
std::string apply_vocabulary(std::string_view transcript, std::span<const VocabularyRow> rows);

}  // namespace tov::voice
