// A success record whose figures and times exercise the history's columns
// (a fraction that needs all its digits, an integer figure, a date, a time
// cost with many digits), for the history's tests and its benchmark.
#ifndef TAVRIN_TESTING_SAMPLE_RECORD_H_
#define TAVRIN_TESTING_SAMPLE_RECORD_H_

#include <string>

#include "models.h"

inline SimulationResult SampleSuccess(const std::string& expr) {
  SimulationResult r;
  r.State = "success";
  r.Expression = expr;
  r.AlphaID = "A-" + expr;
  PerformanceMetrics m;
  m.SharpeRatio = 1.0 / 3;
  m.InstrumentCount = 3000;
  m.StartDate = "2020-01-01";
  r.Metrics = m;
  r.TimeCost = 12.345678901234567;
  r.FormattedTime = "12.35秒";
  r.Timestamp = "2026-12-21 01:02:03";
  return r;
}

#endif  // TAVRIN_TESTING_SAMPLE_RECORD_H_
