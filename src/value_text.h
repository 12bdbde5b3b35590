// The default text form of a value (%v), as the console and failure texts
// show it; not JSON. A text without quotes, null as <nil>, a number in its
// shortest digits (exponent form below 1e-4 and from 1e+06 on, with at
// least two exponent digits), a list as [a b], an object as map[k:v ...]
// with one member per name (the last) in byte order of name. Pure; safe
// from any thread.
#ifndef TAVRIN_VALUE_TEXT_H_
#define TAVRIN_VALUE_TEXT_H_

#include <string>

#include "json_value.h"

// The default text form of `v`.
std::string ValueText(const json::Value& v);
// The default text form of one number (infinities and NaN as +Inf, -Inf
// and NaN).
std::string NumberText(double d);

#endif  // TAVRIN_VALUE_TEXT_H_
