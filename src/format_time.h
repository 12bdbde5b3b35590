// Durations as the console and the results file show them.
#ifndef TAVRIN_FORMAT_TIME_H_
#define TAVRIN_FORMAT_TIME_H_

#include <string>

// Below 60 seconds "%.2f秒"; otherwise "%d分%.2f秒" with the whole minutes
// and the remaining seconds (no hour unit, no carry: 119.996 gives
// 1分60.00秒).
std::string formatTime(double seconds);

#endif  // TAVRIN_FORMAT_TIME_H_
