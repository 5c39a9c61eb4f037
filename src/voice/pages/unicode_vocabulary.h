#pragma once
// Caseless, cluster- and word-bounded matching for the vocabulary: NFC,
// full case folding and the default UAX #29 grapheme and word boundaries,
// all on the Unicode 16.0 tables of unicode_tables.h.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tov::voice {

// One scalar value of a UTF-8 text and where its bytes lie. Invalid bytes
// read as U+FFFD, one per maximal invalid subpart, so no input is refused.
struct DecodedScalar {
  char32_t code_point;
  size_t offset;
  size_t length;
};
std::vector<DecodedScalar> decode_utf8_lossy(std::string_view text);

std::u32string nfc(std::u32string_view text);
std::string nfc_utf8(std::string_view text);
// Full case folding (CaseFolding.txt statuses C and F) of every scalar value.
std::u32string case_fold(std::u32string_view text);
std::string case_fold_utf8(std::string_view text);

// Boundary positions, as indices into `text`, 0 and text.size() included
// (a lone 0 for the empty text).
std::vector<size_t> grapheme_boundaries(std::u32string_view text);
std::vector<size_t> word_boundaries(std::u32string_view text);

// Everything the matcher derives from one transcript.
struct CaselessTranscript {
  std::string normalized;  // each extended grapheme cluster in NFC, separately
  std::string folded;      // `normalized` with every scalar value case folded
  std::vector<std::pair<size_t, size_t>> cluster_map;  // (normalized offset, input offset) at cluster boundaries
  std::vector<std::pair<size_t, size_t>> fold_map;     // (folded offset, normalized offset) around each scalar
  std::vector<size_t> word_boundaries;                 // normalized offsets, 0 and the length included
};
CaselessTranscript prepare_caseless_transcript(std::string_view transcript);

// A spoken form as the matcher searches it: NFC as a whole, then folded.
std::string fold_spoken_form(std::string_view spoken);

// One accepted occurrence: input byte offsets and the number of normalized
// scalar values it covers.
struct SpokenFormMatch {
  size_t start;
  size_t end;
  size_t weight;
  bool operator==(const SpokenFormMatch&) const = default;
};
// The occurrences of an already folded spoken form, left to right without
// overlap, that start and end on word and cluster boundaries; sorted by
// (start, end), each once. An empty form never matches.
std::vector<SpokenFormMatch> find_spoken_form(const CaselessTranscript& transcript, std::string_view folded_spoken);

}  // namespace tov::voice
