// Settings given on the command line for a whole list: `--set NAME=VALUE`
// (a setting for every entry that does not give it itself) and `--sweep
// NAME=V1,V2,...` (each entry once per combination of the swept values).
// The names are the twelve settings of a submission (ToJson of
// SimulationSettings), each value parsed by its setting's kind. Pure and
// thread-safe.
//
// An entry's settings as submitted under a plan, for combination k:
//   the defaults, with the --set values applied (any of the twelve),
//   then the entry's own settings merged in (MergeSettings' rules: the
//   overridable ones, each only when of its kind), then the swept values of
//   combination k (any of the twelve), which replace the entry's own.
// Combinations are the cartesian product of the sweeps in the order given:
// the first --sweep varies slowest, the last fastest.
#ifndef TAVRIN_SWEEP_H_
#define TAVRIN_SWEEP_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "messages.h"
#include "models.h"
#include "result.h"

// The most submissions a sweep sends without a confirmation (--yes, or
// an answer on a terminal).
constexpr size_t kMostUnconfirmedSubmissions = 1000;

// The most submissions a batch of --set and --sweep may make: the entries
// are expanded up front.
constexpr size_t kMostSubmissions = 1000000;

// The kind of value a setting takes on the command line.
enum class SettingKind { kText, kWholeNumber, kNumber, kBoolean };

struct SettingInfo {
  std::string name;  // as in the submission's JSON ("decay", "unitHandling")
  SettingKind kind;
};

// The twelve settings, in the submission's order.
const std::vector<SettingInfo>& SubmissionSettings();

// One setting and its values (one for --set, one or more for --sweep), each
// of the setting's kind.
struct SettingValues {
  std::string name;
  std::vector<json::Value> values;
  bool operator==(const SettingValues& o) const { return name == o.name && values == o.values; }
};

struct SettingsPlan {
  std::vector<SettingValues> set;    // in the order given; of one name, the last counts
  std::vector<SettingValues> sweep;  // in the order given; one per name
  bool empty() const { return set.empty() && sweep.empty(); }
  // The combinations per entry: the product of the sweeps' sizes (1
  // without a sweep), SIZE_MAX when it would overflow.
  size_t Combinations() const;
  bool operator==(const SettingsPlan& o) const { return set == o.set && sweep == o.sweep; }
};

// The submissions of a list of `entries` entries under `plan`: entries
// times its combinations, SIZE_MAX when that would overflow.
size_t SubmissionCount(size_t entries, const SettingsPlan& plan);

// Parses the value of a --set ("NAME=VALUE") or a --sweep ("NAME=V1,V2,...",
// values split at every comma, none empty, none twice) and adds it to
// `plan`. A text is taken as written; a whole number is an optional minus
// and digits (at most 2^53 in magnitude); a number is a finite decimal
// (optional sign, digits with an optional point, optional exponent); a
// boolean is true or false. On failure `plan` is unchanged and the text is
// a usage line (in `lang`) that names the option, the setting and its kind,
// and for an unknown name the nearest known setting (or all of them). The
// same name swept twice is a failure.
Status AddSet(std::string_view arg, SettingsPlan* plan, Language lang = Language::kZh);
Status AddSweep(std::string_view arg, SettingsPlan* plan, Language lang = Language::kZh);

// The settings of combination `k` (0 <= k < plan.Combinations()) of an
// entry whose own settings are `own` (its "settings" value; nullptr or a
// non-object: none), as described above.
SimulationSettings PlannedSettings(const json::Value* own, const SettingsPlan& plan, size_t k);

// The batch's entries (driver.h's BuildExpressions form: "expression",
// "settings", "type") under a plan: `each` is handed the entry once per
// combination, in combination order, with the member "submitted" added:
// the complete settings (ToJson) it is submitted with. An empty plan hands
// the entry over once, untouched.
void ExpandEntry(json::Value entry, const SettingsPlan& plan,
                 const std::function<void(json::Value&&)>& each);

// The settings an entry of the batch is submitted with: its "submitted"
// member (every setting of its kind read from it, the defaults for the
// rest) when it has one, else its "settings" merged (MergeSettings).
SimulationSettings SubmittedSettings(const json::Value& entry);

// The settings a record of `entry` keeps (SimulationResult::Settings): for
// an entry of --set or --sweep (one with "submitted"), those it is
// submitted with, ToJson(SubmittedSettings(entry)); for an entry of a
// plain run, none.
std::optional<json::Value> RecordSettings(const json::Value& entry);

// A record's settings read back (SimulationResult::Settings, as
// RecordSettings made them): known when `settings` is an object that gives
// every one of the twelve settings, each of its kind (other members are
// ignored); nullopt otherwise (a partial or odd object says too little to
// tell two submissions apart).
std::optional<SimulationSettings> KnownRecordSettings(const json::Value& settings);

// The plan as a JSON object {"set":{NAME:VALUE,...},"sweep":{NAME:[...],...}}
// (a member only when it has settings), for the history's options; and
// back (the settings' order kept; a value not of its kind or an unknown
// name fails).
json::Value ToJson(const SettingsPlan& plan);
Result<SettingsPlan> DecodeSettingsPlan(const json::Value& v);

// The plan as command-line options ("--set decay=4 --sweep region=USA,CHN"),
// for messages.
std::string PlanOptionsText(const SettingsPlan& plan);

#endif  // TAVRIN_SWEEP_H_
