// The console report of outcomes.
#ifndef TAVRIN_REPORT_H_
#define TAVRIN_REPORT_H_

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

#endif  // TAVRIN_REPORT_H_
