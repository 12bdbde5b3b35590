#include "outcome_lines.h"

#include "format.h"

const char kSeparator[] = "============================================";

bool IsSuccess(const SimulationResult& r) { return r.State == "success"; }

StyledText ResultLines(const SimulationResult& r) {
  StyledText out;
  if (!IsSuccess(r)) {
    out.In(Colour::kRed, "✗ 因子模拟失败: " + r.Expression).Plain("\n");
    out.Plain("  ").In(Colour::kRed, "耗时: " + r.FormattedTime + "，错误: " + r.Message).Plain("\n");
    return out;
  }
  out.In(Colour::kGreen, "✓").Plain(" 因子模拟成功: " + r.Expression + "\n");
  out.Plain("  耗时: " + r.FormattedTime + "，Alpha ID: " + r.AlphaID + "\n");
  if (r.Metrics) {
    out.Plain("  关键指标:\n");
    if (r.Metrics->SharpeRatio) {
      out.Plain("    夏普比率: " + FormatFixed(*r.Metrics->SharpeRatio, 4) + "\n");
    }
    if (r.Metrics->AnnualReturn) {
      out.Plain("    年化收益: " + FormatFixed(*r.Metrics->AnnualReturn, 4) + "\n");
    }
  }
  return out;
}

StyledText SummaryLines(const std::vector<SimulationResult>& results, double totalTime) {
  StyledText out;
  out.Plain("\n").Plain(kSeparator).Plain("\n");
  out.Plain("模拟结果汇总\n");
  out.Plain(kSeparator).Plain("\n");
  size_t success = 0;
  for (const SimulationResult& r : results) success += IsSuccess(r) ? 1 : 0;
  out.Plain("总模拟因子数: " + std::to_string(results.size()) + "\n");
  out.Plain("成功: " + std::to_string(success) + " 个\n");
  out.Plain("失败: " + std::to_string(results.size() - success) + " 个\n");
  out.Plain("总耗时: " + formatTime(totalTime) + "\n");
  out.Plain(kSeparator).Plain("\n");
  for (size_t i = 0; i < results.size(); ++i) {
    const SimulationResult& r = results[i];
    out.Plain(std::to_string(i + 1) + ". ");
    if (IsSuccess(r)) {
      out.In(Colour::kGreen, "✓").Plain(" " + r.Expression + "\n");
    } else {
      out.In(Colour::kRed, "✗ " + r.Expression).Plain("\n");
    }
    out.Plain("   状态: " + r.State + "\n");
    out.Plain("   耗时: " + r.FormattedTime + "\n");
    out.Plain("   Alpha ID: " + r.AlphaID + "\n");
    if (!IsSuccess(r)) out.Plain("   ").In(Colour::kRed, "原因: " + r.Message).Plain("\n");
    out.Plain("\n");
  }
  return out;
}
