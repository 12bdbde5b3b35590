/*
 * Holds the decisions made about the platform's answers, as functions of their arguments with no
 * state between calls. Waiting times are parsed strictly and then bounded, and bodies are reduced
 * to an object or a failure. Settings and figures are read leniently: a member that is missing or
 * of the wrong kind leaves the value that was there. The figures' table drives both the reading
 * and the list of members read, so the two cannot drift apart.
 */
#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "value_text.h"
#include "figures.h"

double BusyRetryWait(const std::string& retryAfter) {
  double wait = retryAfter.empty() ? 1 : ParseRetryAfter(retryAfter);
  // NaN has to be caught before the clamp, whose comparisons are false for it and would let it
  // through. Otherwise "0.5" gives 1, "120" gives 60 and "-inf" gives 1.
  if (std::isnan(wait)) return 1;
  return std::clamp(wait, 1.0, 60.0);
}

Result<json::Value> DecodeObjectBody(std::string_view body) {
  return ObjectOf(json::ParseFirstValue(body));
}

Result<json::Value> ObjectOf(Result<json::Value> v) {
  // An earlier failure is handed on unchanged, so the caller still sees why the value could not be
  // read.
  if (!v.ok()) return v;
  if (v.value().IsNull()) return json::Value(json::Object{});
  if (!v.value().IsObject()) return Failure{"the JSON value is not an object"};
  return v;
}


double ParseRetryAfter(const std::string& value) {
  // The whole text must be a decimal floating-point number (an optional
  // sign, digits with an optional point, an optional exponent) or one of
  // Inf, Infinity and NaN; no blanks, no hexadecimal form.
  const std::string& s = value;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest;
  // Only this copy, without the sign, is lowered; the original text goes to strtod. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  for (size_t k = i; k < s.size(); ++k)
    rest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[k]))));
  if (rest == "inf" || rest == "infinity") {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  // A signed NaN is refused: "-nan" goes on to the digit scan, has no digits and gives 1.
  if (rest == "nan" && i == 0) return std::numeric_limits<double>::quiet_NaN();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The form is checked by hand because strtod alone would also accept leading blanks, hexadecimal
  // and a number followed by other text. "2.5e1" passes and gives 25, as do ".5" and "5."; "." has
  // no digits and "5e" no exponent digits, so both give 1.
  size_t k = 0, digits = 0;
  while (k < rest.size() && isDigit(rest[k])) ++k, ++digits;
  if (k < rest.size() && rest[k] == '.') {
    ++k;
    while (k < rest.size() && isDigit(rest[k])) ++k, ++digits;
  }
  if (digits == 0) return 1;
  if (k < rest.size() && rest[k] == 'e') {
    ++k;
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    size_t expDigits = 0;
    while (k < rest.size() && isDigit(rest[k])) ++k, ++expDigits;
    if (expDigits == 0) return 1;
  }
  if (k != rest.size()) return 1;
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // ERANGE can also report a result too small for a double, so infinity is tested as well: "1e400"
  // gives 1, while "1e-400" keeps its result at or near zero.
  if (errno == ERANGE && std::isinf(v)) return 1;
  return v;
}


SimulationSettings MergeSettings(const json::Value* settings, SimulationSettings base) {
  SimulationSettings s = std::move(base);
  if (settings == nullptr || !settings->IsObject()) return s;
  auto text = [&](const char* name, std::string* field) {
    const json::Value* v = settings->Find(name);
    if (v != nullptr && v->AsString() != nullptr) *field = *v->AsString();
  };
  text("region", &s.Region);
  text("universe", &s.Universe);
  text("instrumentType", &s.InstrumentType);
  if (const json::Value* v = settings->Find("decay"); v != nullptr && v->IsNumber()) {
    // Fractions are cut toward zero: 7.9 becomes 7 and -7.9 becomes -7.
    double d = std::trunc(v->NumberValue());
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // 2^63 is one more than int64_t can hold, so it is already clamped here, while -2^63 fits and
    // only values below it are clamped. Casting an out-of-range double would be undefined.
    if (d >= kLimit) {
      s.Decay = std::numeric_limits<int64_t>::max();
    } else if (d < -kLimit) {
      s.Decay = std::numeric_limits<int64_t>::min();
    } else {
      s.Decay = static_cast<int64_t>(d);
    }
  }
  if (const json::Value* v = settings->Find("truncation"); v != nullptr && v->IsNumber()) {
    s.Truncation = v->NumberValue();
  }
  text("neutralization", &s.Neutralization);
  return s;
}


std::vector<std::pair<std::string, std::vector<std::string>>> FigureMembers() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Figure& f : Figures()) {
    // Only neighbours are joined, so the table must list a group's figures side by side; a group
    // that came up again later would get a second entry.
    if (out.empty() || out.back().first != f.group) out.emplace_back(f.group, std::vector<std::string>{});
    out.back().second.push_back(f.member);
  }
  return out;
}

PerformanceMetrics ExtractMetrics(const json::Value& alphaData) {
  PerformanceMetrics metrics;
  for (const Figure& f : Figures()) {
    const json::Value* from = &alphaData;
    if (*f.group != '\0') {
      from = alphaData.Find(f.group);
      // Without its group object a figure stays absent, and the loop goes on to the other groups.
      if (from == nullptr || !from->IsObject()) continue;
    }
    const json::Value* v = from->Find(f.member);
    if (v == nullptr) continue;
    if (f.IsNumber()) {
      // The table row holds a pointer to member, which picks the field of the record to fill.
      if (v->IsNumber()) metrics.*f.number = v->NumberValue();
    } else if (v->AsString() != nullptr) {
      metrics.*f.date = *v->AsString();
    }
  }
  return metrics;
}

FinalAnswer JudgeFinalAnswer(const json::Value& finalResp, Language lang) {
  const json::Value* state = finalResp.Find("status");
  // Tested before the alpha, so an answer with both counts as an error.
  if (state != nullptr && state->AsString() != nullptr && *state->AsString() == "ERROR") {
    const json::Value* message = finalResp.Find("message");
    bool isText = message != nullptr && message->AsString() != nullptr;
    return {FinalAnswer::kError, isText ? *message->AsString() : Say(lang, Msg::kUnknownError)};
  }
  const json::Value* alphaID = finalResp.Find("alpha");
  if (alphaID != nullptr && !alphaID->IsNull()) return {FinalAnswer::kAlpha, ValueText(*alphaID)};
  return {FinalAnswer::kNoAlpha, ValueText(finalResp)};
}
