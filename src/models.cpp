/*
 * Converts account, request and result structs to JSON values, and rebuilds accounts and result
 * records from JSON. Larger values are built from smaller ones: a result list calls the converter
 * for a result, which calls the one for its metrics. Both directions for metrics walk the table
 * from Figures(), so a figure has the same name when written and when read. The decoders return
 * either a filled struct or a Failure whose text names the problem. The account decoder tolerates
 * letter case and unknown members, while the record decoder matches names exactly and insists on
 * its required members.
 */
#include "models.h"

#include <ctime>

#include "format.h"
#include "json_writer.h"

namespace {

// One code point of `s` at `i`, ASCII letters and the long s folded to their
// lower-case form; advances `i`.
uint32_t NextFolded(const std::string& s, size_t* i) {
  // The caller must keep `*i` below the size. A multi-byte sequence cut off by the end of the
  // string is no problem, as compare() clamps its length and finds a mismatch.
  unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  // U+017F LATIN SMALL LETTER LONG S folds to s; U+212A KELVIN SIGN to k.
  if (s.compare(*i, 2, "\xC5\xBF") == 0) {
    *i += 2;
    return 's';
  }
  if (s.compare(*i, 3, "\xE2\x84\xAA") == 0) {
    *i += 3;
    return 'k';
  }
  ++*i;
  // The result lies in 0x180 to 0x1FF, so it can't equal a folded ASCII letter, which stays below
  // 0x80.
  return 0x100 + c;  // any other byte compares as itself
}

// Sizes can't be compared up front, because equal texts may differ in bytes:
// "pa\xC5\xBF\xC5\xBFword" has 10 and "password" 8, yet they match. Instead both indexes must
// reach their ends together, which also rejects a mere prefix.
bool EqualFold(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "boolean";
    case json::Kind::kNumber:
    case json::Kind::kInteger:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

json::Value ToJson(const AccountConfig& c) {
  json::Value o(json::Object{});
  o.Append("username", c.Username);
  o.Append("password", c.Password);
  return o;
}

// A null document gives an empty config, not a failure. Members are applied in the object's order,
// so when two match the same field, the later text wins.
Result<AccountConfig> DecodeAccountConfig(const json::Value& v) {
  AccountConfig config;
  if (v.IsNull()) return config;
  const json::Object* o = v.AsObject();
  if (o == nullptr) {
    return Failure{std::string("cannot decode ") + KindName(v) + " into AccountConfig"};
  }
  struct Field {
    const char* name;
    std::string* target;
  };
  const Field fields[] = {{"username", &config.Username}, {"password", &config.Password}};
  for (const json::Member& m : *o) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (m.first == f.name) field = &f;
    }
    // Folding is tried only when no name matches exactly.
    if (field == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(m.first, f.name)) {
          field = &f;
          break;
        }
      }
    }
    // A null leaves the field as it was, including a value set by an earlier member.
    if (field == nullptr || m.second.IsNull()) continue;
    const std::string* s = m.second.AsString();
    if (s == nullptr) {
      return Failure{std::string("cannot decode ") + KindName(m.second) +
                     " into field AccountConfig." + field->name + " of type string"};
    }
    *field->target = *s;
  }
  return config;
}

json::Value ToJson(const SimulationSettings& s) {
  json::Value o(json::Object{});
  o.Append("instrumentType", s.InstrumentType);
  o.Append("region", s.Region);
  o.Append("universe", s.Universe);
  o.Append("delay", json::Value(s.Delay));
  o.Append("decay", json::Value(s.Decay));
  o.Append("truncation", json::Value(s.Truncation));
  o.Append("neutralization", s.Neutralization);
  o.Append("pasteurization", s.Pasteurization);
  o.Append("unitHandling", s.UnitHandling);
  o.Append("nanHandling", s.NanHandling);
  o.Append("language", s.Language);
  o.Append("visualization", json::Value(s.Visualization));
  return o;
}

json::Value ToJson(const SimulationRequest& r) {
  json::Value o(json::Object{});
  o.Append("type", r.Type);
  o.Append("settings", ToJson(r.Settings));
  o.Append("regular", r.Regular);
  return o;
}

// A figure without a value is left out instead of written as null; a figure that is present and
// zero is still written.
json::Value ToJson(const PerformanceMetrics& m) {
  json::Value o(json::Object{});
  for (const Figure& f : Figures()) {
    if (f.IsNumber()) {
      if (m.*f.number) o.Append(f.name, json::Value(*(m.*f.number)));
    } else if (m.*f.date) {
      o.Append(f.name, *(m.*f.date));
    }
  }
  return o;
}

