// The report's page as the web's own checkers see it: axe-core in headless
// Chromium and html-validate (testing/web/check_page.mjs, installed by
// scripts/setup.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "report_page.h"
#include "results_reader.h"
#include "temp_dir.h"

namespace {

const std::string kCheckers = TAVRIN_WEB_CHECKERS;

// `n` records of two batches: successes with figures (some not finite,
// some with settings), successes without figures, failures of a few kinds,
// texts that need escaping.
std::vector<ReportRow> Records(size_t n) {
  std::vector<ReportRow> rows;
  for (size_t i = 0; i < n; ++i) {
    SimulationResult r;
    r.Expression = i % 7 == 0 ? "<b>rank(close)</b> & \"x" + std::to_string(i) + "\""
                              : "ts_rank(close - open, " + std::to_string(i % 40 + 2) + ")";
    r.TimeCost = 3.5 + static_cast<double>(i % 9);
    r.Timestamp = "2026-12-21 08:" + std::to_string(10 + i % 50) + ":00";
    if (i % 5 == 4) {
      r.State = "failed";
      r.Message = i % 10 == 4 ? "因子模拟失败: 未知函数: ts_foo" : "轮询超时或状态异常";
    } else {
      r.State = "success";
      r.AlphaID = "A" + std::to_string(1000 + i);
      if (i % 11 != 3) {
        PerformanceMetrics m;
        double t = static_cast<double>(i % 97) / 97;
        m.SharpeRatio = i % 53 == 1 ? NAN : std::sin(static_cast<double>(i)) * 2;
        m.Fitness = std::cos(static_cast<double>(i)) + 1;
        m.Turnover = t;
        m.AnnualReturn = 0.1 * t;
        m.MaxDrawdown = -0.2 * t;
        m.StartDate = "2019-01-02";
        r.Metrics = m;
      }
    }
    ReportRow row = RowFromResultsFile(
        i < n / 2 ? "result/simulation_results-1766300000.json"
                  : "result/simulation_results-1766400000.json",
        r);
    if (i % 3 == 0) row.settings = R"({"decay":4,"universe":"TOP1000"})";
    rows.push_back(row);
  }
  return rows;
}

// A page that carries its whole table, and a campaign's page that carries
// the first rows of its table and its data in several pieces, and the
// first in English: neither
// checker finds anything, and the page logs no error (its policy refuses
// nothing of its own).
TEST(PageCheckers, AxeAndHtmlValidateFindNothing) {
  // Installed from the npm registry by scripts/setup.sh, which says so when
  // it cannot reach it; as with the Debian checkers, a machine without
  // them skips this test rather than failing the suite.
  if (::access((kCheckers + "/node_modules/axe-core/axe.min.js").c_str(), R_OK) != 0 ||
      ::access((kCheckers + "/node_modules/html-validate").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the page's checkers are not installed (scripts/setup.sh: npm ci in "
                    "testing/web)";
  }
  // The English page too (lang="en", its own texts).
  for (auto [n, lang] : {std::pair{size_t{20}, Language::kZh}, std::pair{size_t{3000}, Language::kZh},
                         std::pair{size_t{20}, Language::kEn}}) {
    ASSERT_EQ(n <= kStaticTableRows, n == 20) << "a table whole, and one cut";
    TempDir dir;
    dir.Write("report.html", ReportHtml(Records(n), 100000, lang));
    std::string out, err;
    int status = RunToEnd("/usr/bin/env", dir.path(), &out, &err, {}, 150,
                          {"node", kCheckers + "/check_page.mjs", dir.File("report.html")});
    EXPECT_EQ(status, 0) << n << " records:\n" << out << err;
    EXPECT_NE(out.find("report.html: clean\n"), std::string::npos) << out << err;
  }
}

}  // namespace
