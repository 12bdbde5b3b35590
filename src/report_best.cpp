#include "report_best.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "console.h"
#include "format.h"

using PM = PerformanceMetrics;

void BestAlphas::Add(const ReportRow& r) {
  auto s = r.FigureValue(&PM::SharpeRatio);
  if (!s || !std::isfinite(*s) || n_ == 0) return;
  if (best_.size() == n_ && !(*s > best_.back().sharpe)) return;
  auto fig = [&](std::optional<double> PM::*f) {
    auto v = r.FigureValue(f);
    return v ? FormatFixed(*v, 4) : std::string("—");
  };
  // Expressions are cut to 48 columns.
  const std::string& e = r.record.Expression;
  Entry entry{*s,
              {fig(&PM::SharpeRatio), fig(&PM::Fitness), fig(&PM::Turnover),
               fig(&PM::AnnualReturn), r.record.AlphaID,
               DisplayWidth(e) <= 48 ? e : CutToWidth(e, 45) + "..."}};
  auto at = std::upper_bound(best_.begin(), best_.end(), *s,
                             [](double v, const Entry& b) { return v > b.sharpe; });
  best_.insert(at, std::move(entry));
  if (best_.size() > n_) best_.pop_back();
}

std::string BestAlphas::Table() const {
  if (best_.empty()) return Say(lang_, Msg::kBestNone) + "\n";
  std::vector<std::vector<std::string>> table = {
      {"#", Say(lang_, Msg::kBestSharpe), Say(lang_, Msg::kBestFitness),
       Say(lang_, Msg::kBestTurnover), Say(lang_, Msg::kBestReturn), "Alpha ID",
       Say(lang_, Msg::kBestExpression)}};
  for (size_t k = 0; k < best_.size(); ++k) {
    table.push_back({std::to_string(k + 1)});
    table.back().insert(table.back().end(), best_[k].cells.begin(), best_[k].cells.end());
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

std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n, Language lang) {
  BestAlphas best(n, lang);
  for (const ReportRow& r : rows) best.Add(r);
  return best.Table();
}
