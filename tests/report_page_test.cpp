#include "report_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "report_csv.h"
#include "results_reader.h"

namespace {

ReportRow Row(std::optional<double> sharpe, std::optional<double> turnover,
              std::optional<double> fitness, const std::string& file = "result/a.json") {
  SimulationResult r;
  r.Status = "success";
  r.Expression = "rank(close)";
  r.AlphaID = "A1";
  r.Metrics = PerformanceMetrics{};
  r.Metrics->SharpeRatio = sharpe;
  r.Metrics->Turnover = turnover;
  r.Metrics->Fitness = fitness;
  r.Metrics->MaxDrawdown = sharpe;
  return RowFromResultsFile(file, r);
}

const double kMax = 1.7e308, kInf = std::numeric_limits<double>::infinity(),
             kNaN = std::numeric_limits<double>::quiet_NaN();

// Whatever the figures and names, the page and the CSV are well-formed
// UTF-8, the SVG's coordinates are numbers, and the plots say what they
// left out.
TEST(ReportPage, ExtremeInputs) {
  struct Case {
    const char* name;
    std::vector<ReportRow> rows;
    size_t leftOut;  // by the Sharpe-turnover plot
  };
  const Case cases[] = {
      {"the largest doubles", {Row(kMax, -kMax, kMax), Row(-kMax, kMax, -kMax), Row(0, 0, 0)}, 0},
      {"all the same huge value", {Row(kMax, kMax, kMax), Row(kMax, kMax, kMax)}, 0},
      {"the smallest doubles", {Row(4.9e-324, -4.9e-324, 0), Row(-4.9e-324, 4.9e-324, 1)}, 0},
      {"not finite", {Row(kNaN, 1, 1), Row(kInf, 1, -kInf), Row(1, -kInf, kNaN), Row(2, 3, 4)}, 3},
      {"a name that is not UTF-8", {Row(1, 2, 3, "result/a\xff\xfe.json"), Row(2, 1, 0, "b\xc3")}, 0},
  };
  std::regex badNumber("\\s(?:x|y|cx|cy|width|height|x1|x2|y1|y2)=\"[^\"]*(?:nan|inf)[^\"]*\"",
                       std::regex::icase);
  for (const Case& c : cases) {
    std::string page = ReportHtml(c.rows), csv = ReportCsv(c.rows);
    EXPECT_TRUE(IsWellFormedUtf8(page)) << c.name;
    EXPECT_TRUE(IsWellFormedUtf8(csv)) << c.name;
    EXPECT_FALSE(std::regex_search(page, badNumber)) << c.name;
    EXPECT_NE(page.find("<circle class=\"point\""), std::string::npos) << c.name << ": plotted";
    std::string note = std::to_string(c.leftOut) + " 条记录的指标不是有限数，未画出。";
    EXPECT_EQ(page.find(note) != std::string::npos, c.leftOut > 0) << c.name;
  }
  std::string page = ReportHtml(cases[4].rows);
  EXPECT_NE(page.find("result/a\xEF\xBF\xBD\xEF\xBF\xBD.json"), std::string::npos);
  EXPECT_NE(ReportCsv(cases[4].rows).find(",b\xEF\xBF\xBD,b\xEF\xBF\xBD,"), std::string::npos);
}

// The page's data is a JSON block that no text can close.
TEST(ReportPage, DataCannotCloseItsScript) {
  ReportRow row = Row(1, 1, 1);
  row.record.Expression = "</script><script>alert(1)</script>";
  row.record.Message = "<!-- \u2028";
  std::string page = ReportHtml({row});
  size_t data = page.find("<script type=\"application/json\" id=\"data\">");
  ASSERT_NE(data, std::string::npos);
  size_t end = page.find("</script>", data);
  std::string block = page.substr(data, end - data);
  EXPECT_EQ(block.find('<', 1), std::string::npos) << block;
  EXPECT_NE(block.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
}

// Ticks on round numbers: 1, 2 or 5 times a power of ten.
TEST(ReportPage, RoundTicks) {
  struct Case {
    double lo, hi;
    std::vector<double> ticks;
  };
  const Case cases[] = {
      {0.09, 0.95, {0.2, 0.4, 0.6, 0.8}},
      {0, 10, {0, 2, 4, 6, 8, 10}},
      {-0.37, 0.41, {-0.2, 0, 0.2, 0.4}},
      {-1.2, 2.7, {-1, 0, 1, 2}},
      {1, 1, {}},
      {0, kInf, {}},
      {kNaN, 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> got = RoundTicks(c.lo, c.hi);
    ASSERT_EQ(got.size(), c.ticks.size()) << c.lo << " " << c.hi;
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.ticks[k], 1e-12) << c.lo;
  }
  std::vector<double> huge = RoundTicks(-kMax, kMax);
  ASSERT_FALSE(huge.empty());
  for (double t : huge) EXPECT_TRUE(std::isfinite(t));
  EXPECT_EQ(TickLabel(0.2, 0.2), "0.2");
  EXPECT_EQ(TickLabel(-0.05, 0.05), "-0.05");
  EXPECT_EQ(TickLabel(4, 2), "4");
  EXPECT_EQ(TickLabel(1e308, 1e308), "1e+308");
}

}  // namespace
