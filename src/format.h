// Time and number texts: the monotonic clock, durations, the local time
// stamp and fixed-point numbers, as the console and the results file show
// them.
#ifndef TAVRIN_FORMAT_H_
#define TAVRIN_FORMAT_H_

#include <string>

// Seconds on a monotonic clock, with sub-second precision; only differences
// mean anything.
double MonotonicSeconds();

// Below 60 seconds "%.2f秒"; otherwise "%d分%.2f秒" with the whole minutes
// and the remaining seconds (no hour unit, no carry: 119.996 gives
// 1分60.00秒).
std::string formatTime(double seconds);

// The local date and time now: "YYYY-MM-DD hh:mm:ss".
std::string LocalTimestamp();

// Fixed-point notation with `decimals` decimals (%.2f, %.4f): rounded to the
// nearest on the exact double, an exact tie to the even digit; infinities
// and NaN as +Inf, -Inf and NaN.
std::string FormatFixed(double d, int decimals);

#endif  // TAVRIN_FORMAT_H_
