#include "report_page.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "digest.h"
#include "embedded.h"
#include "figures.h"
#include "format.h"
#include "json_value.h"
#include "json_writer.h"

namespace {

using PM = PerformanceMetrics;

// ---------------------------------------------------------------------------
// Texts

// `s` for an element's text or an attribute's value; a byte outside
// well-formed UTF-8 becomes U+FFFD.
std::string Html(std::string_view text) {
  std::string s = WellFormedUtf8(text);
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

// A text as a JSON string that may stand inside a script element: the
// writer escapes <, > and & and writes U+FFFD for ill-formed bytes.
std::string JsonText(const std::string& s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return json::WriteCompact(json::Value(s));
    }
  }
  return "\"" + s + "\"";
}

// A number of the page's data: at most 9 significant digits (the page
// shows 4 decimals; the CSV has every digit); one that is not finite as the
// text "NaN", "Infinity" or "-Infinity".
void AppendDataNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += std::isnan(d) ? "\"NaN\"" : d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[32];
  auto shortest = std::to_chars(buf, buf + sizeof buf, d);
  if (shortest.ptr - buf > 12) shortest = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 9);
  out.append(buf, static_cast<size_t>(shortest.ptr - buf));
}

std::string Fixed(double d, int decimals) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : d > 0 ? "∞" : "-∞";
  if (std::fabs(d) >= 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", d);
    return buf;
  }
  return FormatFixed(d, decimals);
}

// A coordinate in the SVG.
std::string Px(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", d);
  return buf;
}

std::string Base64OfHex(const std::string& hex) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kDigits[(n >> 18) & 63]);
    out.push_back(kDigits[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kDigits[n & 63] : '=');
  }
  return out;
}

// The Content-Security-Policy source of an inline element's text.
std::string HashSource(std::string_view text) {
  return "'sha256-" + Base64OfHex(Sha256Hex(text)) + "'";
}

// ---------------------------------------------------------------------------
// Plots

// An axis's span: finite, lo < hi. Positions are computed from halves so
// that a span wider than the largest double still gives finite positions.
struct Range {
  double lo = 0, hi = 1;
  static Range Of(const std::vector<double>& v, bool pad) {
    Range r;
    if (v.empty()) return r;
    r.lo = *std::min_element(v.begin(), v.end());
    r.hi = *std::max_element(v.begin(), v.end());
    if (r.hi / 2 - r.lo / 2 < 5e-13) {
      double widen = std::max(0.5, std::fabs(r.lo) * 0.1);
      r.lo = std::max(r.lo - widen, -DBL_MAX);
      r.hi = std::min(r.hi + widen, DBL_MAX);
    } else if (pad) {
      double p = (r.hi / 2 - r.lo / 2) * 0.12;
      r.lo = std::max(r.lo - p, -DBL_MAX);
      r.hi = std::min(r.hi + p, DBL_MAX);
    }
    return r;
  }
  // Where v falls between 0 and 1.
  double Unit(double v) const { return (v / 2 - lo / 2) / (hi / 2 - lo / 2); }
  double At(double v, double from, double to) const { return from + Unit(v) * (to - from); }
};

}  // namespace

std::vector<double> RoundTicks(double lo, double hi) {
  std::vector<double> ticks;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) return ticks;
  double raw = (hi / 2 - lo / 2) / 2.5;  // a fifth of the span
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double m = raw / mag;
  double step = (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * mag;
  if (!std::isfinite(step) || !(step > 0)) return ticks;
  double first = std::ceil(lo / step) * step;
  for (int k = 0; k < 12; ++k) {
    double t = first + k * step;
    if (!std::isfinite(t) || t > hi) break;
    if (std::fabs(t) < step * 1e-9) t = 0;
    ticks.push_back(t);
  }
  return ticks;
}

std::string TickLabel(double t, double step) {
  if (t == 0) return "0";
  if (step >= 1e6 || step < 1e-4) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", t);
    return buf;
  }
  int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return FormatFixed(t, decimals);
}

