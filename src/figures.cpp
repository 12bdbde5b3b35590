/*
 * Holds one static table with a row for each field of PerformanceMetrics, tying the field to its
 * names, its group and its column heading. Figures() hands out the table by reference, and
 * FigureOf() walks it to get from a number's member pointer back to its row. Readers of the table
 * reach a value through the member pointer, so a new figure needs both a field and a row here.
 */
#include "figures.h"

#include <cstdlib>

const std::vector<Figure>& Figures() {
  using PM = PerformanceMetrics;
  // Built on the first call and kept for the life of the program, so references to its rows stay
  // valid. The last two columns are number and date: exactly one is non-null in each row, which
  // IsNumber() relies on.
  static const std::vector<Figure> figures = {
      {"sharpe_ratio", "returns", "sharpe", Msg::kFigSharpe, &PM::SharpeRatio, nullptr},
      {"annual_return", "returns", "annualReturn", Msg::kFigAnnualReturn, &PM::AnnualReturn, nullptr},
      {"annual_volatility", "returns", "annualVolatility", Msg::kFigAnnualVolatility,
       &PM::AnnualVolatility, nullptr},
      {"max_drawdown", "returns", "maxDrawdown", Msg::kFigMaxDrawdown, &PM::MaxDrawdown, nullptr},
      {"information_ratio", "returns", "informationRatio", Msg::kFigInformationRatio,
       &PM::InformationRatio, nullptr},
      {"tail_ratio", "returns", "tailRatio", Msg::kFigTailRatio, &PM::TailRatio, nullptr},
      {"common_ratio", "returns", "commonRatio", Msg::kFigCommonRatio, &PM::CommonRatio, nullptr},
      {"score", "riskAdjustment", "score", Msg::kFigScore, &PM::Score, nullptr},
      {"turnover", "riskAdjustment", "turnover", Msg::kFigTurnover, &PM::Turnover, nullptr},
      {"specific_return", "riskAdjustment", "specificReturn", Msg::kFigSpecificReturn,
       &PM::SpecificReturn, nullptr},
      {"specific_risk", "riskAdjustment", "specificRisk", Msg::kFigSpecificRisk, &PM::SpecificRisk,
       nullptr},
      {"top_minus_bottom", "quantiles", "topMinusBottom", Msg::kFigTopMinusBottom, &PM::TopMinusBottom,
       nullptr},
      {"top_decile_return", "quantiles", "topDecileReturn", Msg::kFigTopDecile,
       &PM::TopDecileReturn, nullptr},
      {"bottom_decile_return", "quantiles", "bottomDecileReturn", Msg::kFigBottomDecile,
       &PM::BottomDecileReturn, nullptr},
      {"ic", "quantiles", "ic", Msg::kFigIc, &PM::IC, nullptr},
      {"ic_decay", "quantiles", "icDecay", Msg::kFigIcDecay, &PM::ICDecay, nullptr},
      {"total_return", "", "totalReturn", Msg::kFigTotalReturn, &PM::TotalReturn, nullptr},
      {"capacity", "", "capacity", Msg::kFigCapacity, &PM::Capacity, nullptr},
      {"fitness", "", "fitness", Msg::kFigFitness, &PM::Fitness, nullptr},
      {"instrument_count", "", "instrumentCount", Msg::kFigInstrumentCount, &PM::InstrumentCount,
       nullptr},
      {"start_date", "", "startDate", Msg::kFigStartDate, nullptr, &PM::StartDate},
      {"end_date", "", "endDate", Msg::kFigEndDate, nullptr, &PM::EndDate},
  };
  return figures;
}

const Figure& FigureOf(std::optional<double> PerformanceMetrics::*number) {
  for (const Figure& f : Figures()) {
    // Date rows hold null in number, so a null argument would match start_date, the first of them;
    // pass the address of a real field.
    if (f.number == number) return f;
  }
  std::abort();  // every number's field is in the table
}
