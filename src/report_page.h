// The report's page to look at (result/report.html). Pure, apart from the
// local time stamp that it shows.
//
// The page is one self-contained file (inline CSS, script and SVG, no
// outside resource): a table of every record, sortable by any column and
// filterable by text and status; a scatter plot of Sharpe against turnover
// coloured by fitness; a histogram of Sharpe; the failures grouped by
// message. Every text from a results file is escaped. Its style sheet and
// script are src/report_page.css and src/report_page.js, built in.
#ifndef TAVRIN_REPORT_PAGE_H_
#define TAVRIN_REPORT_PAGE_H_

#include <string>
#include <vector>

#include "results_reader.h"

// The page.
std::string ReportHtml(const std::vector<ReportRow>& rows);

#endif  // TAVRIN_REPORT_PAGE_H_
