/*
 * Builds the status line by making each field as a whole string in the wanted language, durations
 * through StatusClock, then joining them from the left while their width in display columns
 * allows.
 */
#include "status_line.h"

#include <cstdio>

#include "console.h"

std::string StatusClock(double seconds) {
  // The negated test also catches NaN, which must not reach the integer cast.
  if (!(seconds >= 0)) seconds = 0;
  // Rounded before it is split, so 59.6 shows as 1:00, not 0:60, and 3599.5 as 1:00:00.
  long long s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

std::string StatusLine(const StatusFields& f, int columns, Language lang) {
  std::vector<std::string> fields = {
      Say(lang, Msg::kStatusDone, {std::to_string(f.done), std::to_string(f.total)}),
      Say(lang, Msg::kStatusSucceeded, {std::to_string(f.succeeded)}),
      Say(lang, Msg::kStatusFailed, {std::to_string(f.failed)}),
      Say(lang, Msg::kStatusElapsed, {StatusClock(f.elapsed)}),
  };
  if (f.estimate) fields.push_back(Say(lang, Msg::kStatusRemaining, {StatusClock(f.remaining)}));
  for (const StatusFields::Wait& w : f.waits) {
    if (w.left <= 0) continue;
    std::string field;
    if (w.betweenEntries) {
      field = Say(lang, Msg::kStatusNext);
    } else if (f.parallel) {
      field = "[" + std::to_string(w.entry + 1) + "] ";
    }
    fields.push_back(field + Say(lang, Msg::kStatusWait, {StatusClock(w.left)}));
  }
  static const std::string kSeparator = " · ";
  const int separatorWidth = DisplayWidth(kSeparator);
  std::string line;
  int width = 0;
  for (const std::string& field : fields) {
    int more = (line.empty() ? 0 : separatorWidth) + DisplayWidth(field);
    // Stops at the first field that is too wide, even when a shorter one after it would fit.
    if (width + more > columns) break;
    if (!line.empty()) line += kSeparator;
    line += field;
    width += more;
  }
  return line;
}
