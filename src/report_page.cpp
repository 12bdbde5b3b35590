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

// The block of the data that the rows refer to: the columns, the sources
// and the distinct settings.
std::string DataIndexBlock(const std::vector<Column>& columns,
                           const std::vector<std::pair<std::string, std::string>>& sources,
                           const std::vector<std::string>& settings) {
  std::string out = "{\"columns\":[";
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
  out += "],\"settings\":[";
  for (size_t k = 0; k < settings.size(); ++k) {
    if (k > 0) out += ",\n";
    out += JsonText(settings[k]);
  }
  out += "]}";
  return out;
}

// The rows from which the table fills its height.
const size_t kDeferredTableRows = 40;

const std::vector<Column>& Columns() {
  static const std::vector<Column> columns = TableColumns();
  return columns;
}

}  // namespace

ReportPage::ReportPage(size_t pieceBytes, size_t staticRows)
    : pieceBytes_(pieceBytes), staticRows_(staticRows) {}

void ReportPage::Add(const ReportRow& row, std::string& data) {
  const SimulationResult& r = row.record;
  std::string batch = row.BatchName();
  auto [source, freshSource] = sourceIndex_.emplace(std::pair{batch, row.file}, sources_.size());
  if (freshSource) sources_.push_back(source->first);
  auto [b, freshBatch] = batchIndex_.emplace(batch, batches_.size());
  if (freshBatch) batches_.push_back(batch);
  std::string settings = "null";
  if (!row.settings.empty()) {
    auto [it, fresh] = settingsIndex_.emplace(row.settings, settings_.size());
    if (fresh) settings_.push_back(row.settings);
    settings = std::to_string(it->second);
  }
  if (r.Status == "success") {
    ++successes_;
    if (r.Metrics) ++withFigures_;
  } else {
    ++failures_[r.Message];
  }

  // The row's data: source, status, expression, alpha ID, message,
  // settings (an index), time cost, time stamp, then the figures.
  std::string& out = row_;
  out.clear();
  out += "[" + std::to_string(source->second) + "," + JsonText(r.Status) + "," +
         JsonText(r.Expression) + "," + JsonText(r.AlphaID) + "," + JsonText(r.Message) + "," +
         settings + ",";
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
  if (pieceOpen_ && pieceSize_ + out.size() + 2 > pieceBytes_) {
    data += "\n]</script>\n";
    pieceOpen_ = false;
  }
  if (!pieceOpen_) {
    data += "<script type=\"application/json\" class=\"rows\">[\n";
    pieceOpen_ = true;
    pieceSize_ = 0;
  } else {
    data += ",\n";
  }
  data += out;
  pieceSize_ += out.size() + 2;

  // The first rows as HTML, for a browser without scripts.
  if (rows_ < staticRows_) {
    std::string& h = staticHtml_;
    h += "<tr class=\"";
    h += r.Status == "success" ? "success" : "failed";
    h += "\" data-i=\"" + std::to_string(rows_) + "\">";
    for (const Column& c : Columns()) {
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
  ++rows_;
}

std::string ReportPage::Head() const {
  std::string_view style = ReportPageStyle(), script = ReportPageScript();
  std::string h;
  h.reserve(staticHtml_.size() + style.size() + 20000);
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src " +
       HashSource(style) + "; script-src " + HashSource(script) +
       "; img-src data:\">\n<title>tavrin-batch 报告</title>\n<style>";
  h += style;
  h += "</style>\n</head>\n<body>\n<header><h1>Alpha 模拟报告</h1><div class=\"sub\">" +
       std::to_string(batches_.size()) + " 个批次，生成于 " +
       Html(LocalTimestamp(std::time(nullptr))) +
       "</div><div class=\"cards\"><div class=\"card\">记录<b id=\"total\">" +
       std::to_string(rows_) + "</b></div><div class=\"card\">成功<b>" +
       std::to_string(successes_) + "</b></div><div class=\"card\">失败<b>" +
       std::to_string(rows_ - successes_) + "</b></div><div class=\"card\">带指标<b>" +
       std::to_string(withFigures_) + "</b></div></div></header>\n<main>\n";
  if (rows_ > staticRows_) {
    h += "<noscript><p class=\"needscript\">本报告有 " + std::to_string(rows_) +
         " 条记录，没有脚本时表格只列出前 " + std::to_string(staticRows_) +
         " 条；筛选、排序和图表需要脚本，请在允许脚本的浏览器中打开。完整的数据在 "
         "report.csv 中。</p></noscript>\n";
  }
  // The frames of the script's plots, so that the page keeps its layout
  // while it loads and the script only draws.
  h += "<h2>图表</h2><noscript><p class=\"sub\">图表由页面的脚本绘制。</p></noscript>"
       "<div class=\"plots\" id=\"plots\">"
       "<div class=\"plot\"><h3 class=\"sub\">夏普比率与换手率（当前所选；悬停看表达式，"
       "点击找到记录）</h3><canvas data-plot=\"turnover\" width=\"560\" height=\"360\" "
       "role=\"img\" aria-label=\"夏普比率与换手率\"></canvas><div class=\"legend\">颜色: "
       "适应度（蓝低红高，灰色: 无）</div><p class=\"leftout\"></p></div>"
       "<div class=\"plot\"><h3 class=\"sub\">夏普比率与适应度（当前所选；悬停看表达式，"
       "点击找到记录）</h3><canvas data-plot=\"fitness\" width=\"560\" height=\"360\" "
       "role=\"img\" aria-label=\"夏普比率与适应度\"></canvas><div class=\"legend\">颜色: "
       "换手率（蓝低红高，灰色: 无）</div><p class=\"leftout\"></p></div>"
       "<div class=\"plot\"><h3 class=\"sub\">夏普比率分布（当前所选）</h3><canvas "
       "data-plot=\"histogram\" width=\"560\" height=\"360\" role=\"img\" "
       "aria-label=\"夏普比率分布\"></canvas><p class=\"leftout\"></p></div></div>\n";

  // The controls act as they change: a group of its own, not a form (a
  // form would want a submit button). The choices of the settings and the
  // ranges of the figures are the script's, from the data.
  h += "<h2 id=\"records-title\">全部记录</h2>"
       "<div class=\"controls\" id=\"controls\" role=\"search\" aria-label=\"筛选记录\">"
       "<input id=\"query\" type=\"search\" aria-label=\"筛选\" "
       "placeholder=\"筛选: 表达式、Alpha ID、原因、设置…\">"
       "<select id=\"status\" aria-label=\"状态\"><option value=\"\">全部状态</option>"
       "<option value=\"success\">success</option><option value=\"failed\">failed</option>"
       "</select><select id=\"batch\" aria-label=\"批次\"><option value=\"\">全部批次</option>";
  for (const std::string& b : batches_) {
    h += "<option value=\"" + Html(b) + "\">" + Html(b) + "</option>";
  }
  h += "</select><span id=\"choices\" class=\"choices\"></span>"
       "<details id=\"ranges\"><summary id=\"rangesummary\">指标范围</summary>"
       "<div id=\"rangelist\"></div></details>"
       "<label><input id=\"latest\" type=\"checkbox\"> 每个表达式和设置只看最新一次"
       "</label><label>图的颜色 <select id=\"colour\"><option value=\"\">指标</option>"
       "<option value=\"batch\">批次</option></select></label>"
       "<details id=\"columns\"><summary>列</summary><div id=\"columnlist\"></div></details>"
       "<button type=\"button\" id=\"download\">下载所选 CSV</button>"
       "<button type=\"button\" id=\"exprclear\" hidden>显示全部表达式</button>"
       "<span class=\"sub\">显示 <span id=\"shown\">" +
       std::to_string(std::min(rows_, staticRows_)) + " / " + std::to_string(rows_) +
       "</span> 条 · 点击列名排序</span></div>\n"
       // Scrolled by the keyboard too: it takes the focus, named by its
       // heading. A table of its full height is laid out only once in
       // view (the layout of its first rows while the page loads would
       // delay the script by seconds).
       "<section class=\"tablewrap" +
       (std::min(rows_, staticRows_) >= kDeferredTableRows ? " deferred" : "") +
       "\" id=\"tablewrap\" tabindex=\"0\" aria-labelledby=\"records-title\">"
       "<table id=\"records\"><thead><tr>";
  for (const Column& c : Columns()) {
    h += "<th scope=\"col\" data-key=\"" + Html(c.key) + "\" title=\"" + Html(c.key) + "\"" +
         (c.number ? " class=\"num\"" : "") + ">" + Html(c.label) + "</th>";
  }
  h += "</tr></thead>\n<tbody>\n";
  h += staticHtml_;
  h += "</tbody></table></section>\n";
  // The script's view of each expression across the settings it ran with.
  h += "<h2 id=\"robust-title\">稳健性：每个表达式在各设置下</h2><p class=\"sub\">按上面的筛选"
       "（表达式本身除外）；变体: 不同设置的个数；最小、中位数、最大: 其有限的夏普比率和适应度；"
       "点击表达式只看它的记录</p><p class=\"sub\" id=\"robustnote\">稳健性由页面的脚本计算。</p>"
       "<section class=\"tablewrap robust\" id=\"robust\" tabindex=\"0\" "
       "aria-labelledby=\"robust-title\"></section>\n";

  std::vector<std::pair<std::string, size_t>> grouped(failures_.begin(), failures_.end());
  std::stable_sort(grouped.begin(), grouped.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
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
  h += "\n</main>\n";
  return h;
}

std::string ReportPage::Finish() {
  std::string t;
  if (pieceOpen_) t += "\n]</script>\n";
  pieceOpen_ = false;
  t += "<script type=\"application/json\" id=\"data\">" +
       DataIndexBlock(Columns(), sources_, settings_) + "</script>\n<script>";
  t += ReportPageScript();
  t += "</script>\n</body>\n</html>\n";
  return t;
}

std::string ReportHtml(const std::vector<ReportRow>& rows, size_t pieceBytes) {
  ReportPage page(pieceBytes);
  std::string data;
  for (const ReportRow& row : rows) page.Add(row, data);
  std::string tail = page.Finish();
  return page.Head() + data + tail;
}
