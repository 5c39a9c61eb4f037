/*
 * Prepares a transcript for a search of spoken forms that ignores case and Unicode normalization,
 * and runs that search. Lookups into sorted property tables feed hand-written NFC, full case
 * folding, grapheme-cluster segmentation and word segmentation over code points.
 * prepare_caseless_transcript carries the input through three byte spaces (input, NFC-normalized
 * and case-folded), recording offset maps between neighbouring spaces and the normalized word
 * boundaries. find_spoken_form searches the folded text for a form made by fold_spoken_form and
 * maps each hit back through those maps. It keeps only hits that start and end on word and cluster
 * boundaries, so each match is a byte range of the original transcript.
 */
#include "voice/pages/unicode_vocabulary.h"

#include <algorithm>

#include "base/text.h"
#include "voice/pages/unicode_tables.h"

namespace tov::voice {
namespace {

using unicode::ConjunctBreak;
using unicode::GraphemeBreak;
using unicode::WordBreak;

// These defaults describe a code point that lies in no segment range.
struct SegmentProps {
  GraphemeBreak grapheme = GraphemeBreak::Other;
  WordBreak word = WordBreak::Other;
  bool pictographic = false;
  ConjunctBreak conjunct = ConjunctBreak::None;
};

// The ranges must be sorted by first and must not overlap. upper_bound finds the first range
// starting past cp, so the range before it is the only candidate; a cp beyond that range's last
// falls in a gap and gets the defaults.
SegmentProps segment_props(char32_t cp) {
  const auto* begin = unicode::kSegmentRanges;
  const auto* end = begin + unicode::kSegmentRangeCount;
  const auto* it =
      std::upper_bound(begin, end, cp, [](char32_t v, const unicode::SegmentRange& r) { return v < r.first; });
  if (it == begin) return {};
  --it;
  if (cp > it->last) return {};
  return {static_cast<GraphemeBreak>(it->grapheme), static_cast<WordBreak>(it->word), it->pictographic != 0,
          static_cast<ConjunctBreak>(it->conjunct)};
}

uint8_t combining_class(char32_t cp) {
  // Every code point below 0x300 answers 0 without a search.
  if (cp < 0x300) return 0;
  const auto* begin = unicode::kCombiningClassRanges;
  const auto* end = begin + unicode::kCombiningClassRangeCount;
  const auto* it = std::upper_bound(begin, end, cp,
                                    [](char32_t v, const unicode::CombiningClassRange& r) { return v < r.first; });
  if (it == begin) return 0;
  --it;
  return cp <= it->last ? it->combining_class : 0;
}

// Exact match in a table sorted by code_point; answers nullptr when cp has no decomposition.
const unicode::CanonicalDecomposition* find_decomposition(char32_t cp) {
  const auto* begin = unicode::kCanonicalDecompositions;
  const auto* end = begin + unicode::kCanonicalDecompositionCount;
  const auto* it = std::lower_bound(
      begin, end, cp, [](const unicode::CanonicalDecomposition& d, char32_t v) { return d.code_point < v; });
  return it != end && it->code_point == cp ? it : nullptr;
}

// Hangul syllables are not in the decomposition or composition tables; they are split and joined
// arithmetically from these bases and counts, giving 19 × 21 × 28 = 11172 syllables.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

// Decomposes fully: each table result is decomposed again, so the output holds only code points
// without an entry. A syllable yields a trailing consonant only when s % 28 is nonzero; for
// example, 0xAC01 gives s = 1 and so 0x1100, 0x1161 and 0x11A8.
void decompose(char32_t cp, std::u32string& out) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    char32_t s = cp - kSBase;
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    if (s % kTCount) out += kTBase + s % kTCount;
    return;
  }
  const auto* d = find_decomposition(cp);
  if (!d) {
    out += cp;
    return;
  }
  decompose(d->first, out);
  // A second of 0 marks a decomposition into a single code point.
  if (d->second) decompose(d->second, out);
}

