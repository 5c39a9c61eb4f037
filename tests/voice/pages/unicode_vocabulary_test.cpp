#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "voice/pages/unicode_tables.h"
#include "voice/pages/unicode_vocabulary.h"

namespace tov::voice {
namespace {

#include "voice/pages/unicode_conformance_cases.inc"

std::u32string parse_code_points(std::string_view hex) {
  std::u32string out;
  std::istringstream in{std::string(hex)};
  std::string word;
  while (in >> word) out += static_cast<char32_t>(std::stoul(word, nullptr, 16));
  return out;
}

// "/0020x0308/" into its code points and the expected boundary indices.
void parse_break_case(std::string_view c, std::u32string& text, std::vector<size_t>& boundaries) {
  size_t i = 0;
  while (i < c.size()) {
    if (c[i] == '/') {
      boundaries.push_back(text.size());
      ++i;
    } else if (c[i] == 'x') {
      ++i;
    } else {
      size_t j = i;
      while (j < c.size() && c[j] != '/' && c[j] != 'x') ++j;
      text += static_cast<char32_t>(std::stoul(std::string(c.substr(i, j - i)), nullptr, 16));
      i = j;
    }
  }
}

TEST(UnicodeVocabularyTest, GraphemeBreakConformance) {
  size_t count = 0;
  for (const char* c : kGraphemeBreakCases) {
    std::u32string text;
    std::vector<size_t> expected;
    parse_break_case(c, text, expected);
    EXPECT_EQ(grapheme_boundaries(text), expected) << c;
    ++count;
  }
  EXPECT_GT(count, 1000u);
}

TEST(UnicodeVocabularyTest, WordBreakConformance) {
  size_t count = 0;
  for (const char* c : kWordBreakCases) {
    std::u32string text;
    std::vector<size_t> expected;
    parse_break_case(c, text, expected);
    EXPECT_EQ(word_boundaries(text), expected) << c;
    ++count;
  }
  EXPECT_GT(count, 1800u);
}

TEST(UnicodeVocabularyTest, NfcConformance) {
  std::map<char32_t, std::u32string> changed_singles;
  for (const char* c : kNfcCases) {
    std::string_view line(c);
    size_t semi = line.find(';');
    ASSERT_NE(semi, std::string_view::npos);
    auto source = parse_code_points(line.substr(0, semi));
    auto expected = parse_code_points(line.substr(semi + 1));
    EXPECT_EQ(nfc(source), expected) << c;
    if (source.size() == 1) changed_singles[source[0]] = expected;
  }
  // Every other single code point is its own NFC.
  size_t failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::u32string one(1, cp);
    auto it = changed_singles.find(cp);
    auto got = nfc(one);
    if (got != (it == changed_singles.end() ? one : it->second)) {
      ADD_FAILURE() << std::hex << static_cast<uint32_t>(cp);
      ++failures;
    }
  }
}

TEST(UnicodeVocabularyTest, CaseFoldingTable) {
  size_t multi = 0;
  for (size_t i = 0; i < unicode::kCaseFoldCount; ++i) {
    if (unicode::kCaseFolds[i].to[1]) ++multi;
    if (i) {
      EXPECT_LT(unicode::kCaseFolds[i - 1].code_point, unicode::kCaseFolds[i].code_point);
    }
  }
  EXPECT_EQ(unicode::kCaseFoldCount, 1557u);
  EXPECT_EQ(multi, 104u);
  EXPECT_STREQ(unicode::kUnicodeVersion, "16.0.0");

  struct Case {
    std::string_view text;
    std::string_view folded;
  } cases[] = {
      {"WiFi", "wifi"},
      {"Stra\xC3\x9F" "e", "strasse"},                          // ß folds to ss (status F)
      {"\xE1\xBA\x9E", "ss"},                                   // capital sharp s
      {"\xC4\xB0", "i\xCC\x87"},                                // İ: i and a combining dot (F, not T)
      {"I", "i"},                                               // the Turkic mapping (T) is not used
      {"\xCE\xA3\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83"},  // Σας: final sigma folds to σ
      {"\xEF\xAC\x81", "fi"},                                   // the ligature ﬁ
      {"\xE1\xBE\x88", "\xE1\xBC\x80\xCE\xB9"},                  // ᾈ to two scalars
      {"\xD6\x87", "\xD5\xA5\xD6\x82"},                          // the Armenian ligature ech yiwn
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // ideographs have no folding
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {"\xE1\xB2\x89", "\xE1\xB2\x8A"},                          // U+1C89, new in 16.0
  };
  for (const auto& c : cases) EXPECT_EQ(case_fold_utf8(c.text), c.folded) << c.text;
}

// ICU on this machine carries an older Unicode; every code point it knows
// must fold the same way in our tables.
TEST(UnicodeVocabularyTest, CaseFoldingAgreesWithIcuOnOlderCodePoints) {
  size_t checked = 0, failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) continue;
    icu::UnicodeString s(static_cast<UChar32>(cp));
    s.foldCase(U_FOLD_CASE_DEFAULT);
    std::u32string expected;
    for (int32_t i = 0; i < s.length();) {
      UChar32 c = s.char32At(i);
      expected += static_cast<char32_t>(c);
      i += U16_LENGTH(c);
    }
    if (case_fold(std::u32string(1, cp)) != expected) {
      ADD_FAILURE() << std::hex << static_cast<uint32_t>(cp);
      ++failures;
    }
    ++checked;
  }
  EXPECT_GT(checked, 100000u);
}

TEST(UnicodeVocabularyTest, LossyDecoding) {
  auto s = decode_utf8_lossy("a\xC3\xA9\xFF\xE2\x82z");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].code_point, U'a');
  EXPECT_EQ(s[1].code_point, U'\u00E9');
  EXPECT_EQ(s[1].length, 2u);
  EXPECT_EQ(s[2].code_point, U'\uFFFD');
  EXPECT_EQ(s[2].offset, 3u);
  EXPECT_EQ(s[3].code_point, U'\uFFFD');  // a truncated sequence is one maximal subpart
  EXPECT_EQ(s[3].length, 2u);
  EXPECT_EQ(s[4].code_point, U'z');
  EXPECT_EQ(s[4].offset, 6u);
}

TEST(UnicodeVocabularyTest, PreparedTranscriptMaps) {
  // "Cafe" with a combining acute, then " Straße".
  auto t = prepare_caseless_transcript("Cafe\xCC\x81 Stra\xC3\x9F" "e");
  EXPECT_EQ(t.normalized, "Caf\xC3\xA9 Stra\xC3\x9F" "e");
  EXPECT_EQ(t.folded, "caf\xC3\xA9 strasse");
  // The cluster e + accent ends at input 6 and normalized 5.
  EXPECT_NE(std::find(t.cluster_map.begin(), t.cluster_map.end(), std::pair<size_t, size_t>{5, 6}),
            t.cluster_map.end());
  // The middle of "ss" is no folded offset of a scalar boundary.
  bool has_middle = false;
  for (auto [f, n] : t.fold_map) has_middle = has_middle || f == 11;
  EXPECT_FALSE(has_middle);
  std::vector<size_t> words{0, 5, 6, 13};
  EXPECT_EQ(t.word_boundaries, words);

  auto empty = prepare_caseless_transcript("");
  EXPECT_EQ(empty.cluster_map, (std::vector<std::pair<size_t, size_t>>{{0, 0}}));
  EXPECT_EQ(empty.word_boundaries, std::vector<size_t>{0});
}

}  // namespace
}  // namespace tov::voice
