#include "json_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <cmath>

#include "json_pieces.h"
#include "json_value.h"
#include "json_writer.h"
#include "value_text.h"

using json::Value;

namespace {

TEST(JsonReader, AcceptsAndConverts) {
  Result<Value> r = json::ParseDocument(" \t\r\n{\"a\": [1, 2.5, -3, true, null, \"x\"]}\n");
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(ValueText(r.value()), "map[a:[1 2.5 -3 true <nil> x]]");
  // Integers become doubles.
  EXPECT_EQ(r.value().Find("a")->AsArray()->at(0).kind(), json::Kind::kNumber);

  Result<Value> tiny = json::ParseDocument("[1e-999, -0, -0.0, 12345678901234567890]");
  ASSERT_TRUE(tiny.ok()) << tiny.failure();
  const json::Array& a = *tiny.value().AsArray();
  EXPECT_EQ(a[0].NumberValue(), 0);
  EXPECT_TRUE(std::signbit(a[1].NumberValue())) << "-0 reads as the double -0";
  EXPECT_TRUE(std::signbit(a[2].NumberValue()));
  EXPECT_EQ(a[3].NumberValue(), 12345678901234567890.0);

  // Duplicate members: lookups see the last one.
  Result<Value> dup = json::ParseDocument(R"({"k":1,"k":2})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup.value().Find("k")->NumberValue(), 2);
  EXPECT_EQ(dup.value().Find("K"), nullptr);
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue) {
  const std::string cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      std::string("{}\0junk", 7),
      "{} x",
      "{}{}",
      "\f{}",
      "[1e999]",
      R"({"ignored": -1e999, "a": 1})",
      "[1,]",
      "nul",
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(json::ParseDocument(c).ok()) << c;
  }
}

TEST(JsonReader, FirstValueIgnoresTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"a":1} trailing junk)", true, "map[a:1]"},
      {R"({"a":1}{"b":2})", true, "map[a:1]"},
      {std::string("null\0x", 6), true, "<nil>"},
      {"", false, ""},
      {"\xEF\xBB\xBF{}", false, ""},
      {R"({"x": 1e999, "a": 1})", false, ""},
      {"<html>", false, ""},
  };
  for (const Case& c : cases) {
    Result<Value> r = json::ParseFirstValue(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ValueText(r.value()), c.text);
    }
  }
}

TEST(JsonReader, NestingIsBounded) {
  std::string ok(json::kMaxDepth, '[');
  ok.append(json::kMaxDepth, ']');
  EXPECT_TRUE(json::ParseDocument(ok).ok());

  std::string deep(1000000, '[');
  deep.append(1000000, ']');
  Result<Value> r = json::ParseDocument(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.failure().find("nesting deeper than"), std::string::npos) << r.failure();
}

TEST(JsonReader, FailureTextShowsNoRawBytes) {
  Result<Value> r = json::ParseDocument("[\x1b[31m \xff");
  ASSERT_FALSE(r.ok());
  for (char c : r.failure()) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
        << r.failure();
  }
  EXPECT_EQ(r.failure().rfind("[json.exception", 0), std::string::npos) << r.failure();
}

// Ill-formed text reads as U+FFFD, one per byte and one per unpaired
// surrogate escape; well-formed text and pairs read unchanged.
TEST(JsonReader, IllFormedTextReadsAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\"a\xff" "b\"", "a" + r + "b"},
      {"\"\xe2\x82\"", r + r},                 // a cut-off sequence: one per byte
      {"\"\xc0\xaf\"", r + r},                 // overlong
      {"\"\xed\xa0\x80\"", r + r + r},         // an encoded surrogate
      {R"("\ud83d")", r},                      // an emoji cut in the middle
      {R"("\ude00x")", r + "x"},
      {R"("\ud83d\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {R"("\ud83dA\u00e9")", r + "A\xC3\xA9"},
      {R"("\ud83d\u0041")", r + "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    Result<Value> v = json::ParseDocument(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.failure();
    EXPECT_EQ(*v.value().AsString(), c.out) << c.in;
    // The same as a member name, and where the member is not looked at.
    Result<Value> named = json::ParseDocument("{" + c.in + ": 1, \"x\": " + c.in + "}");
    ASSERT_TRUE(named.ok()) << named.failure();
    EXPECT_EQ(named.value().AsObject()->at(0).first, c.out);
  }
}

TEST(JsonReader, NumbersMeanTheirText) {
  Result<Value> v = json::ParseDocument("[123456789012345678901234, -0, 1e2, -0e5, 0.5, -0.0e-3]");
  ASSERT_TRUE(v.ok()) << v.failure();
  EXPECT_EQ(ValueText(v.value()), "[1.2345678901234569e+23 -0 100 -0 0.5 -0]");
}

// Every case of JSONTestSuite gets its verdict, as it stands and as the
// value of a member that nothing looks at.
TEST(JsonReader, JsonTestSuite) {
  // The implementation-defined cases that fail by the program's rules: a
  // number too large for a double, a byte-order mark, a NUL byte (UTF-16).
  const std::set<std::string> failingI = {
      "i_number_huge_exp.json",          "i_number_neg_int_huge_exp.json",
      "i_number_pos_double_huge_exp.json", "i_number_real_neg_overflow.json",
      "i_number_real_pos_overflow.json", "i_string_UTF-16LE_with_BOM.json",
      "i_string_utf16BE_no_BOM.json",    "i_string_utf16LE_no_BOM.json",
      "i_structure_UTF-8_BOM_empty_object.json",
  };
  size_t seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TAVRIN_FIXTURES) + "/jsontestsuite/test_parsing")) {
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool accept = name[0] == 'y' || (name[0] == 'i' && failingI.count(name) == 0);
    EXPECT_EQ(json::ParseDocument(text).ok(), accept) << name;
    EXPECT_EQ(json::ParseDocument("{\"x\": " + text + "}").ok(), accept) << "as a member: " << name;
    ++seen;
  }
  EXPECT_GT(seen, 300u);
}

// Read in pieces, every JSONTestSuite case gets the verdict, the value and
// the failure text of a whole read: no rule depends on where a piece ends
// (a UTF-8 sequence, an escape, a surrogate pair or a literal split).
TEST(JsonReader, PiecesReadAsTheWhole) {
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TAVRIN_FIXTURES) +
                                                               "/jsontestsuite/test_parsing")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 5000) continue;  // the deep nesting cases: covered whole
    Result<Value> whole = json::ParseDocument(text);
    for (size_t size : {1, 2, 3, 7}) {
      JsonPieces src(text, size);
      Result<Value> pieces = json::ParseDocument(src);
      ASSERT_EQ(pieces.ok(), whole.ok()) << entry.path() << " in pieces of " << size;
      if (whole.ok()) {
        EXPECT_EQ(json::WriteCompact(pieces.value()), json::WriteCompact(whole.value()))
            << entry.path();
      } else {
        EXPECT_EQ(pieces.failure(), whole.failure()) << entry.path();
      }
    }
    ++seen;
  }
  EXPECT_GT(seen, 300u);
  // Split right inside a surrogate pair and a UTF-8 sequence.
  std::string text = "[\"\\ud83d\\ude00\xe4\xb8\xad\", true]";
  for (size_t size = 1; size <= text.size(); ++size) {
    JsonPieces src(text, size);
    Result<Value> v = json::ParseDocument(src);
    ASSERT_TRUE(v.ok()) << size;
    EXPECT_EQ(ValueText(v.value()), "[\xF0\x9F\x98\x80\xe4\xb8\xad true]") << size;
  }
}

}  // namespace