// The primary composite of a pair, or 0.
char32_t compose_pair(char32_t first, char32_t second) {
  // A lead plus a vowel gives a syllable with no trailing consonant: 0x1100 with 0x1161 gives
  // 0xAC00.
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount)
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  // A syllable takes a trailing consonant only if it has none yet. kTBase itself is excluded
  // because it stands for offset zero, so 0xAC00 with 0x11A8 gives 0xAC01.
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
      second < kTBase + kTCount)
    return first + (second - kTBase);
  // Any other pair is looked up in a table sorted by first, then by second.
  const auto* begin = unicode::kCanonicalCompositions;
  const auto* end = begin + unicode::kCanonicalCompositionCount;
  const auto* it = std::lower_bound(begin, end, std::pair{first, second},
                                    [](const unicode::CanonicalComposition& c, std::pair<char32_t, char32_t> v) {
                                      return c.first < v.first || (c.first == v.first && c.second < v.second);
                                    });
  return it != end && it->first == first && it->second == second ? it->composite : 0;
}

const unicode::CaseFold* find_fold(char32_t cp) {
  const auto* begin = unicode::kCaseFolds;
  const auto* end = begin + unicode::kCaseFoldCount;
  const auto* it = std::lower_bound(begin, end, cp,
                                    [](const unicode::CaseFold& f, char32_t v) { return f.code_point < v; });
  return it != end && it->code_point == cp ? it : nullptr;
}

// A fold can be several code points, and zero entries in `to` are skipped. A code point with no
// entry is copied unchanged.
void append_fold(char32_t cp, std::u32string& out) {
  const auto* f = find_fold(cp);
  if (!f) {
    out += cp;
    return;
  }
  for (char32_t c : f->to)
    if (c) out += c;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8_append(out, c);
  return out;
}

// Invalid UTF-8 becomes U+FFFD, one for each rejected sequence, so callers never see a decoding
// failure.
std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  for (const auto& s : decode_utf8_lossy(text)) out += s.code_point;
  return out;
}

bool is_hard_word_break(WordBreak w) { return w == WordBreak::CR || w == WordBreak::LF || w == WordBreak::Newline; }
bool is_word_ignorable(WordBreak w) {
  return w == WordBreak::Extend || w == WordBreak::Format || w == WordBreak::ZWJ;
}
bool is_ahletter(WordBreak w) { return w == WordBreak::ALetter || w == WordBreak::HebrewLetter; }
bool is_midnumletq(WordBreak w) { return w == WordBreak::MidNumLet || w == WordBreak::SingleQuote; }


// The pair whose first offset equals `key` (the first such pair), if any.
const std::pair<size_t, size_t>* find_first(const std::vector<std::pair<size_t, size_t>>& map, size_t key) {
  // The map must be sorted by its first offset. Several pairs can share one offset, and
  // lower_bound lands on the first of them.
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const std::pair<size_t, size_t>& p, size_t v) { return p.first < v; });
  return it != map.end() && it->first == key ? &*it : nullptr;
}

}  // namespace

// Each entry keeps the code point with the byte offset and byte length it came from. When
// utf8_sequence_length answers 0, one U+FFFD is recorded spanning the `bad` bytes it reports, and
// decoding resumes after them.
std::vector<DecodedScalar> decode_utf8_lossy(std::string_view text) {
  std::vector<DecodedScalar> out;
  out.reserve(text.size());
  size_t i = 0, bad;
  while (i < text.size()) {
    size_t n = utf8_sequence_length(text, i, bad);
    if (n == 0) {
      out.push_back({U'\uFFFD', i, bad});
      i += bad;
      continue;
    }
    size_t j = i;
    out.push_back({utf8_next(text, j), i, n});
    i += n;
  }
  return out;
}

