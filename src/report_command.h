// `tavrin-batch report`: the results files of earlier batches as a page to
// look at (result/report.html, report_page.h), a table to analyse
// (result/report.csv, report_csv.h) and the best alphas on the console
// (report_best.h).
#ifndef TAVRIN_REPORT_COMMAND_H_
#define TAVRIN_REPORT_COMMAND_H_

#include <ostream>
#include <string>
#include <vector>

#include "env.h"
#include "messages.h"
#include "open_page.h"

// The command: reads `files` (by default every
// "<dir>/simulation_results-*.json", in name order), writes report.html
// and report.csv into `outDir` (empty: `dir`), and prints what it wrote and
// the ten best alphas. A file that cannot be read or is not a results file
// gets one line and is left out. Each file read joins the history
// ("<dir>/history.sqlite") from the records read, once its rows are
// written. With no `files` and a history in `dir` that opens, the files
// found are imported first and the rows come from the history instead:
// each entry with an outcome once per batch, with its settings; a history
// it cannot write is read as it is, with the records of the files it does
// not hold beside its rows. Warnings (the history's) go to `errors`. The rows
// are written to both files as they come and not kept: memory does not
// grow with the records. Both files are written to temporary files,
// synced and renamed over the old report.
// The last line gives the page's file: address (FileUrl, from the working
// directory); with `open` (report --open), a line after it tells how
// OpenPage went, which never changes the status.
// Returns the exit status: 1 when no file could be read or the report
// could not be written, 0 otherwise. Its lines, the page's texts and the
// table's headings and its warnings are in `lang`; the CSV is the same in
// both languages.
// The files are parsed, and imported, on threads that `env` starts
// (Env::StartThread; a file whose thread cannot start is parsed or
// imported on the calling thread); the report's files and the history are
// written through `env`.
int RunReport(const std::vector<std::string>& files, std::ostream& out, std::ostream& errors,
              Env* env,
              const std::string& dir = "result", const std::string& outDir = "",
              const PageOpener* open = nullptr, Language lang = Language::kZh);

// Imports each of `files` (results files) into the history at
// `historyPath` (History::Import: once; a file that a batch of the history
// published, or one imported before, adds nothing), silently; a failure is
// one warning line on `errors` (in `lang`) and never stops the caller. The
// history is opened on `env`.
void ImportIntoHistory(const std::vector<std::string>& files, const std::string& historyPath,
                       Env* env, std::ostream& errors, Language lang = Language::kZh);

#endif  // TAVRIN_REPORT_COMMAND_H_
