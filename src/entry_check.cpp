/*
 * Builds the request that an alpha-list entry makes and reports what in the entry that request
 * would not carry. Both sides rest on MergeSettings: SubmissionOf sends its result, and
 * CheckSettings judges each setting by a table obtained by probing it. CheckEntry looks at the
 * entry's own members first and then hands its settings to CheckSettings, both adding to one list
 * of lines. Unknown names get a spelling hint from NearestName, which ranks the known names by
 * EditDistance.
 */
#include "entry_check.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "json_writer.h"
#include "messages.h"
#include "protocol.h"
#include "utf8.h"

namespace {

// The names an entry may use without a warning; they are also the candidates for the spelling
// hint.
const char* const kMembers[] = {"regular", "settings", "type"};

// How the merge treats a setting: kFixed means that neither a text nor a number changed what is
// sent.
enum class Accepts { kFixed, kText, kNumber };

struct Setting {
  std::string name;
  json::Value fallback;  // the default, sent when the entry does not change it
  Accepts accepts;
};

// The settings of a submission and the kind of value that overrides each,
// learnt from MergeSettings itself: a setting takes texts when a text
// changes what is sent, numbers when a number does, and is fixed when
// neither does. So this table never departs from the merge.
const std::vector<Setting>& Settings() {
  // Built on the first call; the language lets one thread do so while others wait, and the table
  // is constant afterwards.
  static const std::vector<Setting> table = [] {
    std::vector<Setting> out;
    const json::Value defaults = ToJson(SimulationSettings{});
    // Merges an object holding just this one setting and compares the whole result with the
    // defaults, so a value that the merge ignores gives false.
    auto changes = [&](const std::string& name, json::Value probe) {
      json::Value one(json::Object{});
      one.Append(name, std::move(probe));
      return ToJson(MergeSettings(&one)) != defaults;
    };
    for (const json::Member& m : *defaults.AsObject()) {
      // The probes must differ from the defaults: a setting whose default were -7 would pass for
      // fixed. Text is tried first, so a setting that took both kinds would count as kText.
      Accepts a = changes(m.first, "\x01probe") ? Accepts::kText
                  : changes(m.first, json::Value(-7.0)) ? Accepts::kNumber
                                                        : Accepts::kFixed;
      out.push_back({m.first, m.second, a});
    }
    return out;
  }();
  return table;
}

// Written as a JSON string, so that quotes and line feeds in a name are escaped and the warning
// stays on one line.
std::string Quoted(const std::string& name) { return json::WriteCompact(json::Value(name)); }

// A value for a warning: its kind, and for a scalar the value itself (a
// long text cut at a character boundary).
std::string Shown(Language lang, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return Say(lang, Msg::kKindBoolean, {json::WriteCompact(v)});
    case json::Kind::kNumber:
    case json::Kind::kInteger:
      return Say(lang, Msg::kKindNumber, {json::WriteCompact(v)});
    case json::Kind::kString: {
      // A limit in bytes, not characters, and applied before escaping.
      constexpr size_t kMax = 40;
      const std::string& s = *v.AsString();
      if (s.size() <= kMax) return Say(lang, Msg::kKindText, {json::WriteCompact(v)});
      size_t end = 0;
      // Advances by whole characters while they fit. After 39 ASCII bytes, a three-byte character
      // would reach 42, so the cut falls at 39. A byte that does not decode counts as one, or the
      // loop would never move past it.
      while (end < s.size()) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, end, &cp);
        if (n == 0) n = 1;
        if (end + n > kMax) break;
        end += n;
      }
      std::string quoted = json::WriteCompact(json::Value(s.substr(0, end)));
      // Takes off the closing quote, then puts it back after the ellipsis: "abc" becomes "abc…".
      return Say(lang, Msg::kKindText, {quoted.substr(0, quoted.size() - 1) + "…\""});
    }
    case json::Kind::kArray:
      return Say(lang, Msg::kKindList);
    case json::Kind::kObject:
      return Say(lang, Msg::kKindObject);
  }
  return "";
}