namespace {

// A colour from blue (0) through pale yellow to red (1).
std::string Colour(double t) {
  if (!(t >= 0)) t = 0;
  if (t > 1) t = 1;
  const double a[3] = {44, 123, 182}, m[3] = {255, 255, 191}, b[3] = {215, 25, 28};
  int c[3];
  for (int k = 0; k < 3; ++k) {
    double v = t < 0.5 ? a[k] + (m[k] - a[k]) * t * 2 : m[k] + (b[k] - m[k]) * (t - 0.5) * 2;
    c[k] = static_cast<int>(std::clamp(v, 0.0, 255.0));
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return buf;
}

const double kW = 560, kH = 360, kLeft = 64, kRight = kW - 16, kTop = 16, kBottom = kH - 44;

void Axes(std::string& s, const Range& x, const Range& y, const std::string& xLabel,
          const std::string& yLabel) {
  s += "<line class=\"axis\" x1=\"" + Px(kLeft) + "\" y1=\"" + Px(kBottom) + "\" x2=\"" +
       Px(kRight) + "\" y2=\"" + Px(kBottom) + "\"/>";
  s += "<line class=\"axis\" x1=\"" + Px(kLeft) + "\" y1=\"" + Px(kTop) + "\" x2=\"" + Px(kLeft) +
       "\" y2=\"" + Px(kBottom) + "\"/>";
  std::vector<double> xt = RoundTicks(x.lo, x.hi), yt = RoundTicks(y.lo, y.hi);
  double xs = xt.size() > 1 ? xt[1] - xt[0] : 1, ys = yt.size() > 1 ? yt[1] - yt[0] : 1;
  for (double t : xt) {
    s += "<text class=\"tick\" x=\"" + Px(x.At(t, kLeft, kRight)) + "\" y=\"" + Px(kBottom + 16) +
         "\" text-anchor=\"middle\">" + TickLabel(t, xs) + "</text>";
  }
  for (double t : yt) {
    s += "<text class=\"tick\" x=\"" + Px(kLeft - 6) + "\" y=\"" + Px(y.At(t, kBottom, kTop) + 4) +
         "\" text-anchor=\"end\">" + TickLabel(t, ys) + "</text>";
  }
  s += "<text class=\"label\" x=\"" + Px((kLeft + kRight) / 2) + "\" y=\"" + Px(kBottom + 36) +
       "\" text-anchor=\"middle\">" + Html(xLabel) + "</text>";
  s += "<text class=\"label\" transform=\"translate(14," + Px((kTop + kBottom) / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">" + Html(yLabel) + "</text>";
}

std::string LeftOut(size_t n) {
  if (n == 0) return "";
  return "<p class=\"leftout\">" + std::to_string(n) + " 条记录的指标不是有限数，未画出。</p>";
}

// What a point's hover shows.
std::string PointTitle(const ReportRow& row) {
  const SimulationResult& r = row.record;
  std::string t = r.Expression;
  if (!row.settings.empty()) t += "\n设置: " + row.settings;
  t += "\nAlpha ID: " + r.AlphaID + "\n批次: " + row.BatchName();
  for (auto field : {&PM::SharpeRatio, &PM::Fitness, &PM::Turnover, &PM::AnnualReturn,
                     &PM::MaxDrawdown}) {
    auto v = row.FigureValue(field);
    t += std::string("\n") + FigureOf(field).name + ": " + (v ? Fixed(*v, 4) : "—");
  }
  return t;
}

// Sharpe against `xField`, coloured by `colourField`; `id` names the plot.
std::string Scatter(const std::vector<ReportRow>& rows, const std::vector<size_t>& batchOf,
                    const std::string& id, std::optional<double> PM::*xField,
                    const std::string& xLabel, std::optional<double> PM::*colourField,
                    const std::string& colourLabel) {
  std::vector<size_t> points;
  std::vector<double> xs, ys, cs;
  size_t leftOut = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto sharpe = rows[i].FigureValue(&PM::SharpeRatio);
    auto x = rows[i].FigureValue(xField);
    if (!sharpe || !x) continue;
    if (!std::isfinite(*sharpe) || !std::isfinite(*x)) {
      ++leftOut;
      continue;
    }
    points.push_back(i);
    xs.push_back(*x);
    ys.push_back(*sharpe);
    if (auto c = rows[i].FigureValue(colourField); c && std::isfinite(*c)) cs.push_back(*c);
  }
  if (points.empty()) {
    return "<p class=\"empty\">没有同时带夏普比率和" + Html(xLabel) + "的 Alpha。</p>" +
           LeftOut(leftOut);
  }
  Range x = Range::Of(xs, true), y = Range::Of(ys, true), c = Range::Of(cs, false);
  std::string s = "<svg id=\"" + id + "\" class=\"scatter\" viewBox=\"0 0 " + Px(kW) + " " +
                  Px(kH) + "\" role=\"img\" aria-label=\"夏普比率与" + Html(xLabel) + "\">";
  Axes(s, x, y, xLabel, "夏普比率 (sharpe_ratio)");
  for (size_t k = 0; k < points.size(); ++k) {
    const ReportRow& row = rows[points[k]];
    auto cv = row.FigureValue(colourField);
    bool hasC = cv && std::isfinite(*cv);
    s += "<circle class=\"point\" data-i=\"" + std::to_string(points[k]) + "\" data-b=\"" +
         std::to_string(batchOf[points[k]]) + "\" cx=\"" + Px(x.At(xs[k], kLeft, kRight)) +
         "\" cy=\"" + Px(y.At(ys[k], kBottom, kTop)) + "\" r=\"5\" fill=\"" +
         (hasC ? Colour(c.Unit(*cv)) : "#999999") + "\"><title>" + Html(PointTitle(row)) +
         "</title></circle>";
  }
  s += "</svg><div class=\"legend\">" + Html(colourLabel) + " <span class=\"swatch lo\"></span>" +
       (cs.empty() ? "—" : Fixed(c.lo, 2)) + " <span class=\"ramp\"></span> " +
       (cs.empty() ? "—" : Fixed(c.hi, 2)) +
       "<span class=\"swatch hi\"></span> <span class=\"swatch none\"></span>无 " +
       Html(colourLabel) + "</div>" + LeftOut(leftOut);
  return s;
}

std::string Histogram(const std::vector<ReportRow>& rows) {
  std::vector<double> v;
  size_t leftOut = 0;
  for (const ReportRow& r : rows) {
    auto sharpe = r.FigureValue(&PM::SharpeRatio);
    if (!sharpe) continue;
    if (std::isfinite(*sharpe)) {
      v.push_back(*sharpe);
    } else {
      ++leftOut;
    }
  }
  if (v.empty()) return "<p class=\"empty\">没有夏普比率。</p>" + LeftOut(leftOut);
  Range x = Range::Of(v, false);
  size_t bins = std::clamp<size_t>(static_cast<size_t>(std::ceil(std::sqrt(v.size()))), 5, 30);
  std::vector<size_t> counts(bins);
  for (double d : v) {
    double at = x.Unit(d) * static_cast<double>(bins);
    if (!(at >= 0)) at = 0;
    if (at > static_cast<double>(bins - 1)) at = static_cast<double>(bins - 1);
    counts[static_cast<size_t>(at)]++;
  }
  size_t most = *std::max_element(counts.begin(), counts.end());
  std::vector<double> yTicks = RoundTicks(0, static_cast<double>(most));
  double yTop = static_cast<double>(most);
  if (yTicks.size() > 1) yTop = std::max(yTop, yTicks.back());
  Range y{0, yTop};
  std::string s = "<svg id=\"histogram\" viewBox=\"0 0 " + Px(kW) + " " + Px(kH) +
                  "\" role=\"img\" aria-label=\"夏普比率分布\">";
  Axes(s, x, y, "夏普比率 (sharpe_ratio)", "Alpha 数");
  double width = (kRight - kLeft) / static_cast<double>(bins);
  double step = x.hi / static_cast<double>(bins) - x.lo / static_cast<double>(bins);
  for (size_t b = 0; b < bins; ++b) {
    double h = y.At(0, kBottom, kTop) - y.At(static_cast<double>(counts[b]), kBottom, kTop);
    double from = x.lo + step * static_cast<double>(b), to = from + step;
    s += "<rect class=\"bar\" x=\"" + Px(kLeft + width * static_cast<double>(b) + 1) + "\" y=\"" +
         Px(kBottom - h) + "\" width=\"" + Px(std::max(width - 2, 1.0)) + "\" height=\"" + Px(h) +
         "\"><title>" + Fixed(from, 2) + " – " + Fixed(to, 2) + ": " + std::to_string(counts[b]) +
         "</title></rect>";
  }
  s += "</svg>" + LeftOut(leftOut);
  return s;
}

// ---------------------------------------------------------------------------
// The table

// The heading of a figure's column.
const char* FigureLabel(const Figure& f) {
  static const std::map<std::string, const char*> labels = {
      {"sharpe_ratio", "夏普比率"},       {"annual_return", "年化收益"},
      {"annual_volatility", "年化波动率"}, {"max_drawdown", "最大回撤"},
      {"information_ratio", "信息比率"},  {"tail_ratio", "尾部比率"},
      {"common_ratio", "共性比率"},       {"score", "评分"},
      {"turnover", "换手率"},             {"specific_return", "特质收益"},
      {"specific_risk", "特质风险"},      {"top_minus_bottom", "多空收益差"},
      {"top_decile_return", "头部十分位收益"}, {"bottom_decile_return", "尾部十分位收益"},
      {"ic", "信息系数"},                 {"ic_decay", "信息系数衰减"},
      {"total_return", "总收益"},         {"capacity", "容量"},
      {"fitness", "适应度"},              {"instrument_count", "标的数"},
      {"start_date", "开始日期"},         {"end_date", "结束日期"}};
  auto it = labels.find(f.name);
  return it == labels.end() ? f.label : it->second;
}

// A column: its key (its name in the results file, shown on hover), its
// heading, whether it holds numbers, and where the data's row holds it.
struct Column {
  std::string key, label;
  bool number;
  const Figure* figure = nullptr;
};

// The data's row: source, status, expression, alpha ID, message,
// settings, time cost, time stamp, then the 22 figures in field order.
const size_t kFirstFigure = 8;

std::vector<Column> TableColumns() {
  std::vector<Column> c = {{"expression", "表达式", false},
                           {"alpha_id", "Alpha ID", false},
                           {"status", "状态", false},
                           {"message", "失败原因", false}};
  // The figures looked at most come first, the others follow in field order.
  std::optional<double> PM::*const lead[] = {&PM::SharpeRatio, &PM::Fitness, &PM::Turnover,
                                             &PM::AnnualReturn, &PM::MaxDrawdown};
  auto add = [&](const Figure& f) { c.push_back({f.name, FigureLabel(f), f.IsNumber(), &f}); };
  for (auto field : lead) add(FigureOf(field));
  for (const Figure& f : Figures()) {
    if (std::find(std::begin(lead), std::end(lead), f.number) == std::end(lead)) add(f);
  }
  c.push_back({"settings", "设置", false});
  c.push_back({"time_cost", "耗时（秒）", true});
  c.push_back({"timestamp", "时间", false});
  c.push_back({"batch", "批次", false});
  c.push_back({"file", "结果文件", false});
  return c;
}

// Where a column's value is in the data's row.
size_t DataIndex(const Column& c) {
  if (c.figure != nullptr) {
    return kFirstFigure + static_cast<size_t>(c.figure - Figures().data());
  }
  static const std::map<std::string, size_t> at = {
      {"batch", 0}, {"file", 0},     {"status", 1},   {"expression", 2}, {"alpha_id", 3},
      {"message", 4}, {"settings", 5}, {"time_cost", 6}, {"timestamp", 7}};
  return at.at(c.key);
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
    return {Fixed(*v, 4), std::isfinite(*v) ? v : std::nullopt};
  }
  const std::string& key = c.key;
  if (key == "file") return {row.file, std::nullopt};
  if (key == "batch") return {row.BatchName(), std::nullopt};
  if (key == "settings") return {row.settings, std::nullopt};
  if (key == "expression") return {r.Expression, std::nullopt};
  if (key == "alpha_id") return {r.AlphaID, std::nullopt};
  if (key == "status") return {r.Status, std::nullopt};
  if (key == "message") return {r.Message, std::nullopt};
  if (key == "timestamp") return {r.Timestamp, std::nullopt};
  return {Fixed(r.TimeCost, 2), std::isfinite(r.TimeCost) ? std::optional(r.TimeCost) : std::nullopt};
}

// The data the script reads: the columns, the sources (batch and file) and
// one array per row.
void AppendData(std::string& out, const std::vector<ReportRow>& rows,
                const std::vector<Column>& columns,
                const std::vector<std::pair<std::string, std::string>>& sources,
                const std::vector<size_t>& sourceOf) {
  out += "{\"columns\":[";
  for (size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    if (k > 0) out += ",";
    out += "{\"key\":" + JsonText(c.key) + ",\"label\":" + JsonText(c.label) +
           ",\"num\":" + (c.number ? "true" : "false") + ",\"at\":" +
           std::to_string(DataIndex(c)) + "}";
  }
  out += "],\"sources\":[";
  for (size_t k = 0; k < sources.size(); ++k) {
    if (k > 0) out += ",";
    out += "[" + JsonText(sources[k].first) + "," + JsonText(sources[k].second) + "]";
  }
  out += "],\"rows\":[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReportRow& row = rows[i];
    const SimulationResult& r = row.record;
    if (i > 0) out += ",\n";
    out += "[" + std::to_string(sourceOf[i]) + "," + JsonText(r.Status) + "," +
           JsonText(r.Expression) + "," + JsonText(r.AlphaID) + "," + JsonText(r.Message) + "," +
           JsonText(row.settings) + ",";
    AppendDataNumber(out, r.TimeCost);
    out += "," + JsonText(r.Timestamp);
    for (const Figure& f : Figures()) {
      out += ",";
      if (!r.Metrics) {
        out += "null";
      } else if (f.IsNumber()) {
        std::optional<double> v = (*r.Metrics).*f.number;
        if (v) {
          AppendDataNumber(out, *v);
        } else {
          out += "null";
        }
      } else {
        const std::optional<std::string>& d = (*r.Metrics).*f.date;
        out += d ? JsonText(*d) : "null";
      }
    }
    out += "]";
  }
  out += "\n]}";
}

}  // namespace

