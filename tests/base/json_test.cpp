#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tov {

TEST(JsonWriter, DoublesAreShortestRoundTripWithAFraction) {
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
  Json sorted = Json::object();
  sorted["sourcePid"] = 7;
  sorted["name"] = "x";
  sorted["atUnixMs"] = 1.0;
  sorted["Zed"] = true;
  sorted["\xC3\xA9"] = nullptr;  // non-ASCII sorts after ASCII by bytes
  EXPECT_EQ(json_dump(sorted).value(), R"({"Zed":true,"atUnixMs":1.0,"name":"x","sourcePid":7,"é":null})");

  OrderedJson rec = OrderedJson::object();
  rec["sequence"] = 1;
  rec["sha256"] = "ab";
  rec["text"] = "hi";
  EXPECT_EQ(json_dump(rec).value(), R"({"sequence":1,"sha256":"ab","text":"hi"})");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeAndRefusesInvalidUtf8) {
  EXPECT_EQ(json_string_literal("a\"b\\c\n\x01/é").value(), "\"a\\\"b\\\\c\\n\\u0001/é\"");
  EXPECT_FALSE(json_string_literal("\xFF").has_value());
  Json bad = {{"k", std::string("\xC3")}};
  EXPECT_FALSE(json_dump(bad).has_value());
}

TEST(JsonReader, ParsesWithoutThrowing) {
  EXPECT_FALSE(json_parse("{").has_value());
  EXPECT_FALSE(json_parse("").has_value());
  EXPECT_EQ((*json_parse(R"({"a":[1,2]})"))["a"][1], 2);
}

}  // namespace tov

namespace tov {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
  }
}

TEST(JsonDepth, DeepValuesAreNotWritten) {
  EXPECT_TRUE(json_dump(nested_value(256)));
  auto deep = json_dump(nested_value(60000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "the value nests deeper than 256 levels");
}

}  // namespace tov
