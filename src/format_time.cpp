#include "format_time.h"

#include <cstdint>

#include "json.h"

std::string formatTime(double seconds) {
  if (seconds < 60) return json::FormatFixed(seconds, 2) + "秒";
  int64_t minutes = static_cast<int64_t>(seconds / 60);
  double remainingSeconds = seconds - static_cast<double>(minutes) * 60;
  return std::to_string(minutes) + "分" + json::FormatFixed(remainingSeconds, 2) + "秒";
}
