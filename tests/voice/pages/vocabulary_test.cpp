#include <gtest/gtest.h>

#include "voice/pages/vocabulary.h"

namespace tov::voice {
namespace {

using Rows = std::vector<VocabularyRow>;

TEST(VocabularyTest, ApplyVocabularyTable) {
  struct Case {
    const char* name;
    Rows rows;
    std::string transcript;
    std::string expected;
  } cases[] = {
      {"word", {{"wifi", "Wi-Fi"}}, "Turn on Wifi now, wifi!", "Turn on Wi-Fi now, Wi-Fi!"},
      {"no rows", {}, "Turn on Wifi", "Turn on Wifi"},
      {"no match", {{"wifi", "Wi-Fi"}}, "Turn on the radio", "Turn on the radio"},
      {"sharp s in transcript", {{"strasse", "street"}}, "Die Stra\xC3\x9F" "e ist lang", "Die street ist lang"},
      {"sharp s in spoken form", {{"STRASSE", "street"}}, "die stra\xC3\x9F" "e", "die street"},
      {"capital sharp s", {{"stra\xC3\x9F" "e", "street"}}, "STRA\xE1\xBA\x9E" "E", "street"},
      {"decomposed transcript", {{"caf\xC3\xA9", "coffee"}}, "a cafe\xCC\x81 here", "a coffee here"},
      {"decomposed spoken form", {{"cafe\xCC\x81", "coffee"}}, "a caf\xC3\xA9 here", "a coffee here"},
      {"inside a word", {{"cat", "dog"}}, "concatenate", "concatenate"},
      {"apostrophe between letters", {{"cat", "dog"}}, "the cat's toy", "the cat's toy"},
      {"before a full stop", {{"cat", "dog"}}, "a cat.", "a dog."},
      {"between parentheses", {{"cat", "dog"}}, "(cat)", "(dog)"},
      {"base letter of a cluster", {{"e", "E!"}}, "e\xCC\x81 e", "e\xCC\x81 E!"},
      {"base letter that does not compose", {{"q", "Q!"}}, "q\xCC\x81 q", "q\xCC\x81 Q!"},
      {"half of a folded sharp s", {{"s", "S!"}}, "\xC3\x9F s", "\xC3\x9F S!"},
      {"longer match wins", {{"new", "N"}, {"new york", "NY"}}, "new york", "NY"},
      {"longer match wins in either order", {{"new york", "NY"}, {"new", "N"}}, "new york", "NY"},
      {"equal fold: earlier row", {{"WIFI", "first"}, {"wifi", "second"}}, "wifi", "first"},
      {"overlapping forms", {{"new york", "NY"}, {"york city", "YC"}}, "new york city", "NY city"},
      {"search does not overlap", {{"a a", "X"}}, "ba a a", "ba a a"},
      {"empty spoken form", {{"", "X"}}, "a b", "a b"},
      {"empty transcript", {{"a", "X"}}, "", ""},
      {"replacement holds the spoken form", {{"wifi", "wifi wifi"}, {"wi", "no"}}, "wifi", "wifi wifi"},
      {"replacement holds another form", {{"a", "b"}, {"b", "c"}}, "a b", "b c"},
      {"replacement inserted as stored", {{"ok", "  O\xCC\x81K\t"}}, "ok", "  O\xCC\x81K\t"},
      {"greek with a combining tonos",
       {{"\xCE\x9A\xCE\x91\xCE\x9B\xCE\x97\xCE\x9C\xCE\x95\xCC\x81\xCE\xA1\xCE\x91", "hello"}},
       "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCF\x86\xCE\xAF\xCE\xBB\xCE\xB5",
       "hello \xCF\x86\xCE\xAF\xCE\xBB\xCE\xB5"},
      {"vietnamese marks in either order", {{"Vi\xE1\xBB\x87t", "VN"}}, "vie\xCC\x82\xCC\xA3t nam", "VN nam"},
      {"vietnamese marks reordered", {{"vie\xCC\xA3\xCC\x82t", "VN"}}, "Vi\xE1\xBB\x87t", "VN"},
      {"devanagari word",
       {{"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "hello"}},
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 \xE0\xA4\xA6\xE0\xA5\x81"
       "\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE",
       "hello \xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE"},
      {"devanagari prefix inside a word", {{"\xE0\xA4\xA8\xE0\xA4\xAE", "X"}},
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"},
      {"devanagari letter without its vowel sign", {{"\xE0\xA4\xA4", "X"}}, "\xE0\xA4\xA4\xE0\xA5\x87",
       "\xE0\xA4\xA4\xE0\xA5\x87"},
      {"ideographs are words of their own", {{"\xE5\x8C\x97\xE4\xBA\xAC", "Beijing"}},
       "\xE6\x88\x91\xE7\x88\xB1\xE5\x8C\x97\xE4\xBA\xAC\xE5\xA4\xA9\xE5\xAE\x89\xE9\x97\xA8",
       "\xE6\x88\x91\xE7\x88\xB1" "Beijing\xE5\xA4\xA9\xE5\xAE\x89\xE9\x97\xA8"},
      {"katakana run", {{"\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x92\xE3\x83\xBC", "coffee"}},
       "\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x92\xE3\x83\xBC\xE3\x82\x92\xE9\xA3\xB2\xE3\x82\x80",
       "coffee\xE3\x82\x92\xE9\xA3\xB2\xE3\x82\x80"},
      {"katakana inside a longer run", {{"\xE3\x82\xB3\xE3\x83\xBC", "X"}},
       "\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x92\xE3\x83\xBC", "\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x92\xE3\x83\xBC"},
      {"hangul jamo against a syllable", {{"\xED\x95\x9C\xEA\xB5\xAD", "Korea"}},
       "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xEA\xB5\xAD \xEB\xA7\x90", "Korea \xEB\xA7\x90"},
      {"half of an emoji sequence", {{"\xF0\x9F\x91\xA9", "woman"}},
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xF0\x9F\x91\xA9",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 woman"},
      {"invalid bytes are kept", {{"wifi", "Wi-Fi"}}, "bad \xFF wifi \xC3", "bad \xFF Wi-Fi \xC3"},
      {"crlf text", {{"wifi", "Wi-Fi"}}, "wifi\r\nwifi", "Wi-Fi\r\nWi-Fi"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_vocabulary(c.transcript, c.rows), c.expected) << c.name;
}

}  // namespace
}  // namespace tov::voice