// Works in three passes: full decomposition, canonical ordering, then composition.
std::u32string nfc(std::u32string_view text) {
  std::u32string d;
  d.reserve(text.size());
  for (char32_t c : text) decompose(c, d);
  // Canonical ordering: a stable sort of every run of non-starters by class.
  for (size_t i = 1; i < d.size(); ++i) {
    uint8_t c = combining_class(d[i]);
    if (c == 0) continue;
    size_t j = i;
    while (j > 0) {
      uint8_t p = combining_class(d[j - 1]);
      // Stops at a starter or at a class not above this one, so equal classes keep their order.
      if (p == 0 || p <= c) break;
      std::swap(d[j - 1], d[j]);
      --j;
    }
  }
  std::u32string out;
  out.reserve(d.size());
  // Index in out of the last starter, npos until one is kept; non-starters at the start of the
  // text are copied as they are.
  size_t starter = std::u32string::npos;
  for (char32_t c : d) {
    uint8_t cc = combining_class(c);
    if (starter != std::u32string::npos) {
      // A character may join the last starter if it directly follows it in out, or if the last
      // character in out is a non-starter of lower class. A starter that does not directly follow
      // never composes. A composed character is not appended, so the next one is tried against the
      // new composite.
      bool adjacent = starter + 1 == out.size();
      uint8_t last = adjacent ? 0 : combining_class(out.back());
      if (adjacent || (last != 0 && last < cc)) {
        if (char32_t composite = compose_pair(out[starter], c)) {
          out[starter] = composite;
          continue;
        }
      }
    }
    // Only a character that is appended and has class 0 becomes the new starter.
    if (cc == 0) starter = out.size();
    out += c;
  }
  return out;
}

std::string nfc_utf8(std::string_view text) { return to_utf8(nfc(to_code_points(text))); }

std::u32string case_fold(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) append_fold(c, out);
  return out;
}

std::string case_fold_utf8(std::string_view text) { return to_utf8(case_fold(to_code_points(text))); }

// Answers the code-point indexes where clusters begin, with 0 first and text.size() last; empty
// text answers just {0}. Each pair of neighbours is tested against the rules in order and the
// first matching rule decides. The state flags carry what the rules need to know about earlier
// text.
std::vector<size_t> grapheme_boundaries(std::u32string_view text) {
  std::vector<size_t> out{0};
  if (text.empty()) return out;
  SegmentProps prev = segment_props(text[0]);
  bool pictographic_run = prev.pictographic;  // the text so far ends in ExtPict Extend*
  bool zwj_after_pictographic = false;        // ... ExtPict Extend* ZWJ
  size_t regional_run = prev.grapheme == GraphemeBreak::RegionalIndicator ? 1 : 0;
  bool conjunct_consonant = prev.conjunct == ConjunctBreak::Consonant;  // Consonant [Extend Linker]*
  bool conjunct_linker = false;                                         // ... with a Linker among them
  for (size_t i = 1; i < text.size(); ++i) {
    SegmentProps cur = segment_props(text[i]);
    GraphemeBreak a = prev.grapheme, b = cur.grapheme;
    bool joined;
    if (a == GraphemeBreak::CR && b == GraphemeBreak::LF) {
      joined = true;
    } else if (a == GraphemeBreak::Control || a == GraphemeBreak::CR || a == GraphemeBreak::LF ||
               b == GraphemeBreak::Control || b == GraphemeBreak::CR || b == GraphemeBreak::LF) {
      joined = false;
    } else if (a == GraphemeBreak::L && (b == GraphemeBreak::L || b == GraphemeBreak::V || b == GraphemeBreak::LV ||
                                         b == GraphemeBreak::LVT)) {
      joined = true;
    } else if ((a == GraphemeBreak::LV || a == GraphemeBreak::V) && (b == GraphemeBreak::V || b == GraphemeBreak::T)) {
      joined = true;
    } else if ((a == GraphemeBreak::LVT || a == GraphemeBreak::T) && b == GraphemeBreak::T) {
      joined = true;
    } else if (b == GraphemeBreak::Extend || b == GraphemeBreak::ZWJ || b == GraphemeBreak::SpacingMark ||
               a == GraphemeBreak::Prepend) {
      joined = true;
    } else if (cur.conjunct == ConjunctBreak::Consonant && conjunct_consonant && conjunct_linker) {
      joined = true;
    } else if (zwj_after_pictographic && cur.pictographic) {
      joined = true;
    } else if (a == GraphemeBreak::RegionalIndicator && b == GraphemeBreak::RegionalIndicator) {
      // Regional indicators pair off. regional_run counts the indicators ending at prev, and an
      // odd count joins while an even count breaks. With four in a row, the runs 1, 2, 3 at i = 1,
      // 2, 3 give join, break, join: two clusters of two.
      joined = regional_run % 2 == 1;
    } else {
      joined = false;
    }
    if (!joined) out.push_back(i);

    // Computed before pictographic_run is updated, because it asks whether the text before this
    // ZWJ ended in ExtPict Extend*.
    zwj_after_pictographic = b == GraphemeBreak::ZWJ && pictographic_run;
    pictographic_run = cur.pictographic || (b == GraphemeBreak::Extend && pictographic_run);
    regional_run = b == GraphemeBreak::RegionalIndicator ? regional_run + 1 : 0;
    // A consonant starts a new conjunct run with no linker yet. A linker marks the run, an Extend
    // continues it, and anything else ends it.
    if (cur.conjunct == ConjunctBreak::Consonant) {
      conjunct_consonant = true;
      conjunct_linker = false;
    } else if (conjunct_consonant && cur.conjunct == ConjunctBreak::Linker) {
      conjunct_linker = true;
    } else if (!(conjunct_consonant && cur.conjunct == ConjunctBreak::Extend)) {
      conjunct_consonant = false;
      conjunct_linker = false;
    }
    prev = cur;
  }
  out.push_back(text.size());
  return out;
}