std::string ReportHtml(const std::vector<ReportRow>& rows) {
  size_t successes = 0, withFigures = 0;
  std::vector<std::pair<std::string, std::string>> sources;  // batch, file
  std::map<std::pair<std::string, std::string>, size_t> sourceIndex;
  std::vector<std::string> batches;
  std::map<std::string, size_t> batchIndex;
  std::vector<size_t> sourceOf(rows.size()), batchOf(rows.size());
  std::map<std::string, size_t> failures;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReportRow& row = rows[i];
    std::string batch = row.BatchName();
    auto [it, fresh] = sourceIndex.emplace(std::pair{batch, row.file}, sources.size());
    if (fresh) sources.push_back(it->first);
    sourceOf[i] = it->second;
    auto [b, freshBatch] = batchIndex.emplace(batch, batches.size());
    if (freshBatch) batches.push_back(batch);
    batchOf[i] = b->second;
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
  const bool small = rows.size() < kServerRenderedRows;

  std::string_view style = ReportPageStyle(), script = ReportPageScript();
  std::string h;
  // The page is mostly its data: sized once (a campaign's page is tens of
  // megabytes; growing it by doubling would hold it twice).
  size_t estimate = 300000 + style.size() + script.size();
  for (const ReportRow& row : rows) {
    const SimulationResult& r = row.record;
    estimate += 80 + 22 * 14 + r.Expression.size() + r.AlphaID.size() + r.Message.size() +
                row.settings.size() + r.Timestamp.size() + r.Status.size();
    if (small) estimate += 3 * (r.Expression.size() + r.Message.size() + row.file.size()) + 4000;
  }
  h.reserve(estimate);
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src " +
       HashSource(style) + "; script-src " + HashSource(script) +
       "; img-src data:\">\n<title>tavrin-batch 报告</title>\n<style>";
  h += style;
  h += "</style>\n</head>\n<body>\n<header><h1>Alpha 模拟报告</h1><div class=\"sub\">" +
       std::to_string(batches.size()) + " 个批次，生成于 " +
       Html(LocalTimestamp(std::time(nullptr))) +
       "</div><div class=\"cards\"><div class=\"card\">记录<b id=\"total\">" +
       std::to_string(rows.size()) + "</b></div><div class=\"card\">成功<b>" +
       std::to_string(successes) + "</b></div><div class=\"card\">失败<b>" +
       std::to_string(rows.size() - successes) + "</b></div><div class=\"card\">带指标<b>" +
       std::to_string(withFigures) + "</b></div></div></header>\n<main>\n";
  if (!small) {
    h += "<noscript><p class=\"needscript\">本报告有 " + std::to_string(rows.size()) +
         " 条记录：表格和图表由页面的脚本绘制，请在允许脚本的浏览器中打开。完整的数据在 "
         "report.csv 中。</p></noscript>\n";
  }
  h += "<h2>图表</h2><div class=\"plots\" id=\"plots\">";
  if (!small) {
    // The frames of the script's plots, so that the page keeps its layout
    // while it loads and the script only draws.
    h += "<div class=\"plot\"><h3 class=\"sub\">夏普比率与换手率（当前所选；悬停看表达式，"
         "点击找到记录）</h3><canvas data-plot=\"turnover\" width=\"560\" height=\"360\" "
         "role=\"img\" aria-label=\"夏普比率与换手率\"></canvas><div class=\"legend\">颜色: "
         "适应度（蓝低红高，灰色: 无）</div><p class=\"leftout\"></p></div>"
         "<div class=\"plot\"><h3 class=\"sub\">夏普比率与适应度（当前所选；悬停看表达式，"
         "点击找到记录）</h3><canvas data-plot=\"fitness\" width=\"560\" height=\"360\" "
         "role=\"img\" aria-label=\"夏普比率与适应度\"></canvas><div class=\"legend\">颜色: "
         "换手率（蓝低红高，灰色: 无）</div><p class=\"leftout\"></p></div>"
         "<div class=\"plot\"><h3 class=\"sub\">夏普比率分布（当前所选）</h3><canvas "
         "data-plot=\"histogram\" width=\"560\" height=\"360\" role=\"img\" "
         "aria-label=\"夏普比率分布\"></canvas><p class=\"leftout\"></p></div>";
  } else {
    h += "<div class=\"plot\"><h3 class=\"sub\">夏普比率与换手率（颜色: 适应度；悬停看表达式，"
         "点击找到记录）</h3>" +
         Scatter(rows, batchOf, "scatter", &PM::Turnover, "换手率 (turnover)", &PM::Fitness,
                 "适应度") +
         "</div><div class=\"plot\"><h3 class=\"sub\">夏普比率与适应度（颜色: 换手率）</h3>" +
         Scatter(rows, batchOf, "scatter-fitness", &PM::Fitness, "适应度 (fitness)",
                 &PM::Turnover, "换手率") +
         "</div><div class=\"plot\"><h3 class=\"sub\">夏普比率分布</h3>" + Histogram(rows) +
         "</div>";
  }
  h += "</div>\n";

  std::vector<Column> columns = TableColumns();
  // The controls act as they change: a group of its own, not a form (a
  // form would want a submit button).
  h += "<h2 id=\"records-title\">全部记录</h2>"
       "<div class=\"controls\" id=\"controls\" role=\"search\" aria-label=\"筛选记录\">"
       "<input id=\"query\" type=\"search\" aria-label=\"筛选\" "
       "placeholder=\"筛选: 表达式、Alpha ID、原因、设置…\">"
       "<select id=\"status\" aria-label=\"状态\"><option value=\"\">全部状态</option>"
       "<option value=\"success\">success</option><option value=\"failed\">failed</option>"
       "</select><select id=\"batch\" aria-label=\"批次\"><option value=\"\">全部批次</option>";
  for (size_t b = 0; b < batches.size(); ++b) {
    h += "<option value=\"" + Html(batches[b]) + "\">" + Html(batches[b]) + "</option>";
  }
  h += "</select>"
       "<label>夏普比率 ≥ <input id=\"sharpe\" class=\"thr\" type=\"number\" step=\"any\"></label>"
       "<label>适应度 ≥ <input id=\"fitness\" class=\"thr\" type=\"number\" step=\"any\"></label>"
       "<label>换手率 ≥ <input id=\"tmin\" class=\"thr\" type=\"number\" step=\"any\"></label>"
       "<label>换手率 ≤ <input id=\"tmax\" class=\"thr\" type=\"number\" step=\"any\"></label>"
       "<label>年化收益 ≥ <input id=\"returns\" class=\"thr\" type=\"number\" step=\"any\"></label>"
       "<label>最大回撤 ≤ <input id=\"drawdown\" class=\"thr\" type=\"number\" step=\"any\">"
       "</label><label><input id=\"latest\" type=\"checkbox\"> 每个表达式和设置只看最新一次"
       "</label><label>图的颜色 <select id=\"colour\"><option value=\"\">指标</option>"
       "<option value=\"batch\">批次</option></select></label>"
       "<details id=\"columns\"><summary>列</summary><div id=\"columnlist\"></div></details>"
       "<button type=\"button\" id=\"download\">下载所选 CSV</button>"
       "<span class=\"sub\">显示 <span id=\"shown\">" +
       std::to_string(rows.size()) + " / " + std::to_string(rows.size()) +
       "</span> 条 · 点击列名排序</span></div>\n"
       // Scrolled by the keyboard too: it takes the focus, named by its
       // heading. A campaign's table has its full height before the script
       // has drawn its rows.
       "<section class=\"tablewrap" +
       (small ? "" : " tall") +
       "\" id=\"tablewrap\" tabindex=\"0\" aria-labelledby=\"records-title\">"
       "<table id=\"records\"><thead><tr>";
  for (const Column& c : columns) {
    h += "<th scope=\"col\" data-key=\"" + Html(c.key) + "\" title=\"" + Html(c.key) + "\"" +
         (c.number ? " class=\"num\"" : "") + ">" + Html(c.label) + "</th>";
  }
  h += "</tr></thead>\n<tbody>\n";
  if (small) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const ReportRow& row = rows[i];
      std::string state = row.record.Status == "success" ? "success" : "failed";
      h += "<tr class=\"" + state + "\" data-i=\"" + std::to_string(i) + "\">";
      for (const Column& c : columns) {
        auto [text, v] = Cell(row, c);
        h += "<td class=\"c-" + c.key + (c.number ? " num" : "") + "\"";
        if (v) {
          h += " data-v=\"";
          AppendDataNumber(h, *v);
          h += "\"";
        }
        if (!c.number && !text.empty()) h += " title=\"" + Html(text) + "\"";
        h += ">" + Html(text) + "</td>";
      }
      h += "</tr>\n";
    }
  }
  h += "</tbody></table></section>\n";

  h += "<h2>失败原因</h2>";
  if (grouped.empty()) {
    h += "<p class=\"empty\">没有失败的记录。</p>";
  } else {
    h += "<table class=\"failures\"><thead><tr><th scope=\"col\">原因</th>"
         "<th scope=\"col\" class=\"num\">次数</th></tr></thead><tbody>";
    const size_t kShown = 200;
    for (size_t k = 0; k < grouped.size() && k < kShown; ++k) {
      const auto& [message, count] = grouped[k];
      h += "<tr><td class=\"msg\">" + Html(message.empty() ? "(空)" : message) +
           "</td><td class=\"count\">" + std::to_string(count) + "</td></tr>";
    }
    h += "</tbody></table>";
    if (grouped.size() > kShown) {
      h += "<p class=\"sub\">另有 " + std::to_string(grouped.size() - kShown) +
           " 种较少见的原因（见 report.csv）。</p>";
    }
  }
  h += "\n</main>\n<script type=\"application/json\" id=\"data\">";
  AppendData(h, rows, columns, sources, sourceOf);
  h += "</script>\n<script>";
  h += script;
  h += "</script>\n</body>\n</html>\n";
  return h;
}
