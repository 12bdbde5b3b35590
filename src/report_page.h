// The report's page to look at (result/report.html). Pure, apart from the
// local time stamp that it shows.
//
// The page is one self-contained file (inline CSS and script, a strict
// Content-Security-Policy that admits only them by their hashes, no outside
// resource). Its data travels as compact JSON in pieces after the page's
// visible frame, each a <script type="application/json" class="rows">
// element of at most a few megabytes (a browser holds no string of 2^29
// characters) holding its rows by column: each place of the row the values
// of the piece's rows, null where all are absent; a text that repeats
// (status, expression, message, time stamp, dates, formatted time) written
// whole where it first comes and named by its number after that; figures
// in their shortest digits that read back to them. One element (id "data")
// follows, of the columns, the CSV's columns, the sources (batch and file)
// and the distinct settings, which the rows name by index. The script shows a
// table of every record that renders only the rows in view (sortable by
// any column; filtered by text, status, batch, each setting that varies
// (with its counts), a range of every figure, the latest outcome of each
// expression and settings; columns shown or hidden; the selection
// downloaded as CSV, with report.csv's columns and values; the view kept
// in the address's fragment), plots of the selection on canvases (Sharpe against turnover and against fitness,
// a histogram of Sharpe), a robustness view (each expression over the rows
// that the filters pass: its variants, that is its distinct settings, its
// records, the least, median and greatest of its Sharpe and fitness, the
// settings of its best; sortable; a click on an expression keeps the
// table of records to it, in the fragment as "expr"), and the failures
// grouped by message. Without the
// script the page shows the first kStaticTableRows rows of its table (and
// says so when there are more) and the failures (with scripts on, until
// the script has drawn the table, only their first screen and a note that
// it is loading); the plots need the
// script. Every text from a results file is escaped; a byte outside
// well-formed UTF-8 is shown as U+FFFD; figures that are not finite are
// left out of the plots, which say how many they left out. Its style sheet
// and script are src/report_page.css and src/report_page.js, built in.
#ifndef TAVRIN_REPORT_PAGE_H_
#define TAVRIN_REPORT_PAGE_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messages.h"
#include "results_reader.h"

// The rows of the table that the page carries as HTML, for a browser
// without scripts: a few screens of it (the rest, named by its count, is
// in report.csv). Each row is about a kilobyte of the document that a
// browser with scripts must still read before it paints.
inline constexpr size_t kStaticTableRows = 100;
// The largest piece of the page's data, in bytes (a row longer than this
// is a piece of its own).
inline constexpr size_t kDataPieceBytes = size_t{4} << 20;

// The page built from rows seen one at a time: Add gives the row's data,
// to be written in order; once every row is added, Head is what goes
// before the data and Finish what goes after it. What it keeps per row is
// small (the first rows' HTML, the distinct sources, settings and failure
// messages, counts). Not thread-safe.
class ReportPage {
 public:
  // `lang`: the language of its texts and headings (the page's lang
  // attribute, which the script's texts follow).
  explicit ReportPage(size_t pieceBytes = kDataPieceBytes,
                      size_t staticRows = kStaticTableRows, Language lang = Language::kZh);
  void Add(const ReportRow& row, std::string& data);
  // The same, the data's bytes handed to `data` in order as they come (a
  // piece's values at each place whole, not gathered into one text); each
  // view is valid for that call only.
  using DataWriter = std::function<void(std::string_view)>;
  void Add(const ReportRow& row, const DataWriter& data);
  std::string Head() const;
  std::string Finish();

 private:
  size_t pieceBytes_, staticRows_;
  Language lang_;
  size_t rows_ = 0, successes_ = 0, withFigures_ = 0;
  // The piece being gathered: the values of each place of the row.
  std::vector<std::string> columns_;
  std::vector<bool> present_;  // a place's values not all null
  size_t pieceRows_ = 0, pieceSize_ = 0;
  // The row being added, place by place (kept from row to row, so that a
  // row allocates nothing): its value (a text of the record, or its
  // written form in `formed_`), whether a coded place holds a text, how it
  // is written (a coded text's number or the text whole, in `code_`),
  // whether it repeats the row above and whether its text is new to the
  // page.
  std::vector<std::string_view> value_, out_;
  std::vector<std::string> formed_, code_;
  std::vector<char> held_, repeats_, fresh_;
  // The last values of the piece at each place, and the runs that repeat them.
  std::vector<std::string> last_;
  std::vector<char> lastHeld_;
  std::vector<size_t> run_;
  std::string staticHtml_;
  // At each coded place, the texts it remembers, each with its number (the
  // first kCodedTexts written: their numbers are their order); the keys
  // are views of `codedTexts_`.
  std::vector<std::unordered_map<std::string_view, size_t>> coded_;
  std::deque<std::string> codedTexts_;
  // The source and settings of the row before, and how they were written
  // (the rows of a batch share them).
  bool sourceKnown_ = false, settingsKnown_ = false;
  std::string lastFile_, lastBatch_, lastSettings_, sourceText_, settingsText_;
  void Form(size_t at);
  void EndRun(size_t at);
  void Flush(const DataWriter& write);
  std::vector<std::pair<std::string, std::string>> sources_;  // batch, file
  std::map<std::pair<std::string, std::string>, size_t> sourceIndex_;
  std::vector<std::string> batches_;
  std::map<std::string, size_t> batchIndex_;
  std::vector<std::string> settings_;
  std::map<std::string, size_t> settingsIndex_;
  std::map<std::string, size_t> failures_;
};

// The whole page of `rows`.
std::string ReportHtml(const std::vector<ReportRow>& rows, size_t pieceBytes = kDataPieceBytes,
                       Language lang = Language::kZh);

// The ticks of an axis from lo to hi: the multiples within it of a round
// step (1, 2 or 5 × 10ⁿ, about a fifth of the span); none unless lo < hi,
// both finite. The script's plots follow the same rule.
std::vector<double> RoundTicks(double lo, double hi);
// A tick's label for ticks `step` apart.
std::string TickLabel(double t, double step);

#endif  // TAVRIN_REPORT_PAGE_H_