// Output has the same shape as grapheme_boundaries. The rules that look past ignorable characters
// use base and next_base, so A and AA are the base characters one and two back, and B2 is the base
// character after i.
std::vector<size_t> word_boundaries(std::u32string_view text) {
  std::vector<size_t> out{0};
  const size_t n = text.size();
  if (n == 0) return out;
  std::vector<WordBreak> wb(n);
  std::vector<bool> pict(n);
  for (size_t i = 0; i < n; ++i) {
    auto p = segment_props(text[i]);
    wb[i] = p.word;
    pict[i] = p.pictographic;
  }
  // Extend, Format and ZWJ belong to the character before them, except at the
  // start and after a line break; `base` names the character each one joins.
  std::vector<size_t> base(n);
  // Example: for a, x, b where x is Extend, base is {0, 0, 2}. x is looked through, so a and b
  // count as neighbours for the letter rules.
  for (size_t i = 0; i < n; ++i)
    base[i] = (i > 0 && is_word_ignorable(wb[i]) && !is_hard_word_break(wb[i - 1])) ? base[i - 1] : i;
  std::vector<size_t> next_base(n + 1, n);
  // next_base[i] is the first base character after i, or n when there is none; the extra slot lets
  // next_base[i + 1] be read at the last index.
  for (size_t i = n; i-- > 0;) next_base[i] = (i + 1 < n && base[i + 1] == i + 1) ? i + 1 : next_base[i + 1];
  // Regional indicators in a row, counted over base characters.
  std::vector<size_t> regional_run(n, 0);
  // Counted only at base characters and chained through the previous base, whose count stays 0
  // when it is not a regional indicator.
  for (size_t i = 0; i < n; ++i) {
    if (base[i] != i || wb[i] != WordBreak::RegionalIndicator) continue;
    regional_run[i] = 1 + (i > 0 ? regional_run[base[i - 1]] : 0);
  }
  // Stands for "no character" beyond either end of the text, so rules that need AA or B2 do not
  // match there.
  constexpr WordBreak kNone = static_cast<WordBreak>(0xFF);
  for (size_t i = 1; i < n; ++i) {
    WordBreak a = wb[i - 1], b = wb[i];
    bool joined;
    if (a == WordBreak::CR && b == WordBreak::LF) {
      joined = true;
    } else if (is_hard_word_break(a) || is_hard_word_break(b)) {
      joined = false;
    } else if (a == WordBreak::ZWJ && pict[i]) {
      joined = true;
    } else if (a == WordBreak::WSegSpace && b == WordBreak::WSegSpace) {
      joined = true;
    } else if (is_word_ignorable(b)) {
      joined = true;
    } else {
      size_t p = base[i - 1];
      WordBreak A = wb[p];
      WordBreak AA = p > 0 ? wb[base[p - 1]] : kNone;
      size_t nx = next_base[i];
      WordBreak B2 = nx < n ? wb[nx] : kNone;
      if (is_ahletter(A) && is_ahletter(b)) {
        joined = true;
      } else if (is_ahletter(A) && (b == WordBreak::MidLetter || is_midnumletq(b)) && is_ahletter(B2)) {
        joined = true;
      } else if (is_ahletter(AA) && (A == WordBreak::MidLetter || is_midnumletq(A)) && is_ahletter(b)) {
        joined = true;
      } else if (A == WordBreak::HebrewLetter && b == WordBreak::SingleQuote) {
        joined = true;
      } else if (A == WordBreak::HebrewLetter && b == WordBreak::DoubleQuote && B2 == WordBreak::HebrewLetter) {
        joined = true;
      } else if (AA == WordBreak::HebrewLetter && A == WordBreak::DoubleQuote && b == WordBreak::HebrewLetter) {
        joined = true;
      } else if (A == WordBreak::Numeric && b == WordBreak::Numeric) {
        joined = true;
      } else if (is_ahletter(A) && b == WordBreak::Numeric) {
        joined = true;
      } else if (A == WordBreak::Numeric && is_ahletter(b)) {
        joined = true;
      } else if (AA == WordBreak::Numeric && (A == WordBreak::MidNum || is_midnumletq(A)) &&
                 b == WordBreak::Numeric) {
        joined = true;
      } else if (A == WordBreak::Numeric && (b == WordBreak::MidNum || is_midnumletq(b)) &&
                 B2 == WordBreak::Numeric) {
        joined = true;
      } else if (A == WordBreak::Katakana && b == WordBreak::Katakana) {
        joined = true;
      } else if ((is_ahletter(A) || A == WordBreak::Numeric || A == WordBreak::Katakana ||
                  A == WordBreak::ExtendNumLet) &&
                 b == WordBreak::ExtendNumLet) {
        joined = true;
      } else if (A == WordBreak::ExtendNumLet &&
                 (is_ahletter(b) || b == WordBreak::Numeric || b == WordBreak::Katakana)) {
        joined = true;
      } else if (A == WordBreak::RegionalIndicator && b == WordBreak::RegionalIndicator) {
        // Same pairing as in grapheme_boundaries, using the run that ends at the base character
        // before i.
        joined = regional_run[p] % 2 == 1;
      } else {
        joined = false;
      }
    }
    if (!joined) out.push_back(i);
  }
  out.push_back(n);
  return out;
}

