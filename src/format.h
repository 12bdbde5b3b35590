// Time and number texts: the monotonic clock, durations, the local time
// stamp, fixed-point numbers, and the shortest digits of a double that the
// JSON writer and the default text form build their numbers from.
#ifndef TAVRIN_FORMAT_H_
#define TAVRIN_FORMAT_H_

#include <ctime>
#include <string>

// Seconds on a monotonic clock, with sub-second precision; only differences
// mean anything.
double MonotonicSeconds();

// Below 60 seconds "%.2f秒"; otherwise "%d分%.2f秒" with the whole minutes
// and the remaining seconds (no hour unit, no carry: 119.996 gives
// 1分60.00秒).
std::string formatTime(double seconds);

// The local date and time of `t` (Unix seconds) in the process's time
// zone: "YYYY-MM-DD hh:mm:ss". The clock itself is the Env's.
std::string LocalTimestamp(std::time_t t);

// Fixed-point notation with `decimals` decimals (%.2f, %.4f): rounded to the
// nearest on the exact double, an exact tie to the even digit; infinities
// and NaN as +Inf, -Inf and NaN.
std::string FormatFixed(double d, int decimals);

// The shortest decimal digits that read back to a double: `digits` with no
// point and a nonzero first digit, `exponent` the power of ten of the first
// digit (|d| = D1.D2D3... x 10^exponent).
struct ShortestDecimal {
  std::string digits;
  int exponent = 0;
};
// Those of |d|; `d` must be finite and nonzero.
ShortestDecimal ShortestDigits(double d);
// Fixed notation, unsigned: "0.00125", "1250", "12.5".
std::string FixedNotation(const ShortestDecimal& n);
// Exponent form, unsigned, with at least `minExponentDigits` digits after
// the exponent's sign: "1.25e-03" (2), "1.25e-3" (1), "1e+21".
std::string ExponentNotation(const ShortestDecimal& n, int minExponentDigits);

#endif  // TAVRIN_FORMAT_H_
