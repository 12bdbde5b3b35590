#include "models.h"

#include <ctime>

namespace {

// One code point of `s` at `i`, ASCII letters and the long s folded to their
// lower-case form; advances `i`.
uint32_t NextFolded(const std::string& s, size_t* i) {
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
  return 0x100 + c;  // any other byte compares as itself
}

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

void AddOptional(json::Value* o, const char* name, const std::optional<double>& f) {
  if (f) o->Append(name, json::Value(*f));
}

}  // namespace

json::Value ToJson(const AccountConfig& c) {
  json::Value o(json::Object{});
  o.Append("username", c.Username);
  o.Append("password", c.Password);
  return o;
}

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
    if (field == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(m.first, f.name)) {
          field = &f;
          break;
        }
      }
    }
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

json::Value ToJson(const PerformanceMetrics& m) {
  json::Value o(json::Object{});
  AddOptional(&o, "sharpe_ratio", m.SharpeRatio);
  AddOptional(&o, "annual_return", m.AnnualReturn);
  AddOptional(&o, "annual_volatility", m.AnnualVolatility);
  AddOptional(&o, "max_drawdown", m.MaxDrawdown);
  AddOptional(&o, "information_ratio", m.InformationRatio);
  AddOptional(&o, "tail_ratio", m.TailRatio);
  AddOptional(&o, "common_ratio", m.CommonRatio);
  AddOptional(&o, "score", m.Score);
  AddOptional(&o, "turnover", m.Turnover);
  AddOptional(&o, "specific_return", m.SpecificReturn);
  AddOptional(&o, "specific_risk", m.SpecificRisk);
  AddOptional(&o, "top_minus_bottom", m.TopMinusBottom);
  AddOptional(&o, "top_decile_return", m.TopDecileReturn);
  AddOptional(&o, "bottom_decile_return", m.BottomDecileReturn);
  AddOptional(&o, "ic", m.IC);
  AddOptional(&o, "ic_decay", m.ICDecay);
  AddOptional(&o, "total_return", m.TotalReturn);
  AddOptional(&o, "capacity", m.Capacity);
  AddOptional(&o, "fitness", m.Fitness);
  AddOptional(&o, "instrument_count", m.InstrumentCount);
  if (m.StartDate) o.Append("start_date", *m.StartDate);
  if (m.EndDate) o.Append("end_date", *m.EndDate);
  return o;
}

json::Value ToJson(const SimulationResult& r) {
  json::Value o(json::Object{});
  o.Append("status", r.Status);
  o.Append("expression", r.Expression);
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
