// The console lines of outcomes, in Chinese or English: each record as it
// finishes, and the batch's summary, with the parts a terminal shows in colour marked
// (styled_text.h).
#ifndef TAVRIN_OUTCOME_LINES_H_
#define TAVRIN_OUTCOME_LINES_H_

#include <vector>

#include "messages.h"
#include "models.h"
#include "styled_text.h"

// The separator line of 44 equals signs.
extern const char kSeparator[];

// A record is a success when its State is exactly "success".
bool IsSuccess(const SimulationResult& r);

// A duration as the console shows it: formatTime's in Chinese; in English
// "%.2f s" below a minute, otherwise "M min %.2f s".
std::string DurationText(double seconds, Language lang);

// A record's time as the console shows it: its FormattedTime in Chinese
// (what the results file holds); in English its TimeCost as DurationText,
// or "0 s" for a record whose time is "0秒" (an entry that never ran).
std::string ShownTime(const SimulationResult& r, Language lang);

// One record's outcome (two lines, plus the key figures of a success that
// has figures): a success's ✓ in green, a failure's lines (✗ and its
// error) in red.
StyledText ResultLines(const SimulationResult& r, Language lang = Language::kZh);

// The batch summary: counts, total time, and every record, each ✓ in green,
// each ✗ line and failure reason in red.
StyledText SummaryLines(const std::vector<SimulationResult>& results, double totalTime,
                        Language lang = Language::kZh);

#endif  // TAVRIN_OUTCOME_LINES_H_
