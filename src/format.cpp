#include "format.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string formatTime(double seconds) {
  // Durations too large for whole minutes in 64 bits (and NaN) keep the
  // seconds form.
  if (seconds < 60 || !(seconds / 60 < 9.2e18)) return FormatFixed(seconds, 2) + "秒";
  int64_t minutes = static_cast<int64_t>(seconds / 60);
  double remainingSeconds = seconds - static_cast<double>(minutes) * 60;
  return std::to_string(minutes) + "分" + FormatFixed(remainingSeconds, 2) + "秒";
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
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
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, d);
  big.resize(static_cast<size_t>(n));
  return big;
}
