/*
 * Turns --set and --sweep options into a plan, and the plan into the settings of each submission.
 * AddSet and AddSweep check and parse an option into the plan; ExpandEntry then makes one copy of
 * an entry per combination and stores what PlannedSettings works out under "submitted", where
 * SubmittedSettings finds it again. The plan itself goes to JSON and back through ToJson and
 * DecodeSettingsPlan. All of this rests on the kFields table, which ties a name to a member of
 * SimulationSettings and to the kind its values must have. Names in a plan must come from that
 * table, as PlannedSettings relies on finding them.
 */
#include "sweep.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "entry_check.h"
#include "json_writer.h"
#include "messages.h"
#include "protocol.h"

namespace {

// Where each setting lives in the record; exactly one pointer is set.
struct Field {
  const char* name;
  std::string SimulationSettings::*text = nullptr;
  int64_t SimulationSettings::*whole = nullptr;
  double SimulationSettings::*number = nullptr;
  bool SimulationSettings::*flag = nullptr;

  SettingKind Kind() const {
    return text != nullptr    ? SettingKind::kText
           : whole != nullptr ? SettingKind::kWholeNumber
           : number != nullptr ? SettingKind::kNumber
                               : SettingKind::kBoolean;
  }
};

// In the order of ToJson(SimulationSettings) (a test holds them together).
const Field kFields[] = {
    {"instrumentType", &SimulationSettings::InstrumentType},
    {"region", &SimulationSettings::Region},
    {"universe", &SimulationSettings::Universe},
    {"delay", nullptr, &SimulationSettings::Delay},
    {"decay", nullptr, &SimulationSettings::Decay},
    {"truncation", nullptr, nullptr, &SimulationSettings::Truncation},
    {"neutralization", &SimulationSettings::Neutralization},
    {"pasteurization", &SimulationSettings::Pasteurization},
    {"unitHandling", &SimulationSettings::UnitHandling},
    {"nanHandling", &SimulationSettings::NanHandling},
    {"language", &SimulationSettings::Language},
    {"visualization", nullptr, nullptr, nullptr, &SimulationSettings::Visualization},
};

// Exact, case-sensitive match. The pointer is into the static table, so it stays valid for callers
// to keep; null for an unknown name.
const Field* FieldNamed(std::string_view name) {
  for (const Field& f : kFields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

constexpr double kMostWhole = 9007199254740992.0;  // 2^53: exact in a double

// Whether `v` is of `f`'s kind (a whole number: a number without a
// fraction, within 2^53).
bool OfKind(const Field& f, const json::Value& v) {
  switch (f.Kind()) {
    case SettingKind::kText:
      return v.AsString() != nullptr;
    case SettingKind::kWholeNumber:
      // NaN fails the comparison with itself and infinity fails the bound, so what passes can be
      // cast to int64_t.
      return v.IsNumber() && std::trunc(v.NumberValue()) == v.NumberValue() &&
             std::fabs(v.NumberValue()) <= kMostWhole;
    case SettingKind::kNumber:
      return v.IsNumber() && std::isfinite(v.NumberValue());
    case SettingKind::kBoolean:
      return v.AsBool() != nullptr;
  }
  return false;
}

// Sets `f` of `s` to `v` (of its kind).
void Assign(const Field& f, const json::Value& v, SimulationSettings* s) {
  // The value must have passed OfKind or come from ParseValue for this field: the pointers from
  // AsString and AsBool are dereferenced unchecked.
  if (f.text != nullptr) {
    s->*f.text = *v.AsString();
  } else if (f.whole != nullptr) {
    s->*f.whole = static_cast<int64_t>(v.NumberValue());
  } else if (f.number != nullptr) {
    s->*f.number = v.NumberValue();
  } else {
    s->*f.flag = *v.AsBool();
  }
}

std::string KindText(SettingKind k, Language lang) {
  switch (k) {
    case SettingKind::kText:
      return Say(lang, Msg::kWantText);
    case SettingKind::kWholeNumber:
      return Say(lang, Msg::kPlanKindWhole);
    case SettingKind::kNumber:
      return Say(lang, Msg::kWantNumber);
    case SettingKind::kBoolean:
      return Say(lang, Msg::kPlanKindBoolean);
  }
  return "";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value `text` read as `f`'s kind, or null when it is not one.
json::Value ParseValue(const Field& f, std::string_view text) {
  switch (f.Kind()) {
    case SettingKind::kText:
      return json::Value(std::string(text));
    case SettingKind::kBoolean:
      if (text == "true") return json::Value(true);
      if (text == "false") return json::Value(false);
      return json::Value();
    case SettingKind::kWholeNumber: {
      size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
      // 2^53 has 16 digits, so longer text is refused before it is read, leading zeros counted
      // too. A lone "-" is refused here as well; a leading "+" fails the digit test below.
      if (i == text.size() || text.size() - i > 16) return json::Value();
      for (size_t k = i; k < text.size(); ++k) {
        if (!IsDigit(text[k])) return json::Value();
      }
      const double d = std::strtod(std::string(text).c_str(), nullptr);
      if (std::fabs(d) > kMostWhole) return json::Value();
      return json::Value(static_cast<int64_t>(d));
    }
    case SettingKind::kNumber: {
      // The grammar is checked by hand because strtod alone would also take leading blanks,
      // hexadecimal, "inf" and "nan", and would stop quietly at trailing text. ".5", "5." and
      // "+1e3" pass; ".", "1e" and "5x" do not.
      size_t i = 0, digits = 0;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
      if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
      }
      if (digits == 0) return json::Value();
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < text.size() && IsDigit(text[i])) ++i, ++exponent;
        if (exponent == 0) return json::Value();
      }
      if (i != text.size()) return json::Value();
      const double d = std::strtod(std::string(text).c_str(), nullptr);
      if (!std::isfinite(d)) return json::Value();
      // A number written with a digit other than 0 that reads as 0 is too
      // small to hold, as 1e999 is too large: refused alike, not sent as 0.
      if (d == 0 && text.find_first_of("123456789") < text.find_first_of("eE")) {
        // In "1e-999" the 1 stands before the e, so the text is refused. In "0e5" the 5 belongs to
        // the exponent, and in "0.00" both searches find nothing, so these stay a true 0.
        return json::Value();
      }
      // -0 is 0: sent, compared and kept as one value.
      return json::Value(d == 0 ? 0.0 : d);
    }
  }
  return json::Value();
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const Field& f : kFields) names.push_back(f.name);
  return names;
}