// cluster_map pairs normalized offsets with input offsets, fold_map pairs folded offsets with
// normalized offsets, and word_boundaries holds normalized offsets. find_spoken_form needs all
// three sorted by their first offset.
CaselessTranscript prepare_caseless_transcript(std::string_view transcript) {
  CaselessTranscript out;
  auto scalars = decode_utf8_lossy(transcript);
  std::u32string cps;
  cps.reserve(scalars.size());
  for (const auto& s : scalars) cps += s.code_point;
  // The index one past the last scalar maps to the end of the transcript, which is where the final
  // cluster ends.
  auto input_offset = [&](size_t index) { return index < scalars.size() ? scalars[index].offset : transcript.size(); };

  auto clusters = grapheme_boundaries(cps);
  out.cluster_map.push_back({0, 0});
  // Normalizing cluster by cluster makes every cluster boundary a point where input and normalized
  // bytes line up, so each cluster's start and end can be recorded. Neighbouring clusters record
  // the same point twice, and unique removes the copy below.
  for (size_t k = 0; k + 1 < clusters.size(); ++k) {
    size_t start = clusters[k], end = clusters[k + 1];
    out.cluster_map.push_back({out.normalized.size(), input_offset(start)});
    out.normalized += to_utf8(nfc(std::u32string_view(cps).substr(start, end - start)));
    out.cluster_map.push_back({out.normalized.size(), input_offset(end)});
  }
  std::sort(out.cluster_map.begin(), out.cluster_map.end());
  out.cluster_map.erase(std::unique(out.cluster_map.begin(), out.cluster_map.end()), out.cluster_map.end());

  auto normalized = decode_utf8_lossy(out.normalized);
  std::u32string normalized_cps;
  normalized_cps.reserve(normalized.size());
  std::u32string folding;
  // Each normalized code point's fold records its start and end. fold_map therefore grows in
  // offset order and needs no sort, and an offset inside one code point's fold has no entry.
  for (const auto& s : normalized) {
    normalized_cps += s.code_point;
    out.fold_map.push_back({out.folded.size(), s.offset});
    folding.clear();
    append_fold(s.code_point, folding);
    for (char32_t c : folding) utf8_append(out.folded, c);
    out.fold_map.push_back({out.folded.size(), s.offset + s.length});
  }

  // Boundary indexes count normalized code points, and the index one past the end maps to the
  // normalized size. 0 and the size are added so that the ends of the text are always boundaries.
  for (size_t index : word_boundaries(normalized_cps))
    out.word_boundaries.push_back(index < normalized.size() ? normalized[index].offset : out.normalized.size());
  out.word_boundaries.push_back(0);
  out.word_boundaries.push_back(out.normalized.size());
  std::sort(out.word_boundaries.begin(), out.word_boundaries.end());
  out.word_boundaries.erase(std::unique(out.word_boundaries.begin(), out.word_boundaries.end()),
                            out.word_boundaries.end());
  return out;
}

