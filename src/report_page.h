// The report's page to look at (result/report.html). Pure, apart from the
// local time stamp that it shows.
//
// The page is one self-contained file (inline CSS and script, a strict
// Content-Security-Policy that admits only them by their hashes, no outside
// resource). Its data travels as compact JSON in a
// <script type="application/json"> element; the script shows a table of
// every record that renders only the rows in view (sortable by any column;
// filtered by text, status, batch and thresholds of the main figures;
// the latest outcome of each expression and settings; columns shown or
// hidden; the selection downloaded as CSV; the view kept in the address's
// fragment), plots of Sharpe against turnover and against fitness and a
// histogram of Sharpe (on a canvas), and the failures grouped by message.
// A report of fewer than kServerRenderedRows records also carries its
// table and SVG plots in the page, so that it shows without the script; a
// larger one carries the frames of its canvas plots and its table's height
// (the page keeps its layout while it loads), and a note for a browser
// without scripts. The script shows the table first and draws the plots
// once it has been painted.
// Every text from a results file is escaped; a byte outside well-formed
// UTF-8 is shown as U+FFFD; figures that are not finite are left out of
// the plots, which say how many they left out. Its style sheet and script
// are src/report_page.css and src/report_page.js, built in.
#ifndef TAVRIN_REPORT_PAGE_H_
#define TAVRIN_REPORT_PAGE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "results_reader.h"

// Reports with fewer records carry their table and plots as HTML and SVG.
inline constexpr size_t kServerRenderedRows = 2000;

// The page.
std::string ReportHtml(const std::vector<ReportRow>& rows);

// The ticks of an axis from lo to hi: the multiples within it of a round
// step (1, 2 or 5 × 10ⁿ, about a fifth of the span); none unless lo < hi,
// both finite.
std::vector<double> RoundTicks(double lo, double hi);
// A tick's label for ticks `step` apart.
std::string TickLabel(double t, double step);

#endif  // TAVRIN_REPORT_PAGE_H_
