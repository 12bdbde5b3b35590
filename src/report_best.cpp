#include "report_best.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "console.h"
#include "format.h"

std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n) {
  using PM = PerformanceMetrics;
  std::vector<const ReportRow*> best;
  for (const ReportRow& r : rows) {
    auto s = r.FigureValue(&PM::SharpeRatio);
    if (s && std::isfinite(*s)) best.push_back(&r);
  }
  std::stable_sort(best.begin(), best.end(), [](const ReportRow* a, const ReportRow* b) {
    return *a->record.Metrics->SharpeRatio > *b->record.Metrics->SharpeRatio;
  });
  if (best.size() > n) best.resize(n);
  if (best.empty()) return "没有带夏普比率的 Alpha。\n";
  auto fig = [](const ReportRow* r, std::optional<double> PM::*f) {
    auto v = r->FigureValue(f);
    return v ? FormatFixed(*v, 4) : std::string("—");
  };
  // Expressions are cut to 48 columns.
  auto cut = [](const std::string& s) {
    return DisplayWidth(s) <= 48 ? s : CutToWidth(s, 45) + "...";
  };
  std::vector<std::vector<std::string>> table = {
      {"#", "夏普比率", "Fitness", "换手率", "年化收益", "Alpha ID", "表达式"}};
  for (size_t k = 0; k < best.size(); ++k) {
    table.push_back({std::to_string(k + 1), fig(best[k], &PM::SharpeRatio),
                     fig(best[k], &PM::Fitness), fig(best[k], &PM::Turnover),
                     fig(best[k], &PM::AnnualReturn), best[k]->record.AlphaID,
                     cut(best[k]->record.Expression)});
  }
  std::vector<int> widths(table[0].size(), 0);
  for (const auto& row : table) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      int pad = widths[c] - DisplayWidth(row[c]);
      bool right = c >= 1 && c <= 4;  // the figures
      if (c > 0) line += "  ";
      if (right) line += std::string(static_cast<size_t>(pad), ' ');
      line += row[c];
      if (!right && c + 1 < row.size()) line += std::string(static_cast<size_t>(pad), ' ');
    }
    out += line + "\n";
  }
  return out;
}
