// The report's table to analyse (result/report.csv). Pure.
#ifndef TAVRIN_REPORT_CSV_H_
#define TAVRIN_REPORT_CSV_H_

#include <string>
#include <vector>

#include "results_reader.h"

// The CSV: a header row, then one row per record; UTF-8, fields quoted as
// RFC 4180 says (those holding a comma, a quotation mark or a line break),
// lines ending in CRLF. Columns: expression, alpha_id, status, message, the
// 22 figures under their results-file names as the results file writes
// them (a number in its shortest form, a date as its text; empty where
// absent), time_cost, formatted_time, timestamp, file, batch (the batch's
// identifier, for a results file its name without ".json") and settings
// (compact JSON, empty when not known). A byte of a text that is not
// well-formed UTF-8 is written as U+FFFD.
std::string ReportCsv(const std::vector<ReportRow>& rows);

// The names of its columns, in order (its header row).
const std::vector<std::string>& CsvColumns();

// The same CSV a row at a time, for a file written as the rows come: the
// header row, and one record's row appended to `out`.
std::string CsvHeader();
void AppendCsvRow(std::string& out, const ReportRow& row);

#endif  // TAVRIN_REPORT_CSV_H_
