#include "outcome_lines.h"

#include "format.h"

const char kSeparator[] = "============================================";

bool IsSuccess(const SimulationResult& r) { return r.Status == "success"; }

void printResult(std::ostream& out, const SimulationResult& r) {
  if (!IsSuccess(r)) {
    out << "✗ 因子模拟失败: " << r.Expression << "\n";
    out << "  耗时: " << r.FormattedTime << "，错误: " << r.Message << "\n";
    return;
  }
  out << "✓ 因子模拟成功: " << r.Expression << "\n";
  out << "  耗时: " << r.FormattedTime << "，Alpha ID: " << r.AlphaID << "\n";
  if (r.Metrics) {
    out << "  关键指标:\n";
    if (r.Metrics->SharpeRatio) {
      out << "    夏普比率: " << FormatFixed(*r.Metrics->SharpeRatio, 4) << "\n";
    }
    if (r.Metrics->AnnualReturn) {
      out << "    年化收益: " << FormatFixed(*r.Metrics->AnnualReturn, 4) << "\n";
    }
  }
}

void printSummary(std::ostream& out, const std::vector<SimulationResult>& results,
                  double totalTime) {
  out << "\n" << kSeparator << "\n";
  out << "模拟结果汇总\n";
  out << kSeparator << "\n";
  size_t success = 0;
  for (const SimulationResult& r : results) success += IsSuccess(r) ? 1 : 0;
  out << "总模拟因子数: " << results.size() << "\n";
  out << "成功: " << success << " 个\n";
  out << "失败: " << results.size() - success << " 个\n";
  out << "总耗时: " << formatTime(totalTime) << "\n";
  out << kSeparator << "\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const SimulationResult& r = results[i];
    out << i + 1 << ". " << (IsSuccess(r) ? "✓" : "✗") << " " << r.Expression << "\n";
    out << "   状态: " << r.Status << "\n";
    out << "   耗时: " << r.FormattedTime << "\n";
    out << "   Alpha ID: " << r.AlphaID << "\n";
    if (!IsSuccess(r)) out << "   原因: " << r.Message << "\n";
    out << "\n";
  }
}
