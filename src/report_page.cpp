#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "embedded.h"
#include "figures.h"
#include "format.h"
#include "json_writer.h"

namespace {

using PM = PerformanceMetrics;

// ---------------------------------------------------------------------------
// Texts

std::string Html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Number(double d) { return json::WriteCompact(json::Value(d)); }

std::string Fixed(double d, int decimals) { return FormatFixed(d, decimals); }

// The base name of a path.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Plots

struct Range {
  double lo = 0, hi = 1;
  void Fit(const std::vector<double>& v) {
    if (v.empty()) return;
    lo = *std::min_element(v.begin(), v.end());
    hi = *std::max_element(v.begin(), v.end());
    if (hi - lo < 1e-12) {
      lo -= 0.5;
      hi += 0.5;
    }
    double pad = (hi - lo) * 0.06;
    lo -= pad;
    hi += pad;
  }
  double At(double v, double from, double to) const {
    return from + (v - lo) / (hi - lo) * (to - from);
  }
};

// A colour from blue (0) through pale yellow to red (1).
std::string Colour(double t) {
  if (!(t >= 0)) t = 0;
  if (t > 1) t = 1;
  const double a[3] = {44, 123, 182}, m[3] = {255, 255, 191}, b[3] = {215, 25, 28};
  double c[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = t < 0.5 ? a[k] + (m[k] - a[k]) * t * 2 : m[k] + (b[k] - m[k]) * (t - 0.5) * 2;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(c[0]), static_cast<int>(c[1]),
                static_cast<int>(c[2]));
  return buf;
}

// Axes with five ticks each; `wholeY` shows the y ticks as whole numbers.
void Axes(std::ostringstream& s, const Range& x, const Range& y, double left, double right,
          double top, double bottom, const std::string& xLabel, const std::string& yLabel,
          bool wholeY = false) {
  s << "<line class=\"axis\" x1=\"" << left << "\" y1=\"" << bottom << "\" x2=\"" << right
    << "\" y2=\"" << bottom << "\"/>";
  s << "<line class=\"axis\" x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\""
    << bottom << "\"/>";
  for (int k = 0; k <= 4; ++k) {
    double xv = x.lo + (x.hi - x.lo) * k / 4, yv = y.lo + (y.hi - y.lo) * k / 4;
    double px = x.At(xv, left, right), py = y.At(yv, bottom, top);
    s << "<text class=\"tick\" x=\"" << px << "\" y=\"" << bottom + 16
      << "\" text-anchor=\"middle\">" << Fixed(xv, 2) << "</text>";
    s << "<text class=\"tick\" x=\"" << left - 6 << "\" y=\"" << py + 4 << "\" text-anchor=\"end\">"
      << Fixed(yv, wholeY ? 0 : 2) << "</text>";
  }
  s << "<text class=\"label\" x=\"" << (left + right) / 2 << "\" y=\"" << bottom + 34
    << "\" text-anchor=\"middle\">" << Html(xLabel) << "</text>";
  s << "<text class=\"label\" transform=\"translate(14," << (top + bottom) / 2
    << ") rotate(-90)\" text-anchor=\"middle\">" << Html(yLabel) << "</text>";
}

std::string Scatter(const std::vector<ReportRow>& rows) {
  const double W = 560, H = 360, left = 56, right = W - 16, top = 16, bottom = H - 44;
  std::vector<const ReportRow*> points;
  std::vector<double> xs, ys, fs;
  for (const ReportRow& r : rows) {
    auto sharpe = r.FigureValue(&PM::SharpeRatio);
    auto turnover = r.FigureValue(&PM::Turnover);
    if (!sharpe || !turnover || !std::isfinite(*sharpe) || !std::isfinite(*turnover)) continue;
    points.push_back(&r);
    xs.push_back(*turnover);
    ys.push_back(*sharpe);
    if (auto f = r.FigureValue(&PM::Fitness); f && std::isfinite(*f)) {
      fs.push_back(*f);
    }
  }
  Range x, y;
  x.Fit(xs);
  y.Fit(ys);
  double fLo = fs.empty() ? 0 : *std::min_element(fs.begin(), fs.end());
  double fHi = fs.empty() ? 1 : *std::max_element(fs.begin(), fs.end());
  std::ostringstream s;
  s << "<svg id=\"scatter\" viewBox=\"0 0 " << W << " " << H
    << "\" role=\"img\" aria-label=\"Sharpe 与换手率\">";
  Axes(s, x, y, left, right, top, bottom, "换手率 (turnover)", "夏普比率 (Sharpe)");
  for (size_t k = 0; k < points.size(); ++k) {
    const SimulationResult& r = points[k]->record;
    auto f = points[k]->FigureValue(&PM::Fitness);
    bool hasF = f && std::isfinite(*f);
    double t = hasF && fHi > fLo ? (*f - fLo) / (fHi - fLo) : 0.5;
    s << "<circle class=\"point\" cx=\"" << x.At(xs[k], left, right) << "\" cy=\""
      << y.At(ys[k], bottom, top) << "\" r=\"5\" fill=\"" << (hasF ? Colour(t) : "#999999")
      << "\"><title>" << Html(r.Expression) << "\nAlpha ID: " << Html(r.AlphaID)
      << "\nSharpe: " << Fixed(ys[k], 4) << "  换手率: " << Fixed(xs[k], 4)
      << "  Fitness: " << (hasF ? Fixed(*f, 4) : std::string("—")) << "</title></circle>";
  }
  s << "</svg>";
  if (points.empty()) return "<p class=\"empty\">没有同时带夏普比率和换手率的 Alpha。</p>";
  std::ostringstream legend;
  legend
      << "<div class=\"legend\">Fitness <span class=\"swatch\" style=\"background:" << Colour(0)
      << "\"></span>" << (fs.empty() ? "—" : Fixed(fLo, 2)) << " <span class=\"ramp\"></span> "
      << (fs.empty() ? "—" : Fixed(fHi, 2))
      << "<span class=\"swatch\" style=\"background:" << Colour(1)
      << "\"></span> <span class=\"swatch\" style=\"background:#999999\"></span>无 Fitness</div>";
  return s.str() + legend.str();
}

std::string Histogram(const std::vector<ReportRow>& rows) {
  std::vector<double> v;
  for (const ReportRow& r : rows) {
    auto sharpe = r.FigureValue(&PM::SharpeRatio);
    if (sharpe && std::isfinite(*sharpe)) v.push_back(*sharpe);
  }
  if (v.empty()) return "<p class=\"empty\">没有夏普比率。</p>";
  const double W = 560, H = 360, left = 56, right = W - 16, top = 16, bottom = H - 44;
  double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
  if (hi - lo < 1e-12) lo -= 0.5, hi += 0.5;
  size_t bins = std::clamp<size_t>(static_cast<size_t>(std::ceil(std::sqrt(v.size()))), 5, 30);
  std::vector<size_t> counts(bins);
  for (double d : v) {
    size_t b = static_cast<size_t>((d - lo) / (hi - lo) * bins);
    counts[std::min(b, bins - 1)]++;
  }
  size_t most = *std::max_element(counts.begin(), counts.end());
  Range x{lo, hi}, y{0, std::ceil(static_cast<double>(most) / 4) * 4};
  std::ostringstream s;
  s << "<svg id=\"histogram\" viewBox=\"0 0 " << W << " " << H
    << "\" role=\"img\" aria-label=\"夏普比率分布\">";
  Axes(s, x, y, left, right, top, bottom, "夏普比率 (Sharpe)", "Alpha 数", true);
  double width = (right - left) / bins;
  for (size_t b = 0; b < bins; ++b) {
    double h = y.At(0, bottom, top) - y.At(static_cast<double>(counts[b]), bottom, top);
    double from = lo + (hi - lo) * b / bins, to = lo + (hi - lo) * (b + 1) / bins;
    s << "<rect class=\"bar\" x=\"" << left + width * b + 1 << "\" y=\"" << bottom - h
      << "\" width=\"" << std::max(width - 2, 1.0) << "\" height=\"" << h << "\"><title>"
      << Fixed(from, 2) << " – " << Fixed(to, 2) << ": " << counts[b] << "</title></rect>";
  }
  s << "</svg>";
  return s.str();
}

// ---------------------------------------------------------------------------
// The table

struct Column {
  std::string key, label;
  bool number;
  const Figure* figure = nullptr;  // the figure that a figure's column shows
};

std::vector<Column> TableColumns() {
  std::vector<Column> c = {{"file", "结果文件", false},
                           {"expression", "表达式", false},
                           {"alpha_id", "Alpha ID", false},
                           {"status", "状态", false}};
  // The figures looked at most come first, the others follow in field order.
  std::optional<double> PM::*const lead[] = {&PM::SharpeRatio, &PM::Fitness, &PM::Turnover,
                                             &PM::AnnualReturn, &PM::MaxDrawdown};
  auto add = [&](const Figure& f) { c.push_back({f.name, f.label, f.IsNumber(), &f}); };
  for (auto field : lead) add(FigureOf(field));
  for (const Figure& f : Figures()) {
    if (std::find(std::begin(lead), std::end(lead), f.number) == std::end(lead)) add(f);
  }
  c.push_back({"time_cost", "耗时 (秒)", true});
  c.push_back({"timestamp", "时间", false});
  c.push_back({"message", "失败原因", false});
  return c;
}

// A cell's text and, for numbers, its sort value.
std::pair<std::string, std::optional<double>> Cell(const ReportRow& row, const Column& c) {
  const SimulationResult& r = row.record;
  if (c.figure != nullptr) {
    if (!r.Metrics) return {"", std::nullopt};
    const PerformanceMetrics& m = *r.Metrics;
    if (!c.figure->IsNumber()) return {(m.*c.figure->date).value_or(""), std::nullopt};
    std::optional<double> v = m.*c.figure->number;
    if (!v) return {"", std::nullopt};
    return {Fixed(*v, 4), *v};
  }
  const std::string& key = c.key;
  if (key == "file") return {BaseName(row.file), std::nullopt};
  if (key == "expression") return {r.Expression, std::nullopt};
  if (key == "alpha_id") return {r.AlphaID, std::nullopt};
  if (key == "status") return {r.Status, std::nullopt};
  if (key == "message") return {r.Message, std::nullopt};
  if (key == "timestamp") return {r.Timestamp, std::nullopt};
  return {Fixed(r.TimeCost, 2), r.TimeCost};  // time_cost
}

}  // namespace

