/*
 * Pins, by exact comparison, the warnings given for an alpha entry and the JSON body submitted for
 * it, then the edit distance and nearest-name lookup. Entries are written as JSON text and go
 * through Parse, whose value keeps repeated members, so CheckEntry can count them and
 * SubmissionBody can take the last. A changed default, message or member order shows up here as a
 * failed string comparison.
 */
#include "entry_check.h"

#include <gtest/gtest.h>

#include "json_reader.h"

namespace {

// Malformed text is reported with EXPECT, since ASSERT needs a void function; the default value
// returned then lets the remaining rows of a table still run.
json::Value Parse(const std::string& text) {
  Result<json::Value> v = json::ParseDocument(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

TEST(CheckEntry, Table) {
  // Expected where "regular" is absent or null, and also after a misspelt "Regular", since member
  // names are matched with their case.
  const std::string missing = "缺少表达式 \"regular\"，将提交空表达式";
  std::string longText;
  // Each character takes 3 bytes in UTF-8, so the 39 bytes expected before the ellipsis are 13
  // whole characters; a cut at 40 would split the next one.
  for (int i = 0; i < 20; ++i) longText += "中";  // 60 bytes
  struct Case {
    std::string entry;
    // Compared as a whole, so the order and number of warnings count too; an empty list means the
    // entry passes silently.
    std::vector<std::string> warnings;
  } cases[] = {
      // Nothing to say.
      {R"({"regular":"x"})", {}},
      {R"({"regular":"x","settings":{},"type":"REGULAR"})", {}},
      {R"({"regular":"x","settings":null,"type":null})", {}},
      {R"({"regular":"x","settings":{"decay":4,"region":"CHN","truncation":0.1,"delay":1,)"
       R"("visualization":false,"universe":null}})",
       {}},
      // The expression.
      {"{}", {missing}},
      {R"({"regular":null})", {missing}},
      {R"({"regular":["a"]})", {"表达式 \"regular\" 应为文字，这里是列表，将提交空表达式"}},
      {R"({"regular":" \t"})", {"表达式 \"regular\" 为空"}},
      // Members.
      {R"({"Regular":"x"})", {"未知成员 \"Regular\"，将被忽略；是否想写 \"regular\"？", missing}},
      {R"({"regular":"x","tpye":"REGULAR","comment":"c"})",
       {"未知成员 \"tpye\"，将被忽略；是否想写 \"type\"？", "未知成员 \"comment\"，将被忽略"}},
      {R"({"regular":"a","type":"REGULAR","regular":"b","regular":"c"})",
       {"成员 \"regular\" 出现了 3 次，只有最后一个有效"}},
      {R"({"regular":"x","type":"SUPER"})",
       {"\"type\" 是文字 \"SUPER\"，不影响提交，提交的类型总是 \"REGULAR\""}},
      {R"({"regular":"x","settings":"TOP500"})",
       {"\"settings\" 应为对象，这里是文字 \"TOP500\"，将被忽略，全部使用默认设置"}},
      // Settings of the wrong kind are ignored.
      {R"({"regular":"x","settings":{"decay":"4"}})",
       {"设置 \"decay\" 应为数字，这里是文字 \"4\"，将被忽略，使用默认值 12"}},
      {R"({"regular":"x","settings":{"region":5}})",
       {"设置 \"region\" 应为文字，这里是数字 5，将被忽略，使用默认值 \"USA\""}},
      {R"({"regular":"x","settings":{"truncation":true,"neutralization":{}}})",
       {"设置 \"truncation\" 应为数字，这里是布尔值 true，将被忽略，使用默认值 0.05",
        "设置 \"neutralization\" 应为文字，这里是对象，将被忽略，使用默认值 \"FAST\""}},
      {R"({"regular":"x","settings":{"truncation":")" + longText + R"("}})",
       {"设置 \"truncation\" 应为数字，这里是文字 \"" + longText.substr(0, 39) +
        "…\"，将被忽略，使用默认值 0.05"}},
      // A decay is cut to a whole number.
      {R"({"regular":"x","settings":{"decay":4.5}})", {"设置 \"decay\" 的值 4.5 不是整数，将提交 4"}},
      {R"({"regular":"x","settings":{"decay":1e300}})",
       {"设置 \"decay\" 的值 1e+300 不是整数，将提交 9223372036854775807"}},
      // Fixed settings.
      {R"({"regular":"x","settings":{"delay":0,"language":"PYTHON"}})",
       {"设置 \"delay\" 不能按条目更改，这里是数字 0，将被忽略，总是 1",
        "设置 \"language\" 不能按条目更改，这里是文字 \"PYTHON\"，将被忽略，总是 \"FASTEXPR\""}},
      // Unknown and misspelt names, letter case ignored for the suggestion.
      {R"({"regular":"x","settings":{"decy":4,"NEUTRALIZATION":"X","neutralisation":"Y","foo":1}})",
       {"未知设置 \"decy\"，将被忽略；是否想写 \"decay\"？",
        "未知设置 \"NEUTRALIZATION\"，将被忽略；是否想写 \"neutralization\"？",
        "未知设置 \"neutralisation\"，将被忽略；是否想写 \"neutralization\"？",
        "未知设置 \"foo\"，将被忽略"}},
      // Only the last of a name counts.
      {R"({"regular":"x","settings":{"decay":"4","decay":5}})",
       {"设置 \"decay\" 出现了 2 次，只有最后一个有效"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckEntry(Parse(c.entry)), c.warnings) << c.entry;
  }
}

TEST(SubmissionBody, TheMergedSettingsAndTheLastExpression) {
  // The last "regular" wins, type "X" and delay 0 give way to the fixed values, and decay 4.9 is
  // cut to 4, not rounded to 5. Settings not given appear with their defaults.
  EXPECT_EQ(SubmissionBody(Parse(R"({"regular":"a","regular":"b","type":"X",)"
                                 R"("settings":{"decay":4.9,"universe":"TOP1000","delay":0}})")),
            R"({"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":"USA",)"
            R"("universe":"TOP1000","delay":1,"decay":4,"truncation":0.05,"neutralization":"FAST",)"
            R"("pasteurization":"ON","unitHandling":"VERIFY","nanHandling":"ON",)"
            R"("language":"FASTEXPR","visualization":false},"regular":"b"})");
  // A number as expression counts as an empty one, and a list as settings counts as none.
  EXPECT_EQ(SubmissionBody(Parse(R"({"regular":1,"settings":[]})")),
            SubmissionBody(Parse(R"({"regular":""})")));
}

// Letter case costs nothing and a swap of neighbours costs 1 ("deacy"). A swapped pair can't be
// edited again: "ca" to "abc" is 3, not the 2 of swapping and then inserting "b".
TEST(EditDistance, Table) {
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  } cases[] = {
      {"decay", "DECAY", 0}, {"deacy", "decay", 1}, {"", "abc", 3},  {"abc", "", 3},
      {"kitten", "sitting", 3}, {"ca", "abc", 3},   {"decy", "decay", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.d) << c.a << " " << c.b;
    // The distance must be the same both ways, which also tries each pair of unequal lengths with
    // the longer word first.
    EXPECT_EQ(EditDistance(c.b, c.a), c.d) << c.b << " " << c.a;
  }
  // The order matters: "dekay" is one substitution from both "decay" and "delay", so the earlier
  // is expected.
  const std::vector<std::string> names = {"region", "regular", "decay", "delay"};
  EXPECT_EQ(NearestName("regin", names), "region");
  EXPECT_EQ(NearestName("dekay", names), "decay") << "the first of equals";
  // Even the closest names are 5 edits away, so the result is empty, meaning no suggestion.
  EXPECT_EQ(NearestName("xyz", names), "");
}

}  // namespace