// Applies NFC to the whole text, then the same per-code-point folding as the transcript;
// find_spoken_form expects its argument to be made this way.
std::string fold_spoken_form(std::string_view spoken) { return to_utf8(case_fold(nfc(to_code_points(spoken)))); }

std::vector<SpokenFormMatch> find_spoken_form(const CaselessTranscript& t, std::string_view folded_spoken) {
  std::vector<SpokenFormMatch> out;
  // An empty form answers no matches instead of matching at every offset.
  if (folded_spoken.empty()) return out;
  std::string_view folded = t.folded;
  size_t from = 0;
  for (;;) {
    size_t hit = folded.find(folded_spoken, from);
    if (hit == std::string_view::npos) break;
    size_t folded_end = hit + folded_spoken.size();
    // The search resumes at the hit's end even when the hit is then rejected, so overlapping
    // occurrences are not tried.
    from = folded_end;
    const auto* start = find_first(t.fold_map, hit);
    const auto* end = find_first(t.fold_map, folded_end);
    // A hit must begin and end where some normalized code point's fold begins or ends.
    if (!start || !end) continue;
    size_t norm_start = start->second, norm_end = end->second;
    // Both ends must be word boundaries in the normalized text, so a form never matches part of a
    // word.
    if (!std::binary_search(t.word_boundaries.begin(), t.word_boundaries.end(), norm_start) ||
        !std::binary_search(t.word_boundaries.begin(), t.word_boundaries.end(), norm_end))
      continue;
    const auto* in_start = find_first(t.cluster_map, norm_start);
    const auto* in_end = find_first(t.cluster_map, norm_end);
    // Both ends must also be recorded cluster boundaries, and the input range must not be empty.
    if (!in_start || !in_end || in_start->second >= in_end->second) continue;
    size_t weight = 0;
    // The weight counts UTF-8 lead bytes, which is the number of normalized code points in the
    // match; for example, "café" in NFC is 5 bytes and has weight 4.
    for (size_t k = norm_start; k < norm_end; ++k)
      if ((static_cast<unsigned char>(t.normalized[k]) & 0xC0) != 0x80) ++weight;
    out.push_back({in_start->second, in_end->second, weight});
  }
  // Sorted by input start, then by end. Matches with the same input range are reduced to one,
  // whichever the sort placed first.
  std::sort(out.begin(), out.end(), [](const SpokenFormMatch& x, const SpokenFormMatch& y) {
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SpokenFormMatch& x, const SpokenFormMatch& y) {
                          return x.start == y.start && x.end == y.end;
                        }),
            out.end());
  return out;
}

}  // namespace tov::voice
