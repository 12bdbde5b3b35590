// The console lines of outcomes: each record as it finishes, and the batch's
// summary, with the parts a terminal shows in colour marked (styled_text.h).
#ifndef TAVRIN_OUTCOME_LINES_H_
#define TAVRIN_OUTCOME_LINES_H_

#include <vector>

#include "models.h"
#include "styled_text.h"

// The separator line of 44 equals signs.
extern const char kSeparator[];

// A record is a success when its Status is exactly "success".
bool IsSuccess(const SimulationResult& r);

// One record's outcome (two lines, plus the key figures of a success that
// has figures): a success's ✓ in green, a failure's lines (✗ and its
// error) in red.
StyledText ResultLines(const SimulationResult& r);

// The batch summary: counts, total time, and every record, each ✓ in green,
// each ✗ line and failure reason in red.
StyledText SummaryLines(const std::vector<SimulationResult>& results, double totalTime);

#endif  // TAVRIN_OUTCOME_LINES_H_