// Knows only text and number; CheckSettings has already dealt with kFixed before it calls this or
// OfKind.
std::string KindWanted(Language lang, Accepts a) {
  return Say(lang, a == Accepts::kText ? Msg::kWantText : Msg::kWantNumber);
}

bool OfKind(const json::Value& v, Accepts a) {
  return a == Accepts::kText ? v.AsString() != nullptr : v.IsNumber();
}

// Names given more than once, each once, in the order of first use.
std::vector<std::pair<std::string, size_t>> Repeated(const json::Object& o) {
  // Counts first, then walks the object again for the order, since the map is sorted by name.
  // Members b, a, b, a, a give (b, 2), (a, 3).
  std::map<std::string, size_t> counts;
  for (const json::Member& m : o) ++counts[m.first];
  std::vector<std::pair<std::string, size_t>> out;
  for (const json::Member& m : o) {
    auto it = counts.find(m.first);
    if (it != counts.end() && it->second > 1) {
      out.emplace_back(m.first, it->second);
      // Erasing the name keeps its later occurrences from being reported again.
      counts.erase(it);
    }
  }
  return out;
}

// `name` once per distinct name, in the order of first use.
template <typename F>
void ForEachName(const json::Object& o, F f) {
  std::vector<std::string> seen;
  for (const json::Member& m : o) {
    if (std::find(seen.begin(), seen.end(), m.first) != seen.end()) continue;
    seen.push_back(m.first);
    f(m.first);
  }
}

std::string Unknown(Language lang, Msg what, const std::string& name,
                    const std::vector<std::string>& known) {
  std::string line = Say(lang, what, {Quoted(name)});
  std::string near = NearestName(name, known);
  if (!near.empty()) line += Say(lang, Msg::kIgnoredDidYouMean, {Quoted(near)});
  return line;
}

// Reports repeated names, then gives each distinct name at most one further warning: the first
// test that applies returns from the callback.
void CheckSettings(Language lang, const json::Object& settings, std::vector<std::string>* out) {
  std::vector<std::string> known;
  for (const Setting& s : Settings()) known.push_back(s.name);
  for (const auto& [name, count] : Repeated(settings)) {
    out->push_back(Say(lang, Msg::kSettingRepeated, {Quoted(name), std::to_string(count)}));
  }
  // A Value made from the members, because both Find and MergeSettings work on one.
  const json::Value whole(settings);
  ForEachName(settings, [&](const std::string& name) {
    const Setting* s = nullptr;
    for (const Setting& candidate : Settings()) {
      if (candidate.name == name) s = &candidate;
    }
    if (s == nullptr) {
      out->push_back(Unknown(lang, Msg::kUnknownSetting, name, known));
      return;
    }
    // Find cannot come back empty here: the name was taken from these same members.
    const json::Value& v = *whole.Find(name);
    if (v.IsNull()) return;
    const std::string fallback = json::WriteCompact(s->fallback);
    if (s->accepts == Accepts::kFixed) {
      if (v != s->fallback) {
        out->push_back(Say(lang, Msg::kSettingFixed, {Quoted(name), Shown(lang, v), fallback}));
      }
      return;
    }
    if (!OfKind(v, s->accepts)) {
      out->push_back(Say(lang, Msg::kSettingWrongKind,
                         {Quoted(name), KindWanted(lang, s->accepts), Shown(lang, v), fallback}));
      return;
    }
    if (name == "decay") {
      // Asks the merge what it would send instead of rounding here. A decay of 2.5 is sent as 2
      // and draws the warning; 4.0 is sent as 4 and does not.
      const int64_t sent = MergeSettings(&whole).Decay;
      if (static_cast<double>(sent) != v.NumberValue()) {
        out->push_back(
            Say(lang, Msg::kDecayNotWhole, {json::WriteCompact(v), std::to_string(sent)}));
      }
    }
  });
}

}  // namespace

