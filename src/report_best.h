// The report's table of the best alphas, for the console. Pure.
#ifndef TAVRIN_REPORT_BEST_H_
#define TAVRIN_REPORT_BEST_H_

#include <cstddef>
#include <string>
#include <vector>

#include "results_reader.h"

// The best `n` alphas by Sharpe (those with a finite Sharpe, highest first,
// ties in row order) as an aligned text table: rank, Sharpe, fitness,
// turnover, annual return, alpha ID and the expression cut to 48 columns;
// one line of its own when no row has a Sharpe.
std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n);

#endif  // TAVRIN_REPORT_BEST_H_