// The setting named before the first '=' of `arg` and the text after it.
Result<std::pair<const Field*, std::string_view>> Split(const char* option, std::string_view arg,
                                                        Language lang) {
  // Only the first '=' divides, so a value may hold others: "a=b=c" gives "a" and "b=c". The value
  // returned is a view into `arg`, which must outlive its use.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    return Failure{Say(lang, Msg::kPlanNotNameValue, {option, arg})};
  }
  const std::string name(arg.substr(0, eq));
  const Field* f = FieldNamed(name);
  if (f == nullptr) {
    std::string line = Say(lang, Msg::kPlanUnknownSetting, {option, name});
    // A close name is suggested alone; the full list of settings is shown only when nothing is
    // near.
    const std::string near = NearestName(name, Names());
    if (!near.empty()) {
      line += Say(lang, Msg::kIgnoredDidYouMean, {near});
    } else {
      std::string all;
      for (const Field& k : kFields) all += (all.empty() ? "" : ", ") + std::string(k.name);
      line += Say(lang, Msg::kPlanKnownSettings, {all});
    }
    return Failure{line};
  }
  return std::pair<const Field*, std::string_view>(f, arg.substr(eq + 1));
}

// Null stands for "not of this kind". Empty text is refused for every kind, including text, for
// which ParseValue alone would give an empty string.
Result<json::Value> Value(const char* option, const Field& f, std::string_view text,
                          Language lang) {
  json::Value v = text.empty() ? json::Value() : ParseValue(f, text);
  if (v.IsNull()) {
    return Failure{Say(lang, Msg::kPlanWrongKind, {option, f.name, KindText(f.Kind(), lang), text})};
  }
  return v;
}

}  // namespace

const std::vector<SettingInfo>& SubmissionSettings() {
  static const std::vector<SettingInfo> table = [] {
    std::vector<SettingInfo> out;
    for (const Field& f : kFields) out.push_back({f.name, f.Kind()});
    return out;
  }();
  return table;
}

// The product of the sweeps' sizes: sweeps of 3 and 2 values give 6, no sweep gives 1. A product
// too large for size_t is capped at the largest value instead of wrapping.
size_t SettingsPlan::Combinations() const {
  size_t n = 1;
  for (const SettingValues& s : sweep) {
    // Dividing the limit tests for overflow without causing one; the test for empty keeps the
    // divisor from being 0.
    if (!s.values.empty() && n > std::numeric_limits<size_t>::max() / s.values.size()) {
      return std::numeric_limits<size_t>::max();
    }
    n *= s.values.size();
  }
  return n;
}

