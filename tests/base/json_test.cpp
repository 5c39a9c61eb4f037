/*
 * Tests the JSON layer through its free functions: json_double_text and json_string_literal for
 * single values, json_dump for whole Json and OrderedJson trees, and json_parse,
 * json_parse_page_text and json_parse_unique_members for reading text. Reading and writing report
 * failure as an empty optional or expected rather than by throwing, so each case checks for a
 * value before using it. Both directions share a nesting limit of 256 levels: parsing refuses
 * deeper text and dumping refuses deeper values.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tov {

TEST(JsonWriter, DoublesAreShortestRoundTripWithAFraction) {
  // Each finite case must also read back through std::stod to the same double, so the text is both
  // short and exact. 5.0 keeps its '.0' so it reads as a fraction, 1e21 switches to exponent form,
  // and NaN and infinity have no JSON spelling, so they become null.
  struct Case { double v; const char* text; } cases[] = {
      {5.0, "5.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1765633051234.0, "1765633051234.0"},
      {1765633051234.567, "1765633051234.567"}, {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {INFINITY, "null"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(json_double_text(c.v), c.text);
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::stod(json_double_text(c.v)), c.v);
    }
  }
}

TEST(JsonWriter, ObjectsInByteOrderAndRecordsInTheirOwnOrder) {
  // Json keeps object keys sorted by byte value. 'Zed' (Z is 0x5A) therefore comes before
  // 'atUnixMs' (a is 0x61), and the two-byte é, whose lead byte 0xC3 is above every ASCII byte,
  // comes last.
  Json sorted = Json::object();
  sorted["sourcePid"] = 7;
  sorted["name"] = "x";
  sorted["atUnixMs"] = 1.0;
  sorted["Zed"] = true;
  sorted["\xC3\xA9"] = nullptr;  // non-ASCII sorts after ASCII by bytes
  EXPECT_EQ(json_dump(sorted).value(), R"({"Zed":true,"atUnixMs":1.0,"name":"x","sourcePid":7,"é":null})");

  // OrderedJson writes members in the order they were inserted, not by sorting.
  OrderedJson rec = OrderedJson::object();
  rec["sequence"] = 1;
  rec["sha256"] = "ab";
  rec["text"] = "hi";
  EXPECT_EQ(json_dump(rec).value(), R"({"sequence":1,"sha256":"ab","text":"hi"})");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeAndRefusesInvalidUtf8) {
  EXPECT_EQ(json_string_literal("a\"b\\c\n\x01/é").value(), "\"a\\\"b\\\\c\\n\\u0001/é\"");
  // 0xFF never occurs in UTF-8, and 0xC3 alone is a lead byte with no continuation, so both are
  // refused, whether as a lone literal or inside a value being dumped.
  EXPECT_FALSE(json_string_literal("\xFF").has_value());
  Json bad = {{"k", std::string("\xC3")}};
  EXPECT_FALSE(json_dump(bad).has_value());
}

TEST(JsonReader, ParsesWithoutThrowing) {
  // Cut-off and empty input both come back empty instead of throwing.
  EXPECT_FALSE(json_parse("{").has_value());
  EXPECT_FALSE(json_parse("").has_value());
  EXPECT_EQ((*json_parse(R"({"a":[1,2]})"))["a"][1], 2);
}

// Page texts: a lone surrogate escape reads as U+FFFD, wherever it stands in a
// string; what only looks like one, or stands outside a string, is left alone.
TEST(JsonReader, PageTextsReadLoneSurrogatesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::optional<Json> read;  // nothing: refused
  };
  std::vector<Case> cases = {
      {R"(["\ud800"])", Json{fffd}},
      {R"(["\uDBFFx"])", Json{fffd + "x"}},
      {R"(["\udc00\ud800"])", Json{fffd + fffd}},
      {R"(["\ud83d\ude00"])", Json{"\xF0\x9F\x98\x80"}},
      {R"(["\ud800\ud800\udc00"])", Json{fffd + "\xF0\x90\x80\x80"}},
      {R"(["\ud800\u0041"])", Json{fffd + "A"}},
      {R"(["\ud800\"", "\ud800"])", Json{fffd + "\"", fffd}},
      {R"(["\\ud800"])", Json{"\\ud800"}},
      {R"(["x\ud800"])", Json{"x" + fffd}},
      {R"({"k\ud800":"\udfff"})", Json{{"k" + fffd, fffd}}},
      {R"(["\ud800)", std::nullopt},
      {R"(["\ud80"])", std::nullopt},
      {R"([1] \ud800)", std::nullopt},
      {"[1e999999]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only json_parse_page_text replaces lone surrogates; json_parse still refuses the same text.
    auto r = json_parse_page_text(c.text);
    EXPECT_EQ(r.has_value(), c.read.has_value()) << c.text;
    if (r && c.read) {
      EXPECT_EQ(*r, *c.read) << c.text;
    }
  }
  // Other readers still refuse what is no UTF-8 text.
  EXPECT_FALSE(json_parse(R"(["\ud800"])"));
}

}  // namespace tov

namespace tov {
namespace {

// depth opening brackets then depth closing ones, so depth 2 gives '[[]]', a text nested depth
// levels.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds the same shape as a value, innermost first. Depth 1 is a single empty array, so the loop
// wraps it depth-1 times, and each move avoids copying the growing tree.
Json nested_value(int depth) {
  Json v = Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

}  // namespace

TEST(JsonDepth, DeepTextIsRefusedNotParsed) {
  // 256 levels pass and 257 fail. Inside an object only 255 arrays fit, because the object is
  // itself a level. The 60000 case must be refused, not parsed. The thousand brackets in the last
  // case sit inside a string, past an escaped quote, so they add no depth.
  struct Case { std::string text; bool accepted; } cases[] = {
      {nested_arrays(256), true},
      {nested_arrays(257), false},
      {nested_arrays(60000), false},
      {"{\"a\":" + nested_arrays(255) + "}", true},
      {"{\"a\":" + nested_arrays(256) + "}", false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\\\"[\"]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_parse(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
    // json_parse_unique_members keeps the same limit.
    EXPECT_EQ(json_parse_unique_members(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
  }
}

TEST(JsonDepth, DeepValuesAreNotWritten) {
  EXPECT_TRUE(json_dump(nested_value(256)));
  // json_dump enforces the same 256-level limit on values and reports it as a text error.
  auto deep = json_dump(nested_value(60000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "the value nests deeper than 256 levels");
}

}  // namespace tov
