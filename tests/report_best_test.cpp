// The console's table of the best alphas: each expression once, with its
// variants and the range of its Sharpe.
#include "report_best.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

// A record in short form; empty `settings` stand for settings that are not known.
struct In {
  std::string expression, settings;
  std::optional<double> sharpe;  // none: a failure, without figures
  std::string id;
};

ReportRow Row(const In& in) {
  SimulationResult r;
  r.Expression = in.expression;
  r.AlphaID = in.id;
  // A NaN Sharpe is still a value here, so it makes a success whose figure is not finite, unlike
  // nullopt, which makes a failure.
  r.State = in.sharpe ? "success" : "failed";
  if (in.sharpe) {
    r.Metrics = PerformanceMetrics{};
    r.Metrics->SharpeRatio = *in.sharpe;
    // Half the Sharpe, to give the column a predictable value. Turnover and annual return stay
    // unset and show as a dash.
    r.Metrics->Fitness = *in.sharpe / 2;
  }
  ReportRow row = RowFromResultsFile("result/simulation_results-1.json", r);
  row.settings = in.settings;
  return row;
}

// The table's lines below its heading, each as "Sharpe|variants|range|ID|expression".
std::vector<std::string> Lines(const std::string& table) {
  std::vector<std::string> out;
  // Two or more spaces part the cells, so the single spaces inside "1.0000 ~ 2.0000" stay. An
  // expression in these tests must not hold two spaces in a row, and an empty ID would shift the
  // columns.
  std::regex cells("  +");
  size_t from = table.find('\n') + 1;
  for (size_t end; (end = table.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = table.substr(from, end - from);
    std::vector<std::string> c(std::sregex_token_iterator(line.begin(), line.end(), cells, -1),
                               std::sregex_token_iterator());
    // A line with another number of cells is passed on whole behind a "?", so that the comparison
    // fails and shows it rather than reading past the end.
    if (c.size() != 9) {
      out.push_back("?" + line);
      continue;
    }
    out.push_back(c[1] + "|" + c[5] + "|" + c[6] + "|" + c[7] + "|" + c[8]);
  }
  return out;
}

const char* kD4 = R"({"decay":4})";
const char* kD8 = R"({"decay":8})";
const char* kD12 = R"({"decay":12})";

// Variants are counted by distinct settings, the range over every finite Sharpe. Four records of
// one expression, two without settings and two with the same ones, make 2 variants, yet their
// range runs over all four, from -1 to 3.
TEST(BestAlphas, EachExpressionOnceWithItsVariants) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<In> rows;
    std::vector<std::string> lines;
  };
  const double kNaN = std::nan("");
  // In the tie case rank(b) reaches 2.0 with the second record and rank(a) with the third, so
  // rank(b) leads, and the later equals B8 and A12 replace nothing. In the case with n = 2,
  // rank(b) at 4.0 is pushed out by rank(c) at 4.5 and returns with 6.0; its 4.0 and 3.0 still
  // count, giving 3 variants and a range from 3 to 6.
  const Case cases[] = {
      {"one expression under three settings: its best, three variants, its range",
       10,
       {{"rank(a)", kD4, 1.0, "A4"}, {"rank(a)", kD8, 2.0, "A8"}, {"rank(a)", kD12, 1.5, "A12"},
        {"rank(b)", kD4, 1.75, "B4"}},
       {"2.0000|3|1.0000 ~ 2.0000|A8|rank(a)", "1.7500|1|1.7500 ~ 1.7500|B4|rank(b)"}},
      {"ties: an expression's first best record; expressions in the order their best came",
       10,
       {{"rank(a)", kD4, 1.0, "A4"}, {"rank(b)", kD4, 2.0, "B4"}, {"rank(a)", kD8, 2.0, "A8"},
        {"rank(b)", kD8, 2.0, "B8"}, {"rank(a)", kD12, 2.0, "A12"}},
       {"2.0000|2|2.0000 ~ 2.0000|B4|rank(b)", "2.0000|3|1.0000 ~ 2.0000|A8|rank(a)"}},
      {"no Sharpe: a failed variant counts as a variant, not in the range; an expression "
       "without a finite Sharpe is not listed",
       10,
       {{"rank(a)", kD4, std::nullopt, ""}, {"rank(a)", kD8, 0.5, "A8"},
        {"rank(b)", kD4, std::nullopt, ""}, {"rank(c)", kD4, kNaN, "C4"},
        {"rank(a)", kD12, kNaN, "A12"}},
       {"0.5000|3|0.5000 ~ 0.5000|A8|rank(a)"}},
      {"the same settings twice are one variant, settings not known another",
       10,
       {{"rank(a)", "", 1.0, "X1"}, {"rank(a)", "", 3.0, "X2"}, {"rank(a)", kD4, 2.0, "A4"},
        {"rank(a)", kD4, -1.0, "A4b"}},
       {"3.0000|2|-1.0000 ~ 3.0000|X2|rank(a)"}},
      {"the best n expressions; one that left them comes back with every record counted",
       2,
       {{"rank(a)", kD4, 5.0, "A4"}, {"rank(b)", kD4, 4.0, "B4"}, {"rank(c)", kD4, 4.5, "C4"},
        {"rank(b)", kD8, 3.0, "B8"}, {"rank(b)", kD12, 6.0, "B12"}, {"rank(c)", kD8, 7.0, "C8"}},
       {"7.0000|2|4.5000 ~ 7.0000|C8|rank(c)", "6.0000|3|3.0000 ~ 6.0000|B12|rank(b)"}},
      {"an expression improving in place keeps one line",
       2,
       {{"rank(a)", kD4, 1.0, "A4"}, {"rank(a)", kD8, 2.0, "A8"}, {"rank(a)", kD12, 3.0, "A12"}},
       {"3.0000|3|1.0000 ~ 3.0000|A12|rank(a)"}},
  };
  for (const Case& c : cases) {
    std::vector<ReportRow> rows;
    // Keeps the order of the case, which decides the ties.
    for (const In& in : c.rows) rows.push_back(Row(in));
    std::string table = BestBySharpe(rows, c.n);
    EXPECT_EQ(Lines(table), c.lines) << c.name << "\n" << table;
  }
}

