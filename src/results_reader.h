// Results files read back, for the report command: the records of a
// results file's text, and each record with the file it came from. Pure.
#ifndef TAVRIN_RESULTS_READER_H_
#define TAVRIN_RESULTS_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "result.h"

// One record and the results file it came from.
struct ReportRow {
  std::string file;
  SimulationResult record;

  // A number figure of the record; nullopt when it has no figures or not
  // this one.
  std::optional<double> FigureValue(std::optional<double> PerformanceMetrics::*number) const {
    if (!record.Metrics) return std::nullopt;
    return (*record.Metrics).*number;
  }
};

// The records of a results file's text: a JSON array of records as the
// results file writes them. Fails with why it is not one.
Result<std::vector<SimulationResult>> ParseResultsFile(std::string_view text);

#endif  // TAVRIN_RESULTS_READER_H_
