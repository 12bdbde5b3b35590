// The report's table of the best alphas, for the console. Pure.
#ifndef TAVRIN_REPORT_BEST_H_
#define TAVRIN_REPORT_BEST_H_

#include <cstddef>
#include <string>
#include <vector>

#include "messages.h"
#include "results_reader.h"

// The best `n` alphas by Sharpe (those with a finite Sharpe, highest first,
// ties in row order) as an aligned text table: rank, Sharpe, fitness,
// turnover, annual return, alpha ID and the expression cut to 48 columns;
// one line of its own when no row has a Sharpe. Headings in `lang`.
std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n,
                         Language lang = Language::kZh);

// The same table from rows seen one at a time, holding only the best `n`
// so far.
class BestAlphas {
 public:
  explicit BestAlphas(size_t n, Language lang = Language::kZh) : n_(n), lang_(lang) {}
  void Add(const ReportRow& row);
  std::string Table() const;

 private:
  struct Entry {
    double sharpe;
    std::vector<std::string> cells;  // Sharpe to the expression, as shown
  };
  size_t n_;
  Language lang_;
  std::vector<Entry> best_;  // highest first, ties in the order added
};

#endif  // TAVRIN_REPORT_BEST_H_