TEST(BestAlphas, TheTableItself) {
  // The two records of rank(a) fold into one line. The expression of 60 characters is cut to 45
  // and "...".
  std::vector<ReportRow> rows = {Row({"rank(a)", kD4, 1.25, "A4"}), Row({"rank(a)", kD8, -0.5, "A8"}),
                                 Row({std::string(60, 'x'), kD4, 0.75, "L"})};
  // Cells are padded by the columns they take on screen, two for a Chinese character. The range
  // column is as wide as its longest value: 16 with the minus sign here, 15 in the next table,
  // where its heading moves by one space.
  EXPECT_EQ(BestBySharpe(rows, 10),
            "#  夏普比率  Fitness  换手率  年化收益  变体      夏普比率范围  Alpha ID  表达式\n"
            "1    1.2500   0.6250       —         —     2  -0.5000 ~ 1.2500  A4        rank(a)\n"
            "2    0.7500   0.3750       —         —     1   0.7500 ~ 0.7500  L         " +
                std::string(45, 'x') + "...\n");
  // A line feed in a text read from a file stays within its row.
  EXPECT_EQ(BestBySharpe({Row({"rank(\na)", kD4, 1.0, "Q\n1"})}, 10),
            "#  夏普比率  Fitness  换手率  年化收益  变体     夏普比率范围  Alpha ID  表达式\n"
            "1    1.0000   0.5000       —         —     1  1.0000 ~ 1.0000  Q\\n1      rank(\\na)\n");
  // With nothing to list, a sentence replaces the whole table, heading included.
  EXPECT_EQ(BestBySharpe({Row({"rank(a)", kD4, std::nullopt, ""})}, 10),
            "没有带夏普比率的 Alpha。\n");
  // The same for a limit of 0, although these rows have figures.
  EXPECT_EQ(BestBySharpe(rows, 0), "没有带夏普比率的 Alpha。\n");
}

}  // namespace
