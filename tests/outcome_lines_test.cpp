/*
 * Checks the exact text and colours that ResultLines and SummaryLines make from simulation
 * results. The text tests compare whole strings or fixed beginnings, so spacing, line order and
 * number formats are part of what they hold in place. The colour test sends the same two functions
 * through Marked, which writes the colour spans into the text as tags, so a span that moves by one
 * byte shows in the comparison.
 */
#include "outcome_lines.h"

#include <gtest/gtest.h>

namespace {

std::string ResultText(const SimulationResult& r) { return ResultLines(r).text; }

// One result is stripped step by step: all figures, one figure, empty metrics, no metrics. Each
// step changes the same `r`, so the order of the blocks matters.
TEST(ResultLines, Success) {
  PerformanceMetrics m;
  // Shown with four decimals, rounded: 1.23456 becomes 1.2346.
  m.SharpeRatio = 1.23456;
  m.AnnualReturn = -0.1;
  // Set, yet absent from the expected text: the key figures listed here are the Sharpe ratio and
  // the annual return alone.
  m.Fitness = 2;
  SimulationResult r{"success", "rank(close)", "A1", "", m, 5, "5.00秒", "t"};
  EXPECT_EQ(ResultText(r),
            "✓ 因子模拟成功: rank(close)\n"
            "  耗时: 5.00秒，Alpha ID: A1\n"
            "  关键指标:\n"
            "    夏普比率: 1.2346\n"
            "    年化收益: -0.1000\n");

  PerformanceMetrics onlyReturn;
  onlyReturn.AnnualReturn = 0.5;
  r.Metrics = onlyReturn;
  EXPECT_EQ(ResultText(r),
            "✓ 因子模拟成功: rank(close)\n"
            "  耗时: 5.00秒，Alpha ID: A1\n"
            "  关键指标:\n"
            "    年化收益: 0.5000\n");

  // Metrics that hold no figure still print their heading; only a result without metrics, as
  // further down, loses the heading too.
  r.Metrics = PerformanceMetrics{};
  EXPECT_EQ(ResultText(r),
            "✓ 因子模拟成功: rank(close)\n"
            "  耗时: 5.00秒，Alpha ID: A1\n"
            "  关键指标:\n");

  r.Metrics.reset();
  EXPECT_EQ(ResultText(r),
            "✓ 因子模拟成功: rank(close)\n"
            "  耗时: 5.00秒，Alpha ID: A1\n");
}

TEST(ResultLines, Failure) {
  SimulationResult r{"failed", "x", "", "模拟请求失败: map[detail:T]", std::nullopt, 0, "0秒", "t"};
  EXPECT_EQ(ResultText(r),
            "✗ 因子模拟失败: x\n"
            "  耗时: 0秒，错误: 模拟请求失败: map[detail:T]\n");
  // Only the exact text "success" is a success.
  r.State = "Success";
  // rfind from position 0 can match only at the start, so this is a test of the prefix.
  EXPECT_EQ(ResultText(r).rfind("✗ 因子模拟失败: x\n", 0), 0u);
}

TEST(SummaryLines, CountsAndLists) {
  // The third state differs from "success" only in case and is counted as a failure, hence 1
  // success and 2 failures; its empty message still gets a reason line.
  std::vector<SimulationResult> results = {
      {"failed", "a", "", "因子模拟失败: bad", std::nullopt, 0, "0秒", "t"},
      {"success", "b", "B1", "", std::nullopt, 2.5, "2.50秒", "t"},
      {"SUCCESS", "c", "", "", std::nullopt, 1, "1.00秒", "t"},
  };
  // The total is the argument, not the sum of the records (3.5 seconds): 125.5 seconds is 2
  // minutes and 5.50 seconds.
  EXPECT_EQ(SummaryLines(results, 125.5).text,
            "\n"
            "============================================\n"
            "模拟结果汇总\n"
            "============================================\n"
            "总模拟因子数: 3\n"
            "成功: 1 个\n"
            "失败: 2 个\n"
            "总耗时: 2分5.50秒\n"
            "============================================\n"
            "1. ✗ a\n"
            "   状态: failed\n"
            "   耗时: 0秒\n"
            "   Alpha ID: \n"
            "   原因: 因子模拟失败: bad\n"
            "\n"
            "2. ✓ b\n"
            "   状态: success\n"
            "   耗时: 2.50秒\n"
            "   Alpha ID: B1\n"
            "\n"
            "3. ✗ c\n"
            "   状态: SUCCESS\n"
            "   耗时: 1.00秒\n"
            "   Alpha ID: \n"
            "   原因: \n"
            "\n");
}

// The parts in colour, shown as <g>…</g> and <r>…</r>: a success's ✓, a
// failure's lines from ✗ on and its reason.
std::string Marked(const StyledText& t) {
  // Needs spans in ascending order that do not overlap, since `at` only moves forward: a begin
  // below `at` would make the unsigned length wrap and copy the rest of the text. Offsets count
  // bytes, so a ✓ spans three.
  std::string out;
  size_t at = 0;
  for (const StyledText::Span& s : t.spans) {
    const char* tag = s.colour == Colour::kGreen ? "g" : "r";
    out += t.text.substr(at, s.begin - at) + "<" + tag + ">" +
           t.text.substr(s.begin, s.end - s.begin) + "</" + tag + ">";
    at = s.end;
  }
  return out + t.text.substr(at);
}

// A success colours its mark alone. A failure has one span for each line, leaving the line feed
// and the indent between them uncoloured.
TEST(OutcomeColours, MarksAndFailureLines) {
  SimulationResult ok{"success", "rank(close)", "A1", "", std::nullopt, 5, "5.00秒", "t"};
  SimulationResult bad{"failed", "x", "", "因子模拟失败: bad", std::nullopt, 0, "0秒", "t"};
  EXPECT_EQ(Marked(ResultLines(ok)),
            "<g>✓</g> 因子模拟成功: rank(close)\n"
            "  耗时: 5.00秒，Alpha ID: A1\n");
  EXPECT_EQ(Marked(ResultLines(bad)),
            "<r>✗ 因子模拟失败: x</r>\n"
            "  <r>耗时: 0秒，错误: 因子模拟失败: bad</r>\n");
  const std::string summary = Marked(SummaryLines({bad, ok}, 5));
  EXPECT_NE(summary.find("============================================\n"
                         "1. <r>✗ x</r>\n"
                         "   状态: failed\n"
                         "   耗时: 0秒\n"
                         "   Alpha ID: \n"
                         "   <r>原因: 因子模拟失败: bad</r>\n"
                         "\n"
                         "2. <g>✓</g> rank(close)\n"
                         "   状态: success\n"),
            std::string::npos)
      << summary;
  // The first tag of the whole summary must be the one that follows "1. ", which is three
  // characters long.
  EXPECT_EQ(summary.find("<"), summary.find("1. <r>") + 3) << "nothing above the list";
}

}  // namespace
