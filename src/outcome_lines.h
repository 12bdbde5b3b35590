// The console lines of outcomes: each record as it finishes, and the batch's
// summary.
#ifndef TAVRIN_OUTCOME_LINES_H_
#define TAVRIN_OUTCOME_LINES_H_

#include <ostream>
#include <vector>

#include "models.h"

// The separator line of 44 equals signs.
extern const char kSeparator[];

// A record is a success when its Status is exactly "success".
bool IsSuccess(const SimulationResult& r);

// Prints one record's outcome (two lines, plus the key figures of a
// success that has figures).
void printResult(std::ostream& out, const SimulationResult& r);

// Prints the batch summary: counts, total time, and every record.
void printSummary(std::ostream& out, const std::vector<SimulationResult>& results,
                  double totalTime);

#endif  // TAVRIN_OUTCOME_LINES_H_
