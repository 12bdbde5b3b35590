// Results files read back, for the report command: the records of a
// results file's text, and each record with where it came from. Pure.
#ifndef TAVRIN_RESULTS_READER_H_
#define TAVRIN_RESULTS_READER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "models.h"
#include "result.h"

// One record and where it came from: the results file (as a text to show:
// well-formed UTF-8), the batch it belongs to, and the settings it was
// submitted with. A record read from a results file has the file's name
// (without ".json") as its batch and the settings its record carries (a
// results file of a run with settings given for the whole list has them),
// or none; a record of the history has the batch's identifier and its
// settings.
struct ReportRow {
  std::string file;
  SimulationResult record;
  std::string batch;     // empty: the batch is named by the file
  std::string settings;  // the settings as a compact JSON object, or empty

  // A number figure of the record; nullopt when it has no figures or not
  // this one.
  std::optional<double> FigureValue(std::optional<double> PerformanceMetrics::*number) const {
    if (!record.Metrics) return std::nullopt;
    return (*record.Metrics).*number;
  }
  // The batch, or the file's name without its directory and ".json".
  std::string BatchName() const;
};

// The row of a record read from the results file at `path`: the path as
// well-formed UTF-8, the batch named by the file, `settings` as read by
// ParseResultsFile.
ReportRow RowFromResultsFile(const std::string& path, SimulationResult record,
                             std::string settings = "");

// Whether a results file's record is the outcome of no simulation: its
// submission never sent (the run could not mark it in its history, so it
// held it back), or the entry cut short by an interrupt (a simulation it
// made is followed to its end by --resume, whose record is its outcome).
// The history's import and the report leave such records out. Known by
// the failure's text, in either language.
bool NoOutcome(const SimulationResult& record);

// `s` as well-formed UTF-8: each byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::string WellFormedUtf8(std::string_view s);
// Whether `s` is well-formed UTF-8.
bool IsWellFormedUtf8(std::string_view s);

// The records of a results file's text: a JSON array of records as the
// results file writes them. With `settings`, it gets each record's
// "settings" member (an object, or null) as compact JSON, in record order:
// empty for a record without one or with null. Fails with why it is not
// one (a "settings" member of another kind too, when `settings` is asked
// for), in `lang`.
Result<std::vector<SimulationResult>> ParseResultsFile(std::string_view text,
                                                       std::vector<std::string>* settings = nullptr,
                                                       Language lang = Language::kZh);
// The same, each record handed to `add` as soon as it is decoded, in
// order, so that the caller keeps them as it chooses (in blocks that never
// move, rather than one array that doubles as it grows); on a failure, what
// was handed is not a file's records.
Status ReadResultsFile(std::string_view text, const std::function<void(SimulationResult&&)>& add,
                       std::vector<std::string>* settings = nullptr,
                       Language lang = Language::kZh);

#endif  // TAVRIN_RESULTS_READER_H_
