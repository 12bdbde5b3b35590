// The program's records: the account, the submission and the outcome of one
// simulation (its figures in figures.h), with their JSON forms.
#ifndef TAVRIN_MODELS_H_
#define TAVRIN_MODELS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_value.h"
#include "figures.h"
#include "result.h"

// The credentials of the account file.
struct AccountConfig {
  std::string Username;
  std::string Password;
};

// The record's JSON object, members in field order.
json::Value ToJson(const AccountConfig& c);

// Decodes a value read from the account file into a fresh record. Members
// are applied in file order, matched to a field by exact name first and
// otherwise without regard to letter case, the last match winning; null
// changes nothing and unknown members are ignored. Null yields an empty
// record. Fails for a top-level value that is neither an object nor null
// and for a matched member that is not a text.
Result<AccountConfig> DecodeAccountConfig(const json::Value& v);

struct SimulationSettings {
  std::string InstrumentType = "EQUITY";
  std::string Region = "USA";
  std::string Universe = "TOP3000";
  int64_t Delay = 1;
  int64_t Decay = 12;
  double Truncation = 0.05;
  std::string Neutralization = "FAST";
  std::string Pasteurization = "ON";
  std::string UnitHandling = "VERIFY";
  std::string NanHandling = "ON";
  std::string Language = "FASTEXPR";
  bool Visualization = false;
};

struct SimulationRequest {
  std::string Type = "REGULAR";
  SimulationSettings Settings;
  std::string Regular;
};

json::Value ToJson(const SimulationSettings& s);
json::Value ToJson(const SimulationRequest& r);

// The figures under their results-file names, in field order; absent
// figures are left out, an all-absent record is {}.
json::Value ToJson(const PerformanceMetrics& m);

struct SimulationResult {
  // "success" or "failed" ("status" in the results file; one read back
  // keeps the text it has).
  std::string State;
  std::string Expression;
  std::string AlphaID;
  std::string Message;
  std::optional<PerformanceMetrics> Metrics;
  double TimeCost = 0;
  std::string FormattedTime;
  std::string Timestamp;
  // The settings as submitted (ToJson of SimulationSettings), kept only by
  // a run given --set or --sweep (the batch sets them: RecordSettings in
  // sweep.h); absent otherwise.
  std::optional<json::Value> Settings = std::nullopt;
};

// The record of an entry's outcome, made here alone: `state` ("success"
// or "failed"), the expression, the alpha made (empty: none), the message
// (empty: none), the time it took (TimeCost, and its formatTime text in
// FormattedTime; nullopt: not counted, 0 and "0秒") and the local time
// stamp. The figures are the caller's to add, the settings the batch's.
SimulationResult NewRecord(std::string state, std::string expression, std::string alphaID,
                           std::string message, std::optional<double> seconds,
                           std::string timestamp);

// "message" is left out when empty, "metrics" and "settings" when absent;
// "settings" follows "expression".
json::Value ToJson(const SimulationResult& r);

// A record read back as the results file writes it: the texts "status",
// "expression", "alpha_id", "formatted_time", "timestamp" and the number
// "time_cost" are required; "message" (a text), "metrics" (an object of
// figures of their kinds) may be missing; "settings" is kept when it is
// an object; other members are ignored.
Result<SimulationResult> DecodeResultRecord(const json::Value& v);

json::Value ToJson(const std::vector<SimulationResult>& results);
// json::WriteIndented(ToJson(results)) (the results file's bytes), written a
// record at a time: no tree of the whole list is made.
std::string WriteResultsIndented(const std::vector<SimulationResult>& results);

#endif  // TAVRIN_MODELS_H_
