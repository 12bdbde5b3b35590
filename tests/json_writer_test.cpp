#include "json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json_reader.h"
#include "json_value.h"

using json::Value;

namespace {

Value Obj(std::initializer_list<json::Member> members) { return Value(json::Object(members)); }

TEST(JsonWriter, EscapesTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\x7f中文", "\"\x7f中文\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::WriteCompact(Value(c.in)), c.out) << c.in;
  }
  // Member names are escaped the same way.
  EXPECT_EQ(json::WriteCompact(Obj({{"<k>", Value(1)}})), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(12.5), "12.5"},
      {Value(0.05), "0.05"},
      {Value(3000.0), "3000"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-2.5e-10), "-2.5e-10"},
      {Value(1.5e300), "1.5e+300"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(int64_t{12}), "12"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::WriteCompact(c.in), c.out) << c.out;
}

TEST(JsonWriter, CompactAndIndentedForms) {
  Value v = Obj({{"b", Value(json::Array{Value(1), Value("x")})},
                 {"a", Obj({})},
                 {"c", Value(json::Array{})},
                 {"d", Obj({{"e", Value()}})}});
  // Members stay in the order they were added.
  EXPECT_EQ(json::WriteCompact(v), R"({"b":[1,"x"],"a":{},"c":[],"d":{"e":null}})");
  EXPECT_EQ(json::WriteIndented(v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, WrittenValuesReadBack) {
  Value v = Obj({{"t", Value("<&>\u2028\x01中")},
                 {"n", Value(json::Array{Value(1e-7), Value(1e21), Value(-0.0), Value(0.1)})},
                 {"o", Obj({{"", Value()}})}});
  for (const std::string& text : {json::WriteCompact(v), json::WriteIndented(v)}) {
    Result<Value> back = json::ParseDocument(text);
    ASSERT_TRUE(back.ok()) << back.failure();
    EXPECT_EQ(back.value(), v) << text;
  }
}

}  // namespace
