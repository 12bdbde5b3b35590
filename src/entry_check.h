// The entries of an alpha list as the batch will read them: the submission
// that an entry makes, and the warnings about what in it will be ignored or
// is likely a mistake (for the dry run). Pure and thread-safe.
#ifndef TAVRIN_ENTRY_CHECK_H_
#define TAVRIN_ENTRY_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "messages.h"
#include "models.h"

// The submission of `entry` (an object of the alpha list, as
// ForEachAlphaEntry hands it over): the text of its last "regular" member
// ("" when it is missing or not a text), the default settings with the
// overrides of its last "settings" member merged in (MergeSettings; none
// when it is not an object), type "REGULAR".
SimulationRequest SubmissionOf(const json::Value& entry);

// The submission's body, exactly as it is sent: the compact JSON of
// SubmissionOf(entry).
std::string SubmissionBody(const json::Value& entry);

// The warnings about `entry`, one line each (in `lang`, no line feed); within
// the entry and within its settings, names given more than once first,
// then the rest in the order of the names' first use: unknown members and settings (with the nearest
// known name, when one is close), a member given more than once (only the
// last counts), a missing, non-text or blank expression, settings that are
// not an object, a setting whose value is not of its kind (ignored), a
// fixed setting given another value (ignored), a decay that is not a whole
// number (cut), a type other than "REGULAR" (not sent). A null value counts
// as absent and draws no warning, nor does a fixed setting or type given
// the value that is sent anyway. Empty: nothing to say.
std::vector<std::string> CheckEntry(const json::Value& entry, Language lang = Language::kZh);

// The edit distance of `a` and `b` (insertions, deletions, substitutions,
// and transpositions of neighbours), ASCII letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `name` (EditDistance, the first of equals), when
// it is close enough to be a likely misspelling: at most 2 edits, or a
// third of the candidate's length. "" when none is.
std::string NearestName(std::string_view name, const std::vector<std::string>& candidates);

#endif  // TAVRIN_ENTRY_CHECK_H_
