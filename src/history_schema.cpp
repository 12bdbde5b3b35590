#include "history_schema.h"

#include <cstring>

#include "json_writer.h"

std::string SnakeCase(std::string_view member) {
  std::string out;
  for (char c : member) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const std::vector<HistoryColumn>& SettingColumns() {
  static const std::vector<HistoryColumn> columns = [] {
    std::vector<HistoryColumn> c;
    const json::Value defaults = ToJson(SimulationSettings());
    for (const json::Member& m : *defaults.AsObject()) {
      const char* type = "TEXT";
      switch (m.second.kind()) {
        case json::Kind::kBool:
        case json::Kind::kInteger:
          type = "INTEGER";
          break;
        case json::Kind::kNumber:
          type = "REAL";
          break;
        default:
          break;
      }
      c.push_back({SnakeCase(m.first), type});
    }
    return c;
  }();
  return columns;
}

const std::vector<HistoryColumn>& FigureColumns() {
  static const std::vector<HistoryColumn> columns = [] {
    std::vector<HistoryColumn> c;
    for (const Figure& f : Figures()) c.push_back({f.name, f.IsNumber() ? "REAL" : "TEXT"});
    return c;
  }();
  return columns;
}

std::string SubmittedSettingsJson(const SimulationSettings& settings) {
  return json::WriteCompact(ToJson(settings));
}

namespace {

bool SameSettings(const SimulationSettings& a, const SimulationSettings& b) {
  return std::memcmp(&a.Truncation, &b.Truncation, sizeof a.Truncation) == 0 &&
         a.Delay == b.Delay && a.Decay == b.Decay && a.Visualization == b.Visualization &&
         a.InstrumentType == b.InstrumentType && a.Region == b.Region &&
         a.Universe == b.Universe && a.Neutralization == b.Neutralization &&
         a.Pasteurization == b.Pasteurization && a.UnitHandling == b.UnitHandling &&
         a.NanHandling == b.NanHandling && a.Language == b.Language;
}

}  // namespace

SettingsForms& SettingsForms::Of(const SimulationSettings& settings) {
  if (made_ && SameSettings(settings, last_)) return *this;
  last_ = settings;
  value_ = ToJson(settings);
  text_ = json::WriteCompact(value_);
  made_ = true;
  return *this;
}

std::string SameFailureCondition(std::string_view row, std::string_view timestamp,
                                 std::string_view expression, std::string_view message,
                                 std::string_view settings) {
  const std::string r(row);
  const std::string s(settings);
  // status first, as the partial index of failures is written.
  return r + ".status = 'failed' AND " + r + ".timestamp = " + std::string(timestamp) + " AND " +
         r + ".expression = " + std::string(expression) + " AND " + r + ".message IS " +
         std::string(message) + " AND (" + r + ".settings IS NULL OR " + s + " IS NULL OR " + r +
         ".settings = " + s + ")";
}

std::string JoinColumns(const std::vector<std::string>& names, std::string_view suffix) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
    out += suffix;
  }
  return out;
}

namespace {

std::string ColumnDefinitions(const std::vector<HistoryColumn>& columns) {
  std::string out;
  for (const HistoryColumn& c : columns) out += "  " + c.name + " " + c.type + ",\n";
  return out;
}

}  // namespace

namespace {
std::vector<std::string> VersionTwoStatements();
}  // namespace

std::vector<std::string> HistoryCreateStatements() {
  std::vector<std::string> statements = {
      // One row per batch: a run of a list, or a results file imported.
      "CREATE TABLE batches (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  kind TEXT NOT NULL CHECK (kind IN ('run', 'import')),\n"
      "  started_at INTEGER,\n"
      "  ended_at INTEGER,\n"
      "  list_path TEXT,\n"
      "  list_sha256 TEXT,\n"
      "  entries INTEGER NOT NULL,\n"
      "  options TEXT,\n"
      "  runs INTEGER NOT NULL DEFAULT 1,\n"
      "  results_file TEXT\n"
      ")",
      "CREATE INDEX batches_unfinished ON batches (list_sha256, id) WHERE ended_at IS NULL",
      "CREATE INDEX batches_finished ON batches (list_sha256, id) WHERE ended_at IS NOT NULL",
      // One row per entry of each batch.
      "CREATE TABLE entries (\n"
      "  batch_id INTEGER NOT NULL REFERENCES batches (id),\n"
      "  position INTEGER NOT NULL,\n"
      "  expression TEXT NOT NULL,\n"
      "  type TEXT,\n"
      "  settings TEXT,\n" +
          ColumnDefinitions(SettingColumns()) +
          "  submitting INTEGER NOT NULL DEFAULT 0,\n"
          "  progress_url TEXT,\n"
          "  alpha_id TEXT,\n"
          "  status TEXT,\n"
          "  message TEXT,\n"
          "  figures INTEGER,\n" +
          ColumnDefinitions(FigureColumns()) +
          "  time_cost REAL,\n"
          "  formatted_time TEXT,\n"
          "  timestamp TEXT,\n"
          "  reused_batch INTEGER,\n"
          "  reused_position INTEGER,\n"
          "  PRIMARY KEY (batch_id, position)\n"
          ")",
      // The lookup of --skip-done: successes by expression and settings.
      "CREATE INDEX entries_success ON entries (expression, settings) WHERE status = 'success'",
      // The results files of each batch, recorded before they are published.
      "CREATE TABLE results_files (\n"
      "  batch_id INTEGER NOT NULL REFERENCES batches (id),\n"
      "  path TEXT NOT NULL,\n"
      "  sha256 TEXT NOT NULL,\n"
      "  complete INTEGER NOT NULL,\n"
      "  published INTEGER NOT NULL DEFAULT 0,\n"
      "  recorded_at INTEGER NOT NULL,\n"
      "  PRIMARY KEY (batch_id, path)\n"
      ")",
      "CREATE INDEX results_files_by_path ON results_files (path, sha256)",
      // The results files brought in from outside a run, each once.
      "CREATE TABLE imports (\n"
      "  path TEXT NOT NULL,\n"
      "  sha256 TEXT NOT NULL,\n"
      "  batch_id INTEGER NOT NULL REFERENCES batches (id),\n"
      "  imported_at INTEGER NOT NULL,\n"
      "  PRIMARY KEY (path, sha256)\n"
      ")",
  };
  for (std::string& s : VersionTwoStatements()) statements.push_back(std::move(s));
  return statements;
}