std::string ReportHtml(const std::vector<ReportRow>& rows) {
  size_t successes = 0, withFigures = 0;
  std::vector<std::string> files;
  std::map<std::string, size_t> failures;
  for (const ReportRow& row : rows) {
    if (std::find(files.begin(), files.end(), row.file) == files.end()) files.push_back(row.file);
    if (row.record.Status == "success") {
      ++successes;
      if (row.record.Metrics) ++withFigures;
    } else {
      ++failures[row.record.Message];
    }
  }
  std::vector<std::pair<std::string, size_t>> grouped(failures.begin(), failures.end());
  std::stable_sort(grouped.begin(), grouped.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
       "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n"
       "<title>tavrin-batch 报告</title>\n<style>\n"
    << ReportPageStyle()
    << "</style>\n</head>\n<body>\n<header><h1>Alpha 模拟报告</h1><div class=\"sub\">"
    << files.size() << " 个结果文件，生成于 " << Html(LocalTimestamp(std::time(nullptr))) << "</div>"
    << "<div class=\"cards\"><div class=\"card\">记录<b>" << rows.size()
    << "</b></div><div class=\"card\">成功<b>" << successes
    << "</b></div><div class=\"card\">失败<b>" << rows.size() - successes
    << "</b></div><div class=\"card\">带指标<b>" << withFigures
    << "</b></div></div></header>\n<main>\n";
  h << "<h2>图表</h2><div class=\"plots\"><div class=\"plot\"><h3 class=\"sub\">夏普比率与换手率"
       "（颜色: Fitness，悬停看表达式）</h3>"
    << Scatter(rows) << "</div><div class=\"plot\"><h3 class=\"sub\">夏普比率分布</h3>"
    << Histogram(rows) << "</div></div>\n";

  std::vector<Column> columns = TableColumns();
  h << "<h2>全部记录</h2><div class=\"controls\"><input id=\"query\" type=\"search\" "
       "placeholder=\"筛选: 表达式、Alpha ID、原因…\"><select id=\"status\"><option value=\"\">"
       "全部状态</option><option value=\"success\">success</option><option value=\"failed\">"
       "failed</option></select><span class=\"sub\">显示 <span id=\"shown\">"
    << rows.size() << " / " << rows.size()
    << "</span> 条 · 点击列名排序</span></div>\n<div class=\"tablewrap\"><table id=\"records\">"
       "<thead><tr>";
  for (const Column& c : columns) {
    h << "<th data-key=\"" << Html(c.key) << "\"" << (c.number ? " class=\"num\"" : "") << ">"
      << Html(c.label) << "</th>";
  }
  h << "</tr></thead>\n<tbody>\n";
  for (const ReportRow& row : rows) {
    std::string state = row.record.Status == "success" ? "success" : "failed";
    h << "<tr class=\"" << state << "\" data-status=\"" << state << "\">";
    for (const Column& c : columns) {
      auto [text, v] = Cell(row, c);
      std::string cls = c.number                ? "num"
                        : c.key == "expression" ? "expr"
                        : c.key == "message"    ? "msg"
                        : c.key == "status"     ? "status"
                                                : "";
      h << "<td" << (cls.empty() ? "" : " class=\"" + cls + "\"");
      if (v) h << " data-v=\"" << Number(*v) << "\"";
      if (c.key == "file") h << " title=\"" << Html(row.file) << "\"";
      h << ">" << Html(text) << "</td>";
    }
    h << "</tr>\n";
  }
  h << "</tbody></table></div>\n";

  h << "<h2>失败原因</h2>";
  if (grouped.empty()) {
    h << "<p class=\"empty\">没有失败的记录。</p>";
  } else {
    h << "<table class=\"failures\"><thead><tr><th>原因</th><th class=\"num\">次数</th></tr>"
         "</thead><tbody>";
    for (const auto& [message, count] : grouped) {
      h << "<tr><td class=\"msg\">" << Html(message.empty() ? "(空)" : message)
        << "</td><td class=\"count\">" << count << "</td></tr>";
    }
    h << "</tbody></table>";
  }
  h << "\n</main>\n<script>\n" << ReportPageScript() << "</script>\n</body>\n</html>\n";
  return h.str();
}
