// `tavrin-batch report`: results files as a page to look at
// (result/report.html) and a table to analyse (result/report.csv).
//
// The page is one self-contained file (inline CSS, script and SVG, no
// outside resource): a table of every record, sortable by any column and
// filterable by text and status; a scatter plot of Sharpe against turnover
// coloured by fitness; a histogram of Sharpe; the failures grouped by
// message. Every text from a results file is escaped.
#ifndef TAVRIN_BATCH_REPORT_H_
#define TAVRIN_BATCH_REPORT_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "result.h"

// One record and the results file it came from.
struct ReportRow {
  std::string file;
  SimulationResult record;
};

// The records of a results file's text: a JSON array of records as the
// results file writes them. Fails with why it is not one.
Result<std::vector<SimulationResult>> ParseResultsFile(std::string_view text);

// The CSV: a header row, then one row per record; UTF-8, fields quoted as
// RFC 4180 says (those holding a comma, a quotation mark or a line break),
// lines ending in CRLF. Columns: expression, alpha_id, status, message, the
// 22 figures under their results-file names (empty where absent),
// time_cost, formatted_time, timestamp, file.
std::string ReportCsv(const std::vector<ReportRow>& rows);

// The page.
std::string ReportHtml(const std::vector<ReportRow>& rows);

// The best `n` alphas by Sharpe as an aligned text table (for the console).
std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n);

// The command: reads `files` (by default every
// "<dir>/simulation_results-*.json", in name order), writes
// "<dir>/report.html" and "<dir>/report.csv", and prints what it wrote and
// the ten best alphas. A file that cannot be read or is not a results file
// gets one line and is left out. Returns the exit status: 1 when no file
// could be read or the report could not be written, 0 otherwise.
int RunReport(const std::vector<std::string>& files, std::ostream& out,
              const std::string& dir = "result");

#endif  // TAVRIN_BATCH_REPORT_H_
