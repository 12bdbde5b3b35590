#include "report_csv.h"

#include <optional>

#include "figures.h"
#include "json_writer.h"

namespace {

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Number(double d) { return json::WriteCompact(json::Value(d)); }

// A figure as the results file writes it; nullopt when absent.
std::optional<std::string> FigureText(const PerformanceMetrics& m, const Figure& f) {
  if (f.IsNumber()) {
    if (!(m.*f.number)) return std::nullopt;
    return Number(*(m.*f.number));
  }
  return m.*f.date;
}

}  // namespace

std::string ReportCsv(const std::vector<ReportRow>& rows) {
  std::string out = "expression,alpha_id,status,message";
  for (const Figure& f : Figures()) out += std::string(",") + f.name;
  out += ",time_cost,formatted_time,timestamp,file\r\n";
  for (const ReportRow& row : rows) {
    const SimulationResult& r = row.record;
    out += CsvField(r.Expression) + "," + CsvField(r.AlphaID) + "," + CsvField(r.Status) + "," +
           CsvField(r.Message);
    for (const Figure& f : Figures()) {
      std::optional<std::string> v = r.Metrics ? FigureText(*r.Metrics, f) : std::nullopt;
      out += "," + (v ? CsvField(*v) : std::string());
    }
    out += "," + Number(r.TimeCost) + "," + CsvField(r.FormattedTime) + "," +
           CsvField(r.Timestamp) + "," + CsvField(row.file) + "\r\n";
  }
  return out;
}