// Stops at the first member that doesn't fit, so a record is never returned half filled.
Result<SimulationResult> DecodeResultRecord(const json::Value& v) {
  if (!v.IsObject()) return Failure{std::string("a record is an object, not ") + KindName(v)};
  SimulationResult r;
  struct {
    const char* name;
    std::string* field;
    bool required;
  } texts[] = {{"status", &r.State, true},
               {"expression", &r.Expression, true},
               {"alpha_id", &r.AlphaID, true},
               {"message", &r.Message, false},
               {"formatted_time", &r.FormattedTime, true},
               {"timestamp", &r.Timestamp, true}};
  for (auto& t : texts) {
    const json::Value* m = v.Find(t.name);
    // Only absence is excused: a "message" that is present but null or a number still fails below.
    if (m == nullptr && !t.required) continue;
    if (m == nullptr || m->AsString() == nullptr) {
      return Failure{std::string("\"") + t.name + "\" is missing or not a text"};
    }
    *t.field = *m->AsString();
  }
  const json::Value* cost = v.Find("time_cost");
  if (cost == nullptr || !cost->IsNumber()) return Failure{"\"time_cost\" is missing or not a number"};
  r.TimeCost = cost->NumberValue();
  // Settings of another kind are skipped and stay unset, unlike "metrics", where anything but an
  // object, even null, is a failure.
  if (const json::Value* settings = v.Find("settings"); settings != nullptr && settings->IsObject()) {
    r.Settings = *settings;
  }
  if (const json::Value* metrics = v.Find("metrics"); metrics != nullptr) {
    if (!metrics->IsObject()) return Failure{"\"metrics\" is not an object"};
    PerformanceMetrics m;
    for (const Figure& f : Figures()) {
      const json::Value* x = metrics->Find(f.name);
      if (x == nullptr) continue;
      if (f.IsNumber()) {
        if (!x->IsNumber()) return Failure{std::string("\"") + f.name + "\" is not a number"};
        m.*f.number = x->NumberValue();
      } else {
        if (x->AsString() == nullptr) return Failure{std::string("\"") + f.name + "\" is not a text"};
        m.*f.date = *x->AsString();
      }
    }
    // Set even if no figure was found, so an empty "metrics" object is written back as an empty
    // object, not dropped.
    r.Metrics = m;
  }
  return r;
}

// Settings and Metrics stay unset for the caller to fill. Without `seconds` the cost is 0 with a
// fixed text, while a given 0 goes through formatTime.
SimulationResult NewRecord(std::string state, std::string expression, std::string alphaID,
                           std::string message, std::optional<double> seconds,
                           std::string timestamp) {
  SimulationResult r;
  r.State = std::move(state);
  r.Expression = std::move(expression);
  r.AlphaID = std::move(alphaID);
  r.Message = std::move(message);
  r.TimeCost = seconds.value_or(0);
  r.FormattedTime = seconds ? formatTime(*seconds) : "0秒";
  r.Timestamp = std::move(timestamp);
  return r;
}

// The members left out when unset or empty are those DecodeResultRecord can do without; the others
// are written even when empty or zero, since it requires them.
json::Value ToJson(const SimulationResult& r) {
  json::Value o(json::Object{});
  o.Append("status", r.State);
  o.Append("expression", r.Expression);
  if (r.Settings) o.Append("settings", *r.Settings);
  o.Append("alpha_id", r.AlphaID);
  if (!r.Message.empty()) o.Append("message", r.Message);
  if (r.Metrics) o.Append("metrics", ToJson(*r.Metrics));
  o.Append("time_cost", json::Value(r.TimeCost));
  o.Append("formatted_time", r.FormattedTime);
  o.Append("timestamp", r.Timestamp);
  return o;
}

json::Value ToJson(const std::vector<SimulationResult>& results) {
  json::Array a;
  a.reserve(results.size());
  for (const SimulationResult& r : results) a.push_back(ToJson(r));
  return json::Value(std::move(a));
}

// Two records give "[", a line for each start indented by two spaces, a comma after the first, and
// "]" on its own line with no newline after it. Converting one record at a time avoids holding a
// JSON tree of the whole list.
std::string WriteResultsIndented(const std::vector<SimulationResult>& results) {
  if (results.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    out += i > 0 ? ",\n  " : "\n  ";
    // Level 1 matches the two spaces already written before the record's first line.
    json::AppendIndented(ToJson(results[i]), 1, &out);
  }
  out += "\n]";
  return out;
}