// Capped like Combinations, so a huge plan reads as huge rather than wrapping to a small count. No
// entries gives 0 even when the combinations are capped.
size_t SubmissionCount(size_t entries, const SettingsPlan& plan) {
  const size_t k = plan.Combinations();
  if (k != 0 && entries > std::numeric_limits<size_t>::max() / k) {
    return std::numeric_limits<size_t>::max();
  }
  return entries * k;
}

Status AddSet(std::string_view arg, SettingsPlan* plan, Language lang) {
  Result<std::pair<const Field*, std::string_view>> split = Split("--set", arg, lang);
  if (!split.ok()) return split.status();
  const Field& f = *split.value().first;
  Result<json::Value> v = Value("--set", f, split.value().second, lang);
  if (!v.ok()) return v.status();
  for (SettingValues& s : plan->set) {
    if (s.name == f.name) {
      // A repeated --set replaces the earlier value and keeps its place in the plan, so the last
      // one given wins.
      s.values = {std::move(v.value())};
      return Status::Ok();
    }
  }
  plan->set.push_back({f.name, {std::move(v.value())}});
  return Status::Ok();
}

// Values are gathered in `swept` and reach the plan only after the whole list has passed, so a
// failure leaves the plan as it was. Only earlier sweeps are checked for the name: a setting may
// be in --set too, and then the sweep's value is the one submitted.
Status AddSweep(std::string_view arg, SettingsPlan* plan, Language lang) {
  Result<std::pair<const Field*, std::string_view>> split = Split("--sweep", arg, lang);
  if (!split.ok()) return split.status();
  const Field& f = *split.value().first;
  for (const SettingValues& s : plan->sweep) {
    if (s.name == f.name) {
      return Failure{Say(lang, Msg::kPlanSweptTwice, {"--sweep", f.name})};
    }
  }
  SettingValues swept{f.name, {}};
  std::string_view rest = split.value().second;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left. An empty part, as in "1,,2" or after a
    // trailing comma, is refused by Value.
    Result<json::Value> v = Value("--sweep", f, rest.substr(0, comma), lang);
    if (!v.ok()) return v.status();
    for (const json::Value& seen : swept.values) {
      // Parsed values are compared, not their text, so 0.5 and 0.50 count as the same value given
      // twice.
      if (seen == v.value()) {
        return Failure{
            Say(lang, Msg::kPlanValueTwice, {"--sweep", f.name, rest.substr(0, comma)})};
      }
    }
    swept.values.push_back(std::move(v.value()));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  plan->sweep.push_back(std::move(swept));
  return Status::Ok();
}

// The --set values form the base that MergeSettings combines with the entry's own settings; the
// sweeps are assigned after the merge and so override both. `k` picks the combination and runs
// from 0 to Combinations() - 1.
SimulationSettings PlannedSettings(const json::Value* own, const SettingsPlan& plan, size_t k) {
  SimulationSettings base;
  for (const SettingValues& s : plan.set) Assign(*FieldNamed(s.name), s.values.front(), &base);
  SimulationSettings out = MergeSettings(own != nullptr && own->IsObject() ? own : nullptr, base);
  // The last sweep varies fastest.
  for (size_t j = plan.sweep.size(); j-- > 0;) {
    // `k` is read as a number with one digit per sweep, the last sweep's digit lowest. With sweeps
    // of 2 and 3 values, k = 4 takes index 4 % 3 = 1 of the second, then k becomes 1 and takes
    // index 1 of the first.
    const SettingValues& s = plan.sweep[j];
    Assign(*FieldNamed(s.name), s.values[k % s.values.size()], &out);
    k /= s.values.size();
  }
  return out;
}

void ExpandEntry(json::Value entry, const SettingsPlan& plan,
                 const std::function<void(json::Value&&)>& each) {
  if (plan.empty()) {
    // No "submitted" is added here, so SubmittedSettings later works from the entry's "settings",
    // and RecordSettings gives nothing.
    each(std::move(entry));
    return;
  }
  const size_t n = plan.Combinations();
  for (size_t k = 0; k < n; ++k) {
    // Each combination needs its own copy: it is moved away to the callback, while `entry` is
    // still read for the next one.
    json::Value one = entry;
    one.Append("submitted", ToJson(PlannedSettings(entry.Find("settings"), plan, k)));
    each(std::move(one));
  }
}

