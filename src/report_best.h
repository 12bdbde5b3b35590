// The report's table of the best alphas, for the console. Pure.
#ifndef TAVRIN_REPORT_BEST_H_
#define TAVRIN_REPORT_BEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messages.h"
#include "results_reader.h"

// The best `n` expressions by Sharpe as an aligned text table, each
// expression once: its best record (the first with its highest finite
// Sharpe), then how many variants it has (the distinct settings of all its
// records, a failure's too; "not known" counts as one) and the range of
// Sharpe over its records with a finite Sharpe. Columns: rank, Sharpe,
// fitness, turnover, annual return, variants, Sharpe range, alpha ID and
// the expression cut to 48 columns. Expressions rank by their best Sharpe,
// highest first, ties in the order their best records came; an expression
// without a finite Sharpe is not listed. One line of its own when no row
// has a Sharpe.
// Headings in `lang`.
std::string BestBySharpe(const std::vector<ReportRow>& rows, size_t n,
                         Language lang = Language::kZh);

// The same table from rows seen one at a time. It keeps the figures shown
// for the best `n` so far and, for each expression seen, a few numbers
// under a 128-bit hash of its text (not the text): memory grows with the
// distinct expressions, about 100 bytes each, not with the records.
class BestAlphas {
 public:
  explicit BestAlphas(size_t n, Language lang = Language::kZh) : n_(n), lang_(lang) {}
  void Add(const ReportRow& row);
  std::string Table() const;

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.first ^ (k.second * 31)); }
  };
  struct Group {
    bool hasSharpe = false;
    double best = 0, min = 0, max = 0;
    uint32_t settings = 0;                        // the first settings seen (an index)
    std::unique_ptr<std::vector<uint32_t>> more;  // the others, sorted
    size_t Variants() const { return 1 + (more ? more->size() : 0); }
  };
  struct Entry {
    Key key;
    double sharpe;
    std::vector<std::string> cells;  // Sharpe, fitness, turnover, return, ID, expression
  };
  size_t n_;
  Language lang_;
  std::unordered_map<Key, Group, KeyHash> groups_;
  std::map<std::string, uint32_t> settingsIndex_;  // the distinct settings' texts
  std::vector<Entry> best_;  // highest first, ties in the order their best came
};

#endif  // TAVRIN_REPORT_BEST_H_
