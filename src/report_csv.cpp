#include "report_csv.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <string_view>

#include "figures.h"
#include "json_writer.h"

namespace {

// One pass over the text tells whether it needs quotes and whether it may
// hold a byte outside well-formed UTF-8 (only a text that is not all ASCII
// does); U+FFFD, which such a byte becomes, needs no quotes.
void AppendField(std::string& out, std::string_view text) {
  bool quote = false, ascii = true;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    ascii &= c < 0x80;
    quote |= c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  std::string fixed;
  if (!ascii && !IsWellFormedUtf8(text)) {
    fixed = WellFormedUtf8(text);
    text = fixed;
  }
  if (!quote) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (size_t from = 0; from < text.size();) {
    size_t q = text.find('"', from);
    if (q == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    out.append(text.substr(from, q + 1 - from));
    out.push_back('"');
    from = q + 1;
  }
  out.push_back('"');
}

// A number as the results file writes it: its shortest digits that read
// back to it, fixed from 1e-6 up to below 1e21 (the JSON writer's form).
void AppendNumber(std::string& out, double d) {
  double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  out += json::WriteCompact(json::Value(d));
}

}  // namespace

const std::vector<std::string>& CsvColumns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> c = {"expression", "alpha_id", "status", "message"};
    for (const Figure& f : Figures()) c.push_back(f.name);
    for (const char* name : {"time_cost", "formatted_time", "timestamp", "file", "batch", "settings"}) {
      c.push_back(name);
    }
    return c;
  }();
  return columns;
}

std::string CsvHeader() {
  std::string out;
  for (const std::string& name : CsvColumns()) out += (out.empty() ? "" : ",") + name;
  return out + "\r\n";
}

void AppendCsvRow(std::string& out, const ReportRow& row) {
  const SimulationResult& r = row.record;
  for (std::string_view field : {std::string_view(r.Expression), std::string_view(r.AlphaID),
                                 std::string_view(r.State)}) {
    AppendField(out, field);
    out.push_back(',');
  }
  AppendField(out, r.Message);
  for (const Figure& f : Figures()) {
    out.push_back(',');
    if (!r.Metrics) continue;
    if (f.IsNumber()) {
      if (std::optional<double> v = (*r.Metrics).*f.number) AppendNumber(out, *v);
    } else if (const std::optional<std::string>& d = (*r.Metrics).*f.date) {
      AppendField(out, *d);
    }
  }
  out.push_back(',');
  AppendNumber(out, r.TimeCost);
  for (const std::string* field : {&r.FormattedTime, &r.Timestamp, &row.file}) {
    out.push_back(',');
    AppendField(out, *field);
  }
  out.push_back(',');
  if (!row.batch.empty()) {
    AppendField(out, row.batch);
  } else {
    AppendField(out, row.BatchName());
  }
  out.push_back(',');
  AppendField(out, row.settings);
  out += "\r\n";
}

std::string ReportCsv(const std::vector<ReportRow>& rows) {
  std::string out = CsvHeader();
  for (const ReportRow& row : rows) AppendCsvRow(out, row);
  return out;
}