// A "submitted" object is read alone, without the entry's "settings". A field in it that is absent
// or of the wrong kind keeps the default of SimulationSettings.
SimulationSettings SubmittedSettings(const json::Value& entry) {
  const json::Value* submitted = entry.Find("submitted");
  if (submitted == nullptr || !submitted->IsObject()) {
    const json::Value* s = entry.Find("settings");
    return MergeSettings(s != nullptr && s->IsObject() ? s : nullptr);
  }
  SimulationSettings out;
  for (const Field& f : kFields) {
    const json::Value* v = submitted->Find(f.name);
    if (v != nullptr && OfKind(f, *v)) Assign(f, *v, &out);
  }
  return out;
}

// An empty part is left out, so an empty plan gives {}. A set value is written bare and a sweep as
// an array, the shapes DecodeSettingsPlan expects.
json::Value ToJson(const SettingsPlan& plan) {
  json::Value o(json::Object{});
  if (!plan.set.empty()) {
    json::Value set(json::Object{});
    for (const SettingValues& s : plan.set) set.Append(s.name, s.values.front());
    o.Append("set", std::move(set));
  }
  if (!plan.sweep.empty()) {
    json::Value sweep(json::Object{});
    for (const SettingValues& s : plan.sweep) {
      sweep.Append(s.name, json::Value(json::Array(s.values.begin(), s.values.end())));
    }
    o.Append("sweep", std::move(sweep));
  }
  return o;
}

std::optional<json::Value> RecordSettings(const json::Value& entry) {
  if (entry.Find("submitted") == nullptr) return std::nullopt;
  return ToJson(SubmittedSettings(entry));
}

// Stricter than SubmittedSettings: one absent field or one of the wrong kind gives nullopt, so a
// default is never passed off as a known setting.
std::optional<SimulationSettings> KnownRecordSettings(const json::Value& settings) {
  if (!settings.IsObject()) return std::nullopt;
  SimulationSettings out;
  for (const Field& f : kFields) {
    const json::Value* v = settings.Find(f.name);
    if (v == nullptr || !OfKind(f, *v)) return std::nullopt;
    Assign(f, *v, &out);
  }
  return out;
}

Result<SettingsPlan> DecodeSettingsPlan(const json::Value& v) {
  SettingsPlan plan;
  if (!v.IsObject()) return Failure{"the settings plan is not an object"};
  for (const char* part : {"set", "sweep"}) {
    const json::Value* m = v.Find(part);
    // Either part may be absent, as ToJson leaves out an empty one.
    if (m == nullptr) continue;
    if (!m->IsObject()) return Failure{std::string("\"") + part + "\" is not an object"};
    for (const json::Member& s : *m->AsObject()) {
      const Field* f = FieldNamed(s.first);
      if (f == nullptr) return Failure{"unknown setting \"" + s.first + "\""};
      SettingValues values{f->name, {}};
      // The comparison goes through std::string because comparing two char pointers would compare
      // addresses, not text.
      if (part == std::string("set")) {
        values.values.push_back(s.second);
      } else if (const json::Array* a = s.second.AsArray(); a != nullptr && !a->empty()) {
        values.values.assign(a->begin(), a->end());
      } else {
        return Failure{"the sweep of \"" + s.first + "\" is not a list of values"};
      }
      for (json::Value& x : values.values) {
        // Checked before the cast below, which needs a number without a fraction and within range.
        if (!OfKind(*f, x)) return Failure{"a value of \"" + s.first + "\" is not of its kind"};
        // Whole numbers read back as doubles: kept as the parser makes them.
        if (f->whole != nullptr) x = json::Value(static_cast<int64_t>(x.NumberValue()));
      }
      (part == std::string("set") ? plan.set : plan.sweep).push_back(std::move(values));
    }
  }
  return plan;
}

// All --set options come first, then the sweeps, whatever order they were given in, as "--set
// region=USA --sweep decay=4,8". Text is written without JSON quotes and other values as compact
// JSON.
std::string PlanOptionsText(const SettingsPlan& plan) {
  auto text = [](const json::Value& v) {
    return v.AsString() != nullptr ? *v.AsString() : json::WriteCompact(v);
  };
  std::string out;
  for (const SettingValues& s : plan.set) {
    out += (out.empty() ? "" : " ") + std::string("--set ") + s.name + "=" + text(s.values.front());
  }
  for (const SettingValues& s : plan.sweep) {
    std::string values;
    for (const json::Value& v : s.values) values += (values.empty() ? "" : ",") + text(v);
    out += (out.empty() ? "" : " ") + std::string("--sweep ") + s.name + "=" + values;
  }
  return out;
}
