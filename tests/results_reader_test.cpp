// Results files read back for the report, with and without each record's
// settings.
#include "results_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds one successful record as JSON text. The expression is spliced in unescaped, so it must
// hold no quote or backslash, and extra goes in just before the closing brace, so it is empty or
// starts with a comma.
std::string Record(const std::string& expression, const std::string& extra) {
  return R"({"status":"success","expression":")" + expression +
         R"(","alpha_id":"A","metrics":{"sharpe_ratio":1.5},"time_cost":1.5,)"
         R"("formatted_time":"1.50秒","timestamp":"2026-12-21 08:00:00")" +
         extra + "}";
}

TEST(ResultsReader, EachRecordsSettingsWhenItHasThem) {
  const std::string text =
      "[" + Record("rank(a)", "") + ",\n" +
      Record("rank(a)", R"(,"settings": {"decay": 8, "neutralization": "MARKET", "nan": false})") +
      "," + Record("rank(b)", R"(,"settings":null)") + "," +
      Record("rank(c)", R"(,"settings":{})") + "]";
  // Filled beforehand so that the comparison below shows the old content being replaced and not
  // added to.
  std::vector<std::string> settings = {"left over"};
  Result<std::vector<SimulationResult>> records = ParseResultsFile(text, &settings);
  ASSERT_TRUE(records.ok()) << records.failure();
  ASSERT_EQ(records.value().size(), 4u);
  EXPECT_EQ(records.value()[1].Expression, "rank(a)");
  // The strings line up with the records by index. A missing member and null both give "", while
  // {} stays "{}"; a given object comes back without its spaces and with its members in order.
  EXPECT_EQ(settings, (std::vector<std::string>{
                          "", R"({"decay":8,"neutralization":"MARKET","nan":false})", "", "{}"}));

  // Without asking for them, the same records; a row carries what was read.
  Result<std::vector<SimulationResult>> plain = ParseResultsFile(text);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().size(), 4u);
  ReportRow row = RowFromResultsFile("result/simulation_results-7.json", records.value()[1],
                                     settings[1]);
  EXPECT_EQ(row.settings, settings[1]);
  EXPECT_EQ(row.BatchName(), "simulation_results-7");
  EXPECT_EQ(RowFromResultsFile("x.json", records.value()[0]).settings, "");

  // A file without any settings member reads as before.
  std::vector<std::string> none;
  ASSERT_TRUE(ParseResultsFile("[" + Record("rank(a)", "") + "]", &none).ok());
  EXPECT_EQ(none, std::vector<std::string>{""});
  // The vector still holds one "" from the parse above, so this shows that a file of no records
  // empties it.
  ASSERT_TRUE(ParseResultsFile("[]", &none).ok());
  EXPECT_TRUE(none.empty());
}

TEST(ResultsReader, SettingsOfAnotherKindAreRefused) {
  for (const char* bad : {R"(,"settings":"decay=8")", R"(,"settings":[8])", R"(,"settings":8)"}) {
    // The bad record stands second after a good one, so the message has to name record 2, counted
    // from 1.
    const std::string text = "[" + Record("rank(a)", "") + "," + Record("rank(b)", bad) + "]";
    std::vector<std::string> settings;
    Result<std::vector<SimulationResult>> r = ParseResultsFile(text, &settings);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.failure(), "不是结果文件: 第 2 条记录: \"settings\" is not an object") << bad;
  }
}

}  // namespace
