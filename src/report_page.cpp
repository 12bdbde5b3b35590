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
#include "messages.h"
#include "report_csv.h"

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

// A text as a JSON string that may stand inside a script element, appended
// to `out`: the writer escapes <, > and & and writes U+FFFD for ill-formed
// bytes.
void AppendJsonText(std::string& out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += json::WriteCompact(json::Value(std::string(s)));
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

std::string JsonText(const std::string& s) {
  std::string out;
  AppendJsonText(out, s);
  return out;
}

void AppendCount(std::string& out, size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// A number of the page's data: its shortest digits that read back to it
// (the CSV's value, no trailing zeros); one that is not finite as the text
// "NaN", "Infinity" or "-Infinity".
void AppendDataNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += std::isnan(d) ? "\"NaN\"" : d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[32];
  auto shortest = std::to_chars(buf, buf + sizeof buf, d);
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

// A column: its key (its name in the results file, shown on hover), its
// heading, whether it holds numbers, and where the data's row holds it.
struct Column {
  std::string key, label;
  bool number;
  const Figure* figure = nullptr;
};

// The data's row: source, status, expression, alpha ID, message,
// settings, time cost, time stamp, the 22 figures in field order, then the
// formatted time cost.
const size_t kFirstFigure = 8;
const size_t kFormattedTime = kFirstFigure + 22;
const size_t kRowWidth = kFormattedTime + 1;

// The places of the row whose texts repeat: each distinct text is written
// once, where the script first meets it, and named by its number after
// that (the script numbers the texts of each place in the order it meets
// them).
bool IsCoded(size_t at) {
  if (at >= kFirstFigure && at < kFormattedTime) return !Figures()[at - kFirstFigure].IsNumber();
  return at == 1 || at == 2 || at == 4 || at == 7 || at == kFormattedTime;
}
// The places where a value that repeats the row above is written as a run:
// the coded ones, the source and the settings.
bool HasRuns(size_t at) { return IsCoded(at) || at == 0 || at == 5; }
// Both, place by place, worked out once.
struct PlaceKinds {
  bool coded[kRowWidth], runs[kRowWidth];
};
const PlaceKinds& Kinds() {
  static const PlaceKinds kinds = [] {
    PlaceKinds k{};
    for (size_t at = 0; at < kRowWidth; ++at) {
      k.coded[at] = IsCoded(at);
      k.runs[at] = HasRuns(at);
    }
    return k;
  }();
  return kinds;
}
// The bytes a run's count may take (",-" and its digits).
const size_t kRunBytes = 10;
// The distinct texts a place remembers (beyond them a new text is written
// whole each time, and the memory of the page stays bounded).
const size_t kCodedTexts = size_t{1} << 16;
// A piece's bytes beyond its values: its frame, and "null" or brackets and
// a separator for each place.
const size_t kPieceFrame = 80 + kRowWidth * 6;

std::vector<Column> TableColumns(Language lang) {
  std::vector<Column> c = {{"expression", Say(lang, Msg::kColExpression), false},
                           {"alpha_id", "Alpha ID", false},
                           {"status", Say(lang, Msg::kColStatus), false},
                           {"message", Say(lang, Msg::kColMessage), false}};
  // The figures looked at most come first, the others follow in field order.
  std::optional<double> PM::*const lead[] = {&PM::SharpeRatio, &PM::Fitness, &PM::Turnover,
                                             &PM::AnnualReturn, &PM::MaxDrawdown};
  auto add = [&](const Figure& f) { c.push_back({f.name, Say(lang, f.heading), f.IsNumber(), &f}); };
  for (auto field : lead) add(FigureOf(field));
  for (const Figure& f : Figures()) {
    if (std::find(std::begin(lead), std::end(lead), f.number) == std::end(lead)) add(f);
  }
  c.push_back({"settings", Say(lang, Msg::kColSettings), false});
  c.push_back({"time_cost", Say(lang, Msg::kColTimeCost), true});
  c.push_back({"timestamp", Say(lang, Msg::kColTimestamp), false});
  c.push_back({"batch", Say(lang, Msg::kColBatch), false});
  c.push_back({"file", Say(lang, Msg::kColFile), false});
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

// A cell's text in the first rows of the table.
std::string CellText(const ReportRow& row, const Column& c) {
  const SimulationResult& r = row.record;
  if (c.figure != nullptr) {
    if (!r.Metrics) return "";
    const PerformanceMetrics& m = *r.Metrics;
    if (!c.figure->IsNumber()) return (m.*c.figure->date).value_or("");
    std::optional<double> v = m.*c.figure->number;
    return v ? Fixed(*v, 4) : "";
  }
  const std::string& key = c.key;
  if (key == "file") return row.file;
  if (key == "batch") return row.BatchName();
  if (key == "settings") return row.settings;
  if (key == "expression") return r.Expression;
  if (key == "alpha_id") return r.AlphaID;
  if (key == "status") return r.State;
  if (key == "message") return r.Message;
  if (key == "timestamp") return r.Timestamp;
  return Fixed(r.TimeCost, 2);
}

// The block of the data that the rows refer to: the columns, the sources
// and the distinct settings.
std::string DataIndexBlock(const std::vector<Column>& columns,
                           const std::vector<std::pair<std::string, std::string>>& sources,
                           const std::vector<std::string>& settings) {
  std::string out = "{\"width\":" + std::to_string(kRowWidth) + ",\"coded\":[";
  for (size_t at = 0, n = 0; at < kRowWidth; ++at) {
    if (IsCoded(at)) out += (n++ ? "," : "") + std::to_string(at);
  }
  out += "],\"runs\":[";
  for (size_t at = 0, n = 0; at < kRowWidth; ++at) {
    if (HasRuns(at)) out += (n++ ? "," : "") + std::to_string(at);
  }
  // The download's columns: the CSV's, in its order.
  out += "],\"csv\":[";
  for (size_t k = 0; k < CsvColumns().size(); ++k) {
    out += (k ? "," : "") + JsonText(CsvColumns()[k]);
  }
  out += "],\"formatted_time\":" + std::to_string(kFormattedTime) + ",\"columns\":[";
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

// The rows from which the table fills its height (the style sheet lays out
// no more of the first rows while the script loads).
const size_t kDeferredTableRows = 40;

const std::vector<Column>& Columns(Language lang) {
  static const std::vector<Column> zh = TableColumns(Language::kZh);
  static const std::vector<Column> en = TableColumns(Language::kEn);
  return lang == Language::kEn ? en : zh;
}

}  // namespace

ReportPage::ReportPage(size_t pieceBytes, size_t staticRows, Language lang)
    : pieceBytes_(pieceBytes), staticRows_(staticRows), lang_(lang) {}

void ReportPage::Add(const ReportRow& row, std::string& data) {
  Add(row, [&data](std::string_view bytes) { data.append(bytes); });
}

void ReportPage::Add(const ReportRow& row, const DataWriter& data) {
  const SimulationResult& r = row.record;
  // The source (batch and file) and the settings, looked up only when they
  // differ from the row before.
  if (!sourceKnown_ || row.file != lastFile_ || row.batch != lastBatch_) {
    std::string batch = row.BatchName();
    auto [source, freshSource] = sourceIndex_.emplace(std::pair{batch, row.file}, sources_.size());
    if (freshSource) sources_.push_back(source->first);
    auto [b, freshBatch] = batchIndex_.emplace(batch, batches_.size());
    if (freshBatch) batches_.push_back(batch);
    sourceKnown_ = true;
    lastFile_ = row.file;
    lastBatch_ = row.batch;
    sourceText_.clear();
    AppendCount(sourceText_, source->second);
  }
  if (!settingsKnown_ || row.settings != lastSettings_) {
    settingsKnown_ = true;
    lastSettings_ = row.settings;
    settingsText_ = "null";
    if (!row.settings.empty()) {
      auto [it, fresh] = settingsIndex_.emplace(row.settings, settings_.size());
      if (fresh) settings_.push_back(row.settings);
      settingsText_.clear();
      AppendCount(settingsText_, it->second);
    }
  }
  if (r.State == "success") {
    ++successes_;
    if (r.Metrics) ++withFigures_;
  } else {
    ++failures_[r.Message];
  }

  // The row's values, one for each place (see kFirstFigure): at a coded
  // place its text (`held`: not absent), elsewhere its written form.
  const PlaceKinds& kind = Kinds();
  if (coded_.empty()) {
    coded_.resize(kRowWidth);
    columns_.assign(kRowWidth, "");
    present_.assign(kRowWidth, false);
    value_.resize(kRowWidth);
    out_.resize(kRowWidth);
    formed_.resize(kRowWidth);
    code_.resize(kRowWidth);
    held_.assign(kRowWidth, 0);
    repeats_.assign(kRowWidth, 0);
    fresh_.assign(kRowWidth, 0);
    last_.assign(kRowWidth, "");
    lastHeld_.assign(kRowWidth, 0);
    run_.assign(kRowWidth, 0);
  }
  for (size_t at = 0; at < kRowWidth; ++at) {
    value_[at] = "null";
    held_[at] = 0;
  }
  auto formed = [&](size_t at) -> std::string& {
    formed_[at].clear();
    return formed_[at];
  };
  value_[0] = sourceText_;
  AppendJsonText(formed(3), r.AlphaID);
  value_[3] = formed_[3];
  value_[5] = settingsText_;
  AppendDataNumber(formed(6), r.TimeCost);
  value_[6] = formed_[6];
  auto text = [&](size_t at, const std::string& s) {
    value_[at] = s;
    held_[at] = 1;
  };
  text(1, r.State);
  text(2, r.Expression);
  text(4, r.Message);
  text(7, r.Timestamp);
  text(kFormattedTime, r.FormattedTime);
  if (r.Metrics) {
    const std::vector<Figure>& figures = Figures();
    for (size_t k = 0; k < figures.size(); ++k) {
      const Figure& f = figures[k];
      const size_t at = kFirstFigure + k;
      if (f.IsNumber()) {
        if (std::optional<double> d = (*r.Metrics).*f.number) {
          AppendDataNumber(formed(at), *d);
          value_[at] = formed_[at];
        }
      } else if (const std::optional<std::string>& d = (*r.Metrics).*f.date) {
        text(at, *d);
      }
    }
  }
  // A value that repeats the one above it in the piece lengthens a run;
  // the others are written (Form), and the row's bytes counted.
  size_t bytes = 0;
  for (size_t at = 0; at < kRowWidth; ++at) {
    repeats_[at] = pieceRows_ > 0 && kind.runs[at] && held_[at] == lastHeld_[at] &&
                   value_[at] == last_[at];
    if (repeats_[at]) {
      bytes += run_[at] == 0 ? kRunBytes : 0;
      continue;
    }
    Form(at);
    bytes += out_[at].size() + 1;
  }
  if (pieceRows_ > 0 && pieceSize_ + bytes > pieceBytes_) {
    Flush(data);  // a new piece, which repeats nothing
    bytes = 0;
    for (size_t at = 0; at < kRowWidth; ++at) {
      if (repeats_[at]) {
        repeats_[at] = 0;
        Form(at);
      }
      bytes += out_[at].size() + 1;
    }
  }
  if (pieceRows_ == 0) {
    for (size_t at = 0; at < kRowWidth; ++at) {
      columns_[at].clear();
      present_[at] = false;
    }
    pieceSize_ = kPieceFrame;
  }
  for (size_t at = 0; at < kRowWidth; ++at) {
    if (repeats_[at]) {
      ++run_[at];
      continue;
    }
    EndRun(at);
    if (pieceRows_ > 0) columns_[at].push_back(',');
    columns_[at].append(out_[at]);
    if (out_[at] != "null") present_[at] = true;
    if (fresh_[at] && coded_[at].size() < kCodedTexts) {
      codedTexts_.emplace_back(value_[at]);
      coded_[at].emplace(codedTexts_.back(), coded_[at].size());
    }
    if (kind.runs[at]) {
      last_[at].assign(value_[at].data(), value_[at].size());
      lastHeld_[at] = held_[at];
    }
  }
  ++pieceRows_;
  pieceSize_ += bytes;

  // The first rows as HTML, for a browser without scripts.
  if (rows_ < staticRows_) {
    std::string& h = staticHtml_;
    h += "<tr class=\"";
    h += r.State == "success" ? "success" : "failed";
    h += "\" data-i=\"" + std::to_string(rows_) + "\">";
    // A figure's cell needs no class of its own (the style sheet sets none),
    // an empty one none at all: the first rows are most of a small page.
    for (const Column& c : Columns(lang_)) {
      std::string text = CellText(row, c);
      if (c.figure != nullptr && text.empty()) {
        h += "<td></td>";
        continue;
      }
      h += "<td";
      if (c.figure == nullptr) {
        h += " class=\"c-" + c.key + (c.number ? " num" : "") + "\"";
      } else if (c.number) {
        h += " class=\"num\"";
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
  h += "<!DOCTYPE html>\n<html lang=\"" + Say(lang_, Msg::kPageLang) + "\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src " +
       HashSource(style) + "; script-src " + HashSource(script) +
       "; img-src data:\">\n<title>" + Say(lang_, Msg::kPageTitle) + "</title>\n<style>";
  h += style;
  h += "</style>\n</head>\n<body>\n<header><h1>" + Say(lang_, Msg::kPageHeading) + "</h1><div class=\"sub\">" +
       Say(lang_, Msg::kPageBatchesMade,
           {std::to_string(batches_.size()), Html(LocalTimestamp(std::time(nullptr)))}) +
       "</div><div class=\"cards\"><div class=\"card\">" + Say(lang_, Msg::kPageCardRecords) + "<b id=\"total\">" +
       std::to_string(rows_) + "</b></div><div class=\"card\">" + Say(lang_, Msg::kPageCardSuccesses) + "<b>" +
       std::to_string(successes_) + "</b></div><div class=\"card\">" + Say(lang_, Msg::kPageCardFailures) + "<b>" +
       std::to_string(rows_ - successes_) + "</b></div><div class=\"card\">" + Say(lang_, Msg::kPageCardFigures) + "<b>" +
       std::to_string(withFigures_) + "</b></div></div></header>\n<main>\n";
  if (rows_ > staticRows_) {
    h += "<noscript><p class=\"needscript\">" +
         Say(lang_, Msg::kPageNoScriptTable,
             {std::to_string(rows_), std::to_string(staticRows_)}) +
         "</p></noscript>\n";
  }
  // The frames of the script's plots, so that the page keeps its layout
  // while it loads and the script only draws.
  h += "<h2>" + Say(lang_, Msg::kPagePlots) + "</h2><noscript><p class=\"sub\">" +
       Say(lang_, Msg::kPagePlotsNeedScript) + "</p></noscript>"
       "<div class=\"plots\" id=\"plots\">"
       "<div class=\"plot\"><h3 class=\"sub\">" + Say(lang_, Msg::kPagePlotTurnover) +
       "</h3><canvas data-plot=\"turnover\" width=\"560\" height=\"360\" "
       "role=\"img\" aria-label=\"" + Say(lang_, Msg::kPagePlotTurnoverLabel) +
       "\"></canvas><div class=\"legend\">" + Say(lang_, Msg::kPageLegendFitness) + "</div><p class=\"leftout\"></p></div>"
       "<div class=\"plot\"><h3 class=\"sub\">" + Say(lang_, Msg::kPagePlotFitness) +
       "</h3><canvas data-plot=\"fitness\" width=\"560\" height=\"360\" "
       "role=\"img\" aria-label=\"" + Say(lang_, Msg::kPagePlotFitnessLabel) +
       "\"></canvas><div class=\"legend\">" + Say(lang_, Msg::kPageLegendTurnover) + "</div><p class=\"leftout\"></p></div>"
       "<div class=\"plot\"><h3 class=\"sub\">" + Say(lang_, Msg::kPagePlotHistogram) +
       "</h3><canvas "
       "data-plot=\"histogram\" width=\"560\" height=\"360\" role=\"img\" "
       "aria-label=\"" + Say(lang_, Msg::kPagePlotHistogramLabel) + "\"></canvas><p class=\"leftout\"></p></div></div>\n";

  // The controls act as they change: a group of its own, not a form (a
  // form would want a submit button). The choices of the settings and the
  // ranges of the figures are the script's, from the data.
  h += "<h2 id=\"records-title\">" + Say(lang_, Msg::kPageRecords) + "</h2>"
       "<div class=\"controls\" id=\"controls\" role=\"search\" aria-label=\"" + Say(lang_, Msg::kPageFilterRecords) + "\">"
       "<input id=\"query\" type=\"search\" aria-label=\"" + Say(lang_, Msg::kPageFilter) + "\" "
       "placeholder=\"" + Say(lang_, Msg::kPageFilterPlaceholder) + "\">"
       "<select id=\"status\" aria-label=\"" + Say(lang_, Msg::kPageStatus) +
       "\"><option value=\"\">" + Say(lang_, Msg::kPageAllStatuses) + "</option>"
       "<option value=\"success\">success</option><option value=\"failed\">failed</option>"
       "</select><select id=\"batch\" aria-label=\"" + Say(lang_, Msg::kPageBatch) +
       "\"><option value=\"\">" + Say(lang_, Msg::kPageAllBatches) + "</option>";
  for (const std::string& b : batches_) {
    h += "<option value=\"" + Html(b) + "\">" + Html(b) + "</option>";
  }
  h += "</select><span id=\"choices\" class=\"choices\"></span>"
       "<details id=\"ranges\"><summary id=\"rangesummary\">" + Say(lang_, Msg::kPageRanges) + "</summary>"
       "<div id=\"rangelist\"></div></details>"
       "<label><input id=\"latest\" type=\"checkbox\">" + Say(lang_, Msg::kPageLatest) +
       "</label><label>" + Say(lang_, Msg::kPagePlotColour) +
       "<select id=\"colour\"><option value=\"\">" + Say(lang_, Msg::kPageColourFigure) +
       "</option><option value=\"batch\">" + Say(lang_, Msg::kPageBatch) +
       "</option></select></label><details id=\"columns\"><summary>" +
       Say(lang_, Msg::kPageColumns) +
       "</summary><div id=\"columnlist\"></div></details>"
       "<button type=\"button\" id=\"download\">" + Say(lang_, Msg::kPageDownload) +
       "</button><button type=\"button\" id=\"exprclear\" hidden>" +
       Say(lang_, Msg::kPageShowAllExpressions) + "</button><span class=\"sub\">" + Say(lang_, Msg::kPageShown) + "<span id=\"shown\">" +
       std::to_string(std::min(rows_, staticRows_)) + " / " + std::to_string(rows_) +
       "</span>" + Say(lang_, Msg::kPageShownRest) + "</span></div>\n"
       // Scrolled by the keyboard too: it takes the focus, named by its
       // heading. A table of its full height is laid out only once in
       // view (the layout of its first rows while the page loads would
       // delay the script by seconds).
       "<section class=\"tablewrap" +
       (std::min(rows_, staticRows_) >= kDeferredTableRows ? " deferred" : "") +
       "\" id=\"tablewrap\" tabindex=\"0\" aria-labelledby=\"records-title\">"
       "<table id=\"records\"><thead><tr>";
  for (const Column& c : Columns(lang_)) {
    h += "<th scope=\"col\" data-key=\"" + Html(c.key) + "\" title=\"" + Html(c.key) + "\"" +
         (c.number ? " class=\"num\"" : "") + ">" + Html(c.label) + "</th>";
  }
  // With scripts on, only the rows of the table's first screen are laid
  // out (the style sheet's "scripting" query), and below them the table
  // says it is loading until the script draws it: the page shows its first
  // rows before its data has arrived, and spends no time on rows that the
  // script replaces.
  h += "</tr></thead>\n<tbody class=\"static\">\n";
  h += staticHtml_;
  if (rows_ > kDeferredTableRows) {
    h += "<tr id=\"loading\"><td colspan=\"" + std::to_string(Columns(lang_).size()) + "\">" +
         Say(lang_, Msg::kPageLoading) + "</td></tr>\n";
  }
  h += "</tbody></table></section>\n";
  // The script's view of each expression across the settings it ran with.
  h += "<h2 id=\"robust-title\">" + Say(lang_, Msg::kPageRobustTitle) + "</h2><p class=\"sub\">" +
       Say(lang_, Msg::kPageRobustAbout) + "</p><p class=\"sub\" id=\"robustnote\">" +
       Say(lang_, Msg::kPageRobustNeedsScript) + "</p>"
       "<section class=\"tablewrap robust\" id=\"robust\" tabindex=\"0\" "
       "aria-labelledby=\"robust-title\"></section>\n";

  std::vector<std::pair<std::string, size_t>> grouped(failures_.begin(), failures_.end());
  std::stable_sort(grouped.begin(), grouped.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  h += "<h2>" + Say(lang_, Msg::kPageFailures) + "</h2>";
  if (grouped.empty()) {
    h += "<p class=\"empty\">" + Say(lang_, Msg::kPageNoFailures) + "</p>";
  } else {
    h += "<table class=\"failures\"><thead><tr><th scope=\"col\">" +
         Say(lang_, Msg::kPageReason) + "</th><th scope=\"col\" class=\"num\">" +
         Say(lang_, Msg::kPageCount) + "</th></tr></thead><tbody>";
    const size_t kShown = 200;
    for (size_t k = 0; k < grouped.size() && k < kShown; ++k) {
      const auto& [message, count] = grouped[k];
      h += "<tr><td class=\"msg\">" + Html(message.empty() ? Say(lang_, Msg::kPageEmptyMessage) : message) +
           "</td><td class=\"count\">" + std::to_string(count) + "</td></tr>";
    }
    h += "</tbody></table>";
    if (grouped.size() > kShown) {
      h += "<p class=\"sub\">" +
           Say(lang_, Msg::kPageMoreReasons, {std::to_string(grouped.size() - kShown)}) +
           "</p>";
    }
  }
  h += "\n</main>\n";
  return h;
}

// A piece: {"n": its rows, "c": each place's values in row order, or null
// where the piece has none}. At a place of runs, -k after a value is that
// value k times more.
void ReportPage::EndRun(size_t at) {
  if (run_[at] == 0) return;
  columns_[at] += ",-";
  AppendCount(columns_[at], run_[at]);
  run_[at] = 0;
}

// How the value at `at` is written: at a coded place the number of a text
// met before, else the text whole (`fresh`: to be numbered once written).
void ReportPage::Form(size_t at) {
  fresh_[at] = 0;
  if (!Kinds().coded[at] || !held_[at]) {
    out_[at] = value_[at];
    return;
  }
  std::string& code = code_[at];
  code.clear();
  auto known = coded_[at].find(value_[at]);
  if (known == coded_[at].end()) {
    fresh_[at] = 1;
    AppendJsonText(code, value_[at]);
  } else {
    AppendCount(code, known->second);
  }
  out_[at] = code;
}

// Each place's values are handed to `write` as they are, not copied into
// one text of the whole piece.
void ReportPage::Flush(const DataWriter& write) {
  for (size_t at = 0; at < kRowWidth; ++at) EndRun(at);
  std::string head = "<script type=\"application/json\" class=\"rows\">{\"n\":";
  AppendCount(head, pieceRows_);
  head += ",\"c\":[";
  write(head);
  for (size_t at = 0; at < kRowWidth; ++at) {
    if (at > 0) write(",\n");
    if (present_[at]) {
      write("[");
      write(columns_[at]);
      write("]");
    } else {
      write("null");
    }
  }
  write("]}</script>\n");
  pieceRows_ = 0;
}

std::string ReportPage::Finish() {
  std::string t;
  if (pieceRows_ > 0) Flush([&t](std::string_view bytes) { t.append(bytes); });
  t += "<script type=\"application/json\" id=\"data\">" +
       DataIndexBlock(Columns(lang_), sources_, settings_) + "</script>\n<script>";
  t += ReportPageScript();
  t += "</script>\n</body>\n</html>\n";
  return t;
}

std::string ReportHtml(const std::vector<ReportRow>& rows, size_t pieceBytes, Language lang) {
  ReportPage page(pieceBytes, kStaticTableRows, lang);
  std::string data;
  for (const ReportRow& row : rows) page.Add(row, data);
  std::string tail = page.Finish();
  return page.Head() + data + tail;
}
