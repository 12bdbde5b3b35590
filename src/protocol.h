// The platform's protocol rules, apart from any network or disk: the
// submission's settings, the waits it asks for, and the reading of progress
// and figures answers. Address rules are url.h's.
#ifndef TAVRIN_PROTOCOL_H_
#define TAVRIN_PROTOCOL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_value.h"
#include "messages.h"
#include "models.h"
#include "result.h"

// The default settings of every submission (or `base`), with the overrides
// of a settings object merged in ("region", "universe", "instrumentType",
// "decay", "truncation", "neutralization"; each only when of its kind).
SimulationSettings MergeSettings(const json::Value* settings,
                                 SimulationSettings base = SimulationSettings());

// The wait that a Retry-After value asks for, parsed as a decimal
// floating-point number (Inf, Infinity and NaN included, letter case
// ignored; no hexadecimal form, no blanks); 1 when it is not such a number
// or overflows a double.
double ParseRetryAfter(const std::string& value);

// The wait before a submission answered 429 goes again: its Retry-After,
// 1 s when it has none or it is not a number (NaN), and always within
// 1 to 60 s (an infinite, negative or zero wait included).
double BusyRetryWait(const std::string& retryAfter);

// A response body's first JSON value as an object: null counts as an empty
// object; another kind, or a body that is not JSON, fails.
Result<json::Value> DecodeObjectBody(std::string_view body);
// The same judgement of a value already read (or of why it was not).
Result<json::Value> ObjectOf(Result<json::Value> v);

// The 22 figures of an alpha description, each taken only from its own
// place and only when of its kind.
PerformanceMetrics ExtractMetrics(const json::Value& alphaData);

// The members that ExtractMetrics reads: for each group ("" for the top
// level) the names of its figures.
std::vector<std::pair<std::string, std::vector<std::string>>> FigureMembers();

// The judgement of a final progress answer (an object).
struct FinalAnswer {
  enum Kind {
    kError,    // "status" is the text "ERROR"; text: the message or "未知错误" (in `lang`)
    kAlpha,    // "alpha" is not null; text: its default text form
    kNoAlpha,  // anything else; text: the answer in default text form
  } kind;
  std::string text;
};
FinalAnswer JudgeFinalAnswer(const json::Value& finalResp, Language lang = Language::kZh);

#endif  // TAVRIN_PROTOCOL_H_