namespace {

// What version 2 adds to version 1's tables, in both the creation and the
// upgrade: the lookups of a record's identity, the files met and the view.
std::vector<std::string> VersionTwoStatements() {
  return {
      // A record's identity: its alpha, or (a failure) its expression and time.
      "CREATE INDEX entries_alpha ON entries (alpha_id) WHERE alpha_id IS NOT NULL",
      "CREATE INDEX entries_failure ON entries (timestamp, expression) WHERE status = 'failed'",
      // Every results file read, by its canonical path: while its size and
      // modification time are unchanged it is not read again.
      "CREATE TABLE files (\n"
      "  path TEXT PRIMARY KEY,\n"
      "  size INTEGER NOT NULL,\n"
      "  modified_ns INTEGER NOT NULL,\n"
      "  sha256 TEXT NOT NULL,\n"
      "  batch_id INTEGER\n"
      ")",
      // Every simulation once: no reused outcome, and of the rows of one
      // alpha only the first with its figures.
      "CREATE VIEW simulations AS SELECT * FROM entries AS e WHERE e.status IS NOT NULL AND "
      "e.reused_batch IS NULL AND NOT EXISTS (SELECT 1 FROM entries AS o WHERE "
      "o.alpha_id = e.alpha_id AND o.alpha_id <> '' AND o.status IS NOT NULL AND "
      "o.reused_batch IS NULL AND (o.figures > e.figures OR (o.figures = e.figures AND "
      "(o.batch_id < e.batch_id OR (o.batch_id = e.batch_id AND o.position < e.position)))))",
  };
}

}  // namespace

std::vector<std::string> HistoryUpgradeStatements(int from) {
  if (from != 1) return {};
  std::vector<std::string> steps = {
      "ALTER TABLE entries ADD COLUMN reused_batch INTEGER",
      "ALTER TABLE entries ADD COLUMN reused_position INTEGER",
  };
  for (std::string& s : VersionTwoStatements()) steps.push_back(std::move(s));
  // Version 1 wrote a reused outcome as a copy: each row of an alpha but
  // the first with its figures refers to that one, and a failure imported
  // from a file to the row of the same expression, message and time.
  steps.push_back(
      "UPDATE entries SET (reused_batch, reused_position) = (SELECT o.batch_id, o.position FROM "
      "entries AS o WHERE o.alpha_id = entries.alpha_id AND o.status IS NOT NULL ORDER BY "
      "o.figures DESC, o.batch_id, o.position LIMIT 1) WHERE status IS NOT NULL AND alpha_id "
      "<> '' AND EXISTS (SELECT 1 FROM entries AS o WHERE o.alpha_id = entries.alpha_id AND "
      "o.status IS NOT NULL AND (o.figures > entries.figures OR (o.figures = entries.figures "
      "AND (o.batch_id < entries.batch_id OR (o.batch_id = entries.batch_id AND o.position < "
      "entries.position)))))");
  const std::string same = SameFailureCondition("o", "entries.timestamp", "entries.expression",
                                                 "entries.message", "entries.settings");
  steps.push_back(
      "UPDATE entries SET (reused_batch, reused_position) = (SELECT o.batch_id, o.position FROM "
      "entries AS o WHERE " + same + " AND o.batch_id < entries.batch_id ORDER BY o.batch_id, "
      "o.position LIMIT 1) WHERE status = 'failed' AND reused_batch IS NULL AND (alpha_id IS "
      "NULL OR alpha_id = '') AND batch_id IN (SELECT id FROM batches WHERE kind = 'import') AND "
      "EXISTS (SELECT 1 FROM entries AS o WHERE " + same + " AND o.batch_id < entries.batch_id)");
  return steps;
}
