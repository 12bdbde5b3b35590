#include "format_time.h"

#include <cmath>
#include <cstdint>

#include "json.h"

std::string formatTime(double seconds) {
  // Durations too large for whole minutes in 64 bits (and NaN) keep the
  // seconds form.
  if (seconds < 60 || !(seconds / 60 < 9.2e18)) return json::FormatFixed(seconds, 2) + "秒";
  int64_t minutes = static_cast<int64_t>(seconds / 60);
  double remainingSeconds = seconds - static_cast<double>(minutes) * 60;
  return std::to_string(minutes) + "分" + json::FormatFixed(remainingSeconds, 2) + "秒";
}
