#include "figures.h"

#include <cstdlib>

const std::vector<Figure>& Figures() {
  using PM = PerformanceMetrics;
  static const std::vector<Figure> figures = {
      {"sharpe_ratio", "returns", "sharpe", "Sharpe", &PM::SharpeRatio, nullptr},
      {"annual_return", "returns", "annualReturn", "年化收益", &PM::AnnualReturn, nullptr},
      {"annual_volatility", "returns", "annualVolatility", "annual_volatility",
       &PM::AnnualVolatility, nullptr},
      {"max_drawdown", "returns", "maxDrawdown", "最大回撤", &PM::MaxDrawdown, nullptr},
      {"information_ratio", "returns", "informationRatio", "information_ratio",
       &PM::InformationRatio, nullptr},
      {"tail_ratio", "returns", "tailRatio", "tail_ratio", &PM::TailRatio, nullptr},
      {"common_ratio", "returns", "commonRatio", "common_ratio", &PM::CommonRatio, nullptr},
      {"score", "riskAdjustment", "score", "score", &PM::Score, nullptr},
      {"turnover", "riskAdjustment", "turnover", "换手率", &PM::Turnover, nullptr},
      {"specific_return", "riskAdjustment", "specificReturn", "specific_return",
       &PM::SpecificReturn, nullptr},
      {"specific_risk", "riskAdjustment", "specificRisk", "specific_risk", &PM::SpecificRisk,
       nullptr},
      {"top_minus_bottom", "quantiles", "topMinusBottom", "top_minus_bottom", &PM::TopMinusBottom,
       nullptr},
      {"top_decile_return", "quantiles", "topDecileReturn", "top_decile_return",
       &PM::TopDecileReturn, nullptr},
      {"bottom_decile_return", "quantiles", "bottomDecileReturn", "bottom_decile_return",
       &PM::BottomDecileReturn, nullptr},
      {"ic", "quantiles", "ic", "ic", &PM::IC, nullptr},
      {"ic_decay", "quantiles", "icDecay", "ic_decay", &PM::ICDecay, nullptr},
      {"total_return", "", "totalReturn", "total_return", &PM::TotalReturn, nullptr},
      {"capacity", "", "capacity", "capacity", &PM::Capacity, nullptr},
      {"fitness", "", "fitness", "Fitness", &PM::Fitness, nullptr},
      {"instrument_count", "", "instrumentCount", "instrument_count", &PM::InstrumentCount,
       nullptr},
      {"start_date", "", "startDate", "start_date", nullptr, &PM::StartDate},
      {"end_date", "", "endDate", "end_date", nullptr, &PM::EndDate},
  };
  return figures;
}

const Figure& FigureOf(std::optional<double> PerformanceMetrics::*number) {
  for (const Figure& f : Figures()) {
    if (f.number == number) return f;
  }
  std::abort();  // every number's field is in the table
}
