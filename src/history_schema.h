// The history database's schema as text: its tables, the columns of the
// settings (one per member of the settings' JSON form) and of the figures
// (one per entry of the table of figures), and the version that numbers it.
// Pure: the statements are run by history.cpp. docs/HISTORY.md describes
// the schema for the people who query it.
#ifndef TAVRIN_HISTORY_SCHEMA_H_
#define TAVRIN_HISTORY_SCHEMA_H_

#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "models.h"

// The version of the schema this program writes (PRAGMA user_version). An
// empty file is 0.
constexpr int kHistorySchemaVersion = 2;

// One column of the entries table taken from a record or the settings.
struct HistoryColumn {
  std::string name;  // "sharpe_ratio", "instrument_type"
  const char* type;  // "REAL", "INTEGER" or "TEXT"
};

// "instrumentType" -> "instrument_type": the column of a settings member.
std::string SnakeCase(std::string_view member);

// The columns of the settings, in the order of the members of
// ToJson(SimulationSettings): each named by SnakeCase of its member and
// typed by the kind of its value (a boolean is an INTEGER 0 or 1).
const std::vector<HistoryColumn>& SettingColumns();

// The columns of the figures, in the order of Figures(): each named by its
// results-file name, REAL for a number and TEXT for a date.
const std::vector<HistoryColumn>& FigureColumns();

// The settings exactly as a submission sends them: the compact JSON of
// ToJson(settings).
std::string SubmittedSettingsJson(const SimulationSettings& settings);

// ToJson(settings) and its SubmittedSettingsJson, made again only when the
// settings differ from the last ones given (field by field, the
// truncation's bits included): the entries of a list mostly share their
// settings, so a list costs one conversion per change. Not thread-safe.
class SettingsForms {
 public:
  // Makes `settings` the current ones.
  SettingsForms& Of(const SimulationSettings& settings);
  const json::Value& value() const { return value_; }
  const std::string& text() const { return text_; }

 private:
  bool made_ = false;
  SimulationSettings last_;
  json::Value value_;
  std::string text_;
};

// The statements that make an empty file a history of kHistorySchemaVersion
// (its tables and indexes; the version is set by the caller).
std::vector<std::string> HistoryCreateStatements();

// The statements that bring a history of version `from` (1 <= from <
// kHistorySchemaVersion) to version from + 1. From 1: the columns that make
// a reused outcome a reference to the row it came from (the copies a
// version-1 history holds marked so), the files table and the view of
// every simulation once.
std::vector<std::string> HistoryUpgradeStatements(int from);

// The one rule by which the history knows a failure without an alpha ID
// as a simulation it holds, as an SQL condition: row `row` (an alias of
// entries) failed at the time `timestamp`, of the expression `expression`
// and the message `message` (null: none), and, when both the row and
// `settings` (null: unknown) have settings, with the same ones (the text
// of the settings column). Each argument is an SQL expression.
std::string SameFailureCondition(std::string_view row, std::string_view timestamp,
                                 std::string_view expression, std::string_view message,
                                 std::string_view settings);

// `names` joined by ", ", each followed by `suffix` (" = ?" for an UPDATE).
std::string JoinColumns(const std::vector<std::string>& names, std::string_view suffix = "");

#endif  // TAVRIN_HISTORY_SCHEMA_H_