SimulationRequest SubmissionOf(const json::Value& entry) {
  // The entry's type is never read, so the request keeps its default one; CheckEntry warns when
  // the two differ.
  SimulationRequest r;
  const json::Value* settings = entry.Find("settings");
  r.Settings = MergeSettings(settings != nullptr && settings->IsObject() ? settings : nullptr);
  const json::Value* regular = entry.Find("regular");
  if (regular != nullptr && regular->AsString() != nullptr) r.Regular = *regular->AsString();
  return r;
}

std::string SubmissionBody(const json::Value& entry) {
  return json::WriteCompact(ToJson(SubmissionOf(entry)));
}

std::vector<std::string> CheckEntry(const json::Value& entry, Language lang) {
  std::vector<std::string> out;
  const json::Object* members = entry.AsObject();
  static const json::Object kNone;
  // An entry that is not an object is treated as having no members, so the checks on names pass
  // over it.
  if (members == nullptr) members = &kNone;
  const std::vector<std::string> known(std::begin(kMembers), std::end(kMembers));
  for (const auto& [name, count] : Repeated(*members)) {
    out.push_back(Say(lang, Msg::kMemberRepeated, {Quoted(name), std::to_string(count)}));
  }
  ForEachName(*members, [&](const std::string& name) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      out.push_back(Unknown(lang, Msg::kUnknownMember, name, known));
    }
  });
  const json::Value* regular = entry.Find("regular");
  if (regular == nullptr || regular->IsNull()) {
    out.push_back(Say(lang, Msg::kNoExpression));
  } else if (regular->AsString() == nullptr) {
    out.push_back(Say(lang, Msg::kExpressionNotText, {Shown(lang, *regular)}));
  } else if (regular->AsString()->find_first_not_of(" \t\r\n") == std::string::npos) {
    // An empty text ends here too, as find_first_not_of finds nothing in it either.
    out.push_back(Say(lang, Msg::kExpressionBlank));
  }
  if (const json::Value* s = entry.Find("settings"); s != nullptr && !s->IsNull()) {
    if (s->AsObject() == nullptr) {
      out.push_back(Say(lang, Msg::kSettingsNotObject, {Shown(lang, *s)}));
    } else {
      CheckSettings(lang, *s->AsObject(), &out);
    }
  }
  if (const json::Value* t = entry.Find("type"); t != nullptr && !t->IsNull()) {
    // Taken from a default request, so the check follows the type that SubmissionOf sends.
    const std::string sent = SimulationRequest{}.Type;
    if (*t != json::Value(sent)) {
      out.push_back(Say(lang, Msg::kTypeIgnored, {Shown(lang, *t), Quoted(sent)}));
    }
  }
  return out;
}

// Fills the table of distances between prefixes row by row, where row i, column j compares the
// first i bytes of `a` with the first j of `b`. It works on bytes, so replacing an ASCII letter by
// a two-byte character costs 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Three rows of the table: two back (for transpositions), one back, this.
  std::vector<size_t> back2(b.size() + 1), back1(b.size() + 1), row(b.size() + 1);
  // Row 0: reaching j bytes from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) back1[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      row[j] = std::min({back1[j] + 1, row[j - 1] + 1, back1[j - 1] + (same ? 0 : 1)});
      // Two neighbours swapped cost one edit on top of the distance before both. For "ab" and "ba"
      // at i = 2, j = 2, back2[0] + 1 = 1 replaces the 2 of two substitutions.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        row[j] = std::min(row[j], back2[j - 2] + 1);
      }
    }
    // Rotates the buffers without copying: back2 gets the previous row, back1 the one just filled,
    // and `row` an old one to overwrite.
    std::swap(back2, back1);
    std::swap(back1, row);
  }
  // The last row filled is in back1 after the swaps. For an empty `a` the loop never ran, and row
  // 0 gives the length of `b`.
  return back1[b.size()];
}

std::string NearestName(std::string_view name, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& c : candidates) {
    const size_t d = EditDistance(name, c);
    // The limit grows with the candidate: 5 letters allow max(2, 1) = 2 edits, 12 letters allow 4.
    // The strict comparison keeps the first of equal candidates.
    if (d < bestDistance && d <= std::max<size_t>(2, c.size() / 3)) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}
