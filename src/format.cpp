/*
 * Turns times and numbers into text. FormatFixed rounds to a given number of decimals and also
 * serves formatTime. For the shortest digits that read back as the same double, ShortestDigits
 * splits a value into digits and a decimal exponent, and FixedNotation or ExponentNotation lays
 * them out.
 */
#include "format.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

double MonotonicSeconds() {
  // Counts from an arbitrary start, so only differences between two calls mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string formatTime(double seconds) {
  // Durations too large for whole minutes in 64 bits (and NaN) keep the
  // seconds form.
  if (seconds < 60 || !(seconds / 60 < 9.2e18)) return FormatFixed(seconds, 2) + "秒";
  // The cast drops the fraction: 125.5 seconds gives 2 minutes and leaves 5.50.
  int64_t minutes = static_cast<int64_t>(seconds / 60);
  double remainingSeconds = seconds - static_cast<double>(minutes) * 60;
  return std::to_string(minutes) + "分" + FormatFixed(remainingSeconds, 2) + "秒";
}

std::string LocalTimestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string FormatFixed(double d, int decimals) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  // Reached when many decimals are asked for; n is the length needed, plus one for the NUL.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, d);
  big.resize(static_cast<size_t>(n));
  return big;
}

ShortestDecimal ShortestDigits(double d) {
  char buf[64];
  // The sign is dropped here, so callers add it themselves. d must be finite, as the parsing below
  // needs an 'e'.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  ShortestDecimal n;
  for (char c : s.substr(0, e)) {
    if (c != '.') n.digits.push_back(c);
  }
  // 0.00125 prints as "1.25e-03", giving digits "125" and exponent -3.
  n.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  return n;
}

std::string FixedNotation(const ShortestDecimal& n) {
  const std::string& digits = n.digits;
  const int exp = n.exponent;
  std::string out;
  int nd = static_cast<int>(digits.size());
  // With digits "125", exponent -3 gives "0.00125", 4 gives "12500" and 1 gives "12.5".
  if (exp < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out = digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

std::string ExponentNotation(const ShortestDecimal& n, int minExponentDigits) {
  const std::string& digits = n.digits;
  const int exp = n.exponent;
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  // Digits "125" with exponent -7 and a minimum of 2 give "1.25e-07".
  if (static_cast<int>(e.size()) < minExponentDigits) e.insert(0, minExponentDigits - e.size(), '0');
  return out + e;
}
