// The 22 figures of an alpha and the one table that describes them: where
// the platform gives each, what the results file calls it, and how the
// report heads its column (a message, in each language). The platform's
// answer, the records' JSON form, the CSV and the page all read this table.
#ifndef TAVRIN_FIGURES_H_
#define TAVRIN_FIGURES_H_

#include <optional>
#include <string>
#include <vector>

#include "messages.h"

// The figures of an alpha; each absent or holding a value.
struct PerformanceMetrics {
  std::optional<double> SharpeRatio;
  std::optional<double> AnnualReturn;
  std::optional<double> AnnualVolatility;
  std::optional<double> MaxDrawdown;
  std::optional<double> InformationRatio;
  std::optional<double> TailRatio;
  std::optional<double> CommonRatio;
  std::optional<double> Score;
  std::optional<double> Turnover;
  std::optional<double> SpecificReturn;
  std::optional<double> SpecificRisk;
  std::optional<double> TopMinusBottom;
  std::optional<double> TopDecileReturn;
  std::optional<double> BottomDecileReturn;
  std::optional<double> IC;
  std::optional<double> ICDecay;
  std::optional<double> TotalReturn;
  std::optional<double> Capacity;
  std::optional<double> Fitness;
  std::optional<double> InstrumentCount;
  std::optional<std::string> StartDate;
  std::optional<std::string> EndDate;
};

// One figure: a number or a date (a text), held in exactly one of the two
// fields.
struct Figure {
  const char* name;    // in the results file and the CSV: "sharpe_ratio"
  const char* group;   // the platform's group of it: "returns"; "" for the top level
  const char* member;  // its member in that group: "sharpe"
  Msg heading;         // the heading of its column in the report, in each language
  std::optional<double> PerformanceMetrics::*number;     // a number's field, else null
  std::optional<std::string> PerformanceMetrics::*date;  // a date's field, else null

  bool IsNumber() const { return number != nullptr; }
};

// Every figure once, in field order: the order of the results file and the
// CSV. The platform's groups follow one another in this order too (all of
// "returns", then "riskAdjustment", "quantiles" and the top level).
const std::vector<Figure>& Figures();

// The table's entry of a number's field.
const Figure& FigureOf(std::optional<double> PerformanceMetrics::*number);

#endif  // TAVRIN_FIGURES_H_
