#include "report_command.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <iostream>
#include <sstream>
#include <thread>

#include "browser.h"
#include "digest.h"
#include "fake_env.h"
#include "history.h"
#include "json_writer.h"
#include "messages.h"
#include "models.h"
#include "process.h"
#include "report_page.h"
#include "results_reader.h"
#include "temp_dir.h"

namespace {

const std::string kFixtures = std::string(TAVRIN_FIXTURES) + "/report";
const char* kFirst = "simulation_results-1766300000.json";
const char* kSecond = "simulation_results-1766400000.json";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A scratch directory holding the two fixture files in result/.
struct Batches {
  TempDir dir;
  Batches() {
    std::filesystem::create_directory(dir.File("result"));
    for (const char* f : {kFirst, kSecond}) {
      std::filesystem::copy_file(kFixtures + "/" + f, dir.File(std::string("result/") + f));
    }
  }
  std::string Result() const { return dir.File("result"); }
};

TEST(Report, CsvByteForByte) {
  Batches b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  std::ifstream in(kFixtures + "/expected.csv", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expected = Replace(expected, "FIXTURES", b.Result());
  EXPECT_EQ(b.dir.Read("result/report.csv"), expected);
  // The inputs are left as they were.
  for (const char* f : {kFirst, kSecond}) {
    std::ifstream orig(kFixtures + "/" + f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(orig)), std::istreambuf_iterator<char>());
    EXPECT_EQ(b.dir.Read(std::string("result/") + f), bytes);
  }
  // The console: what was written, and the best alphas in an aligned table.
  EXPECT_EQ(out.str().rfind("报告已写入 " + b.Result() + "/report.html\n报告已写入 " + b.Result() +
                                "/report.csv\n\n共 6 条记录，来自 2 个结果文件。",
                            0),
            0u)
      << out.str();
  EXPECT_NE(out.str().find(
                "#  夏普比率  Fitness  换手率  年化收益  变体       夏普比率范围  Alpha ID  表达式\n"
                "1    2.5000   1.9000  0.8000    0.3100     1    2.5000 ~ 2.5000  J0k1L2    "
                "<script>alert(1)</script>\n"
                "2    1.8734   1.2100  0.4215    0.1526     1    1.8734 ~ 1.8734  A1b2C3    "
                "rank(close - open)\n"),
            std::string::npos)
      << out.str();
}

// The page, with its built-in style sheet and script; only the time of its
// making differs from one run to the next. With TAVRIN_REGENERATE_FIXTURES=1
// the test writes the page it made as the fixture instead (see
// tests/README.md), to be looked at in the diff before it is committed.
TEST(Report, PageByteForByte) {
  Batches b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  std::string page = b.dir.Read("result/report.html");
  size_t from = page.find("生成于 "), to = page.find("</div>", from);
  ASSERT_NE(to, std::string::npos);
  page.replace(from, to - from, "生成于 TIMESTAMP");
  const char* regenerate = std::getenv("TAVRIN_REGENERATE_FIXTURES");
  if (regenerate != nullptr && std::string(regenerate) == "1") {
    std::ofstream fixture(kFixtures + "/expected.html", std::ios::binary | std::ios::trunc);
    fixture << Replace(page, b.Result(), "FIXTURES");
    ASSERT_TRUE(fixture.good());
    GTEST_SKIP() << "wrote " << kFixtures << "/expected.html";
  }
  std::ifstream in(kFixtures + "/expected.html", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expected = Replace(expected, "FIXTURES", b.Result());
  EXPECT_EQ(page, expected);
}

// -o DIR: the report goes there (made if missing), and result/ keeps none.
TEST(Report, OutputDirectory) {
  Batches b;
  std::ostringstream out;
  std::string other = b.dir.File("elsewhere/deep");
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result(), other), 0) << out.str();
  EXPECT_TRUE(b.dir.Exists("elsewhere/deep/report.html"));
  EXPECT_TRUE(b.dir.Exists("elsewhere/deep/report.csv"));
  EXPECT_FALSE(b.dir.Exists("result/report.html"));
  EXPECT_NE(out.str().find("报告已写入 " + other + "/report.html\n"), std::string::npos);
  b.dir.Write("file", "");
  std::ostringstream failed;
  EXPECT_EQ(RunReport({}, failed, std::cerr, Env::Default(), b.Result(), b.dir.File("file/sub")), 1);
  EXPECT_NE(failed.str().find("写入报告失败: "), std::string::npos) << failed.str();
}

// Python's csv module reads every field back exactly.
TEST(Report, CsvReadsBackInPython) {
  Batches b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0);
  std::string csvPath = b.dir.File("result/report.csv");
  std::string printed, err;
  int status = RunToEnd("/usr/bin/env", b.dir.path(), &printed, &err, {}, 30,
                        {"python3", "-c",
                         "import csv,json,sys\n"
                         "rows=list(csv.DictReader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
                         "print(json.dumps([[r['expression'],r['alpha_id'],r['message'],"
                         "r['sharpe_ratio'],r['time_cost']] for r in rows],ensure_ascii=False))",
                         csvPath});
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(printed,
            R"J([["rank(close - open)", "A1b2C3", "", "1.8734", "62.54783012100006"], )J"
            R"J(["ts_rank(volume, 20)", "D4e5F6", "", "", "31.5"], )J"
            R"J(["ts_foo(volume, 5)", "", "因子模拟失败: 未知函数: ts_foo", "", "0"], )J"
            R"J(["-ts_delta(close, 5) < 0, \"quoted\" 收盘价", "G7h8I9", "", "-0.35", "12.25"], )J"
            R"J(["<script>alert(1)</script>", "J0k1L2", "", "2.5", "8"], )J"
            R"J(["ts_foo(close, 3)", "", "因子模拟失败: 未知函数: ts_foo", "", "0"]])J"
            "\n");
}

TEST(Report, FilesThatAreNotResultsFilesAreNamedAndSkipped) {
  Batches b;
  b.dir.Write("result/simulation_results-1.json", "{\"not\": \"a list\"}");
  b.dir.Write("result/simulation_results-2.json", "[{\"status\": 1}]");
  b.dir.Write("result/simulation_results-3.json", "[1,");
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0);
  std::string text = out.str();
  EXPECT_NE(text.find("跳过 " + b.Result() + "/simulation_results-1.json: 不是结果文件: 不是记录的列表\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("跳过 " + b.Result() + "/simulation_results-2.json: 不是结果文件: 第 1 条记录: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("跳过 " + b.Result() + "/simulation_results-3.json: 不是 JSON: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("共 6 条记录，来自 2 个结果文件"), std::string::npos) << text;

  // None readable: status 1, nothing written.
  TempDir empty;
  std::ostringstream none;
  EXPECT_EQ(RunReport({empty.File("missing.json"), b.Result() + "/simulation_results-3.json"}, none,
                      std::cerr, Env::Default(), empty.File("result")),
            1);
  EXPECT_NE(none.str().find("跳过 " + empty.File("missing.json") + ": open "), std::string::npos)
      << none.str();
  EXPECT_NE(none.str().find("没有可读的结果文件，未生成报告\n"), std::string::npos);
  EXPECT_FALSE(empty.Exists("result"));
  std::ostringstream nothing;
  EXPECT_EQ(RunReport({}, nothing, std::cerr, Env::Default(), empty.File("result")), 1);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The page in a real browser: every record, sorting, filtering, one plot
// point per alpha with Sharpe and turnover, texts escaped.
class BrowserTest : public ::testing::Test {
 protected:
  // The installed browser: $TAVRIN_CHROMIUM, else the usual places.
  static std::string Chromium() {
    const char* configured = std::getenv("TAVRIN_CHROMIUM");
    std::string chromium = configured != nullptr ? configured : "";
    if (chromium.empty()) {
      for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(p, X_OK) == 0) chromium = p;
      }
    }
    EXPECT_FALSE(chromium.empty()) << "chromium is installed by scripts/setup.sh";
    return chromium;
  }

  // The DOM after the page's script ran, for the page at `fragment`: a
  // fresh load in a new tab of the test's one browser.
  std::string Dom(const std::string& page, const std::string& fragment,
                  bool leaveOutData = false, const std::string& then = "") {
    Result<std::string> dom = browser.Dom("file://" + page + fragment, 90, leaveOutData, then);
    EXPECT_TRUE(dom.ok()) << fragment << ": " << dom.failure();
    return dom.ok() ? dom.value() : "";
  }

  // The alpha IDs of the table's rows, in the order shown.
  static std::vector<std::string> AlphaIdsInOrder(const std::string& dom) {
    std::vector<std::string> ids;
    std::regex cell("<td class=\"c-alpha_id\"(?: title=\"[^\"]*\")?>([^<]*)</td>");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), cell);
         it != std::sregex_iterator(); ++it) {
      ids.push_back((*it)[1]);
    }
    return ids;
  }

  TempDir profile;
  // Started with the test, so that it comes up while the test makes its page.
  Browser browser{Chromium(), profile.path()};
};

TEST_F(BrowserTest, ThePageShowsSortsAndFilters) {
  Batches b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0);
  std::string page = b.Result() + "/report.html";
  std::string html = b.dir.Read("result/report.html");
  EXPECT_EQ(html.find("http://"), std::string::npos) << "no outside resource";
  EXPECT_EQ(html.find("https://"), std::string::npos);

  std::string dom = Dom(page, "");
  EXPECT_NE(dom.find("data-ready=\"1\""), std::string::npos) << "the script ran";
  EXPECT_NE(dom.find("data-shown=\"6\""), std::string::npos);
  EXPECT_EQ(AlphaIdsInOrder(dom),
            (std::vector<std::string>{"A1b2C3", "D4e5F6", "", "G7h8I9", "J0k1L2", ""}));
  // One point per alpha with Sharpe and turnover (the attribute names the x
  // figure's place in the data's rows), drawn by the script: the page
  // itself holds its table, no plot.
  EXPECT_NE(dom.find("data-plotted-16=\"3\""), std::string::npos);
  EXPECT_EQ(html.find("<svg"), std::string::npos);
  EXPECT_EQ(Count(html, "<tr class=\""), 6u);
  // The expression holding a script shows as text.
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"msg\">因子模拟失败: 未知函数: ts_foo</td><td class=\"count\">2</td>"),
            std::string::npos)
      << "failures grouped by message";

  // Sorting by a column (as a click on its header does), and filtering.
  std::string sorted = Dom(page, "#sort=sharpe_ratio:desc");
  EXPECT_EQ(AlphaIdsInOrder(sorted),
            (std::vector<std::string>{"J0k1L2", "A1b2C3", "G7h8I9", "D4e5F6", "", ""}));
  EXPECT_NE(sorted.find("aria-sort=\"descending\""), std::string::npos);
  std::string filtered = Dom(page, "#q=ts_foo&status=failed");
  EXPECT_NE(filtered.find("data-shown=\"2\""), std::string::npos);
  EXPECT_EQ(AlphaIdsInOrder(filtered), (std::vector<std::string>{"", ""}));
  // The plots show the selection: a range of Sharpe leaves two points.
  std::string ranged = Dom(page, "#min.sharpe_ratio=1&max.sharpe_ratio=2");
  EXPECT_EQ(AlphaIdsInOrder(ranged), (std::vector<std::string>{"A1b2C3"}));
  EXPECT_NE(ranged.find("data-plotted-16=\"1\""), std::string::npos);
  EXPECT_NE(ranged.find("data-plotted-26=\"1\""), std::string::npos);
  EXPECT_NE(ranged.find("data-plotted-histogram=\"1\""), std::string::npos);
  EXPECT_NE(Dom(page, "#batch=simulation_results-1766400000").find("data-plotted-16=\"2\""),
            std::string::npos);
}

// The English page, once its script ran (the table, the plots and their
// legends, a range of figures in use, the robustness view, an expression
// chosen), shows no Chinese text.
TEST_F(BrowserTest, TheEnglishPageShowsNoCjk) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  dir.Write("result/simulation_results-1766300000.json",
            "[{\"status\": \"success\", \"expression\": \"rank(close)\", \"alpha_id\": \"A1\","
            " \"metrics\": {\"sharpe_ratio\": 1.5, \"fitness\": 1.1, \"turnover\": 0.3},"
            " \"time_cost\": 1.5, \"formatted_time\": \"1.50s\", \"timestamp\": \"2026-12-21 08:00:00\"},"
            " {\"status\": \"failed\", \"expression\": \"ts_foo(close)\", \"alpha_id\": \"\","
            " \"message\": \"\", \"time_cost\": 0, \"formatted_time\": \"0s\","
            " \"timestamp\": \"2026-12-21 08:01:00\"}]");
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), dir.File("result"), "", nullptr, Language::kEn), 0) << out.str();
  EXPECT_FALSE(ContainsCjk(out.str())) << out.str();
  // The last with one expression chosen: its button back to all of them.
  for (const char* fragment : {"", "#min.sharpe_ratio=1&colour=batch", "#expr=rank(close)"}) {
    std::string dom = Dom(dir.File("result/report.html"), fragment, true);
    EXPECT_NE(dom.find("data-ready=\"1\""), std::string::npos) << "the script ran";
    EXPECT_NE(dom.find("<html lang=\"en\">"), std::string::npos);
    for (size_t at; (at = dom.find("<script")) != std::string::npos;) {
      dom.erase(at, dom.find("</script>", at) + 9 - at);
    }
    EXPECT_FALSE(ContainsCjk(dom)) << fragment << "\n" << dom;
  }
}

// The page's download of its selection: report.csv's header and rows,
// byte for byte (numbers to their last digit, quoted texts, the
// formatted time), of every row and of the rows a filter leaves, in the
// table's order.
TEST_F(BrowserTest, TheDownloadIsReportCsv) {
  Batches b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  const std::string page = b.Result() + "/report.html", csv = b.dir.Read("result/report.csv");
  // A click on the button, the file's text kept (as the address's escapes)
  // where the DOM read back shows it.
  const std::string click =
      "var Made = window.Blob; window.Blob = function (parts, options) {"
      " document.body.setAttribute('data-csv', encodeURIComponent(parts.join('')));"
      " return new Made(parts, options); };"
      "document.getElementById('download').click();";
  auto downloaded = [&](const std::string& fragment) {
    std::string dom = Dom(page, fragment, false, click);
    size_t from = dom.find("data-csv=\"");
    EXPECT_NE(from, std::string::npos) << fragment;
    if (from == std::string::npos) return std::string();
    from += 10;
    std::string escaped = dom.substr(from, dom.find('"', from) - from), text;
    for (size_t k = 0; k < escaped.size(); ++k) {
      if (escaped[k] == '%' && k + 2 < escaped.size()) {
        text.push_back(static_cast<char>(std::stoi(escaped.substr(k + 1, 2), nullptr, 16)));
        k += 2;
      } else {
        text.push_back(escaped[k]);
      }
    }
    return text;
  };
  EXPECT_EQ(downloaded(""), csv);
  // The failed rows only: the header and the lines of report.csv that say
  // "failed", in its order.
  std::string failed = csv.substr(0, csv.find("\r\n") + 2);
  for (size_t at = failed.size(); at < csv.size();) {
    size_t end = csv.find("\r\n", at) + 2;
    std::string line = csv.substr(at, end - at);
    if (line.find(",failed,") != std::string::npos) failed += line;
    at = end;
  }
  ASSERT_EQ(Count(failed, "\r\n"), 3u);
  EXPECT_EQ(downloaded("#status=failed"), failed);
}

// Until its script has drawn the table, a page lays out the first screen of
// its rows and says that it is loading; the others wait out of the layout.
// Its script is kept from running here (the Content-Security-Policy no
// longer admits it), as it is while the page's data arrives.
TEST_F(BrowserTest, BeforeTheScriptTheFirstScreenOfRows) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  std::string text = "[";
  for (int i = 0; i < 100; ++i) {
    text += std::string(i ? "," : "") + "{\"status\":\"success\",\"expression\":\"rank(x" +
            std::to_string(i) + ")\",\"alpha_id\":\"A" + std::to_string(i) +
            "\",\"time_cost\":1,\"formatted_time\":\"1秒\",\"timestamp\":\"t\"}";
  }
  dir.Write("result/simulation_results-1000.json", text + "]");
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), dir.File("result")), 0) << out.str();
  std::string html = dir.Read("result/report.html");
  const std::string script = "<script>(function";
  ASSERT_NE(html.find(script), std::string::npos);
  html.replace(html.find(script), script.size(), "<script>void 0;(function");
  dir.Write("result/stopped.html", html);
  std::string dom = Dom(dir.File("result/stopped.html"), "", false,
                        "var shown = [];"
                        "document.querySelectorAll('#records tbody tr').forEach(function (r) {"
                        "  if (getComputedStyle(r).display !== 'none') shown.push(r.getAttribute('data-i') || r.id); });"
                        "document.body.setAttribute('data-laid-out', shown.join(' '));");
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::to_string(i) + " ";
  EXPECT_NE(dom.find("data-laid-out=\"" + expected + "loading\""), std::string::npos)
      << dom.substr(0, 2000);
  EXPECT_EQ(dom.find("data-ready=\"1\""), std::string::npos) << "the script did not run";
}

// Each filter of the view, as the address's fragment gives it; a broken
// escape is taken as its text and stops nothing.
TEST_F(BrowserTest, EachFilterFromTheFragment) {
  Batches b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0);
  std::string page = b.Result() + "/report.html";
  std::string html = b.dir.Read("result/report.html");
  EXPECT_EQ(html.find("unsafe-inline"), std::string::npos) << "script and style by their hashes";
  EXPECT_NE(html.find("script-src 'sha256-"), std::string::npos);
  struct Case {
    std::string fragment;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"#sharpe=1&fitness=1", {"A1b2C3", "J0k1L2"}},
      {"#tmin=0.3&tmax=0.5", {"A1b2C3"}},
      {"#returns=0.2", {"J0k1L2"}},
      {"#drawdown=-0.05", {"A1b2C3"}},
      {"#batch=simulation_results-1766400000", {"G7h8I9", "J0k1L2", ""}},
      {"#q=%E5%8F%82%E6%95%B0%E4%BB%B7", {}},  // no expression holds it
      {"#q=quoted&sort=alpha_id:asc", {"G7h8I9"}},
      {"#q=%E0%A4%A", {}},  // a broken escape
      {"#sort=sharpe_ratio:asc&status=success&latest=1", {"G7h8I9", "A1b2C3", "J0k1L2", "D4e5F6"}},
  };
  for (const Case& c : cases) {
    std::string dom = Dom(page, c.fragment);
    EXPECT_NE(dom.find("data-ready=\"1\""), std::string::npos) << c.fragment;
    EXPECT_EQ(AlphaIdsInOrder(dom), c.ids) << c.fragment;
    EXPECT_NE(dom.find("data-shown=\"" + std::to_string(c.ids.size()) + "\""), std::string::npos)
        << c.fragment;
  }
  // Hidden columns, and the expression that holds a script, as text.
  std::string hidden = Dom(page, "#hide=file,batch,alpha_id");
  EXPECT_EQ(hidden.find("class=\"c-file"), std::string::npos);
  EXPECT_EQ(hidden.find("class=\"c-alpha_id"), std::string::npos);
  EXPECT_NE(hidden.find("class=\"c-expression\" title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"
                        "&lt;script&gt;alert(1)&lt;/script&gt;</td>"),
            std::string::npos);
  EXPECT_NE(hidden.find("<th scope=\"col\" title=\"sharpe_ratio\" data-key=\"sharpe_ratio\" class=\"num\">夏普比率</th>"), std::string::npos)
      << "a Chinese heading, the results-file name on hover";
}

// A page of rows with settings, each row a piece of the data of its own:
// each setting that varies is a choice with its counts, a setting that
// does not is none; the choices, the ranges of any figure and an earlier
// page's thresholds select the rows, and the plots follow.
TEST_F(BrowserTest, SettingsAndRangesChooseTheRows) {
  struct Alpha {
    const char* id;
    double sharpe, turnover, ic;
    const char* settings;
  };
  const Alpha alphas[] = {
      {"A", 1.0, 0.2, 0.05,
       R"({"decay":4,"neutralization":"SUBINDUSTRY","region":"USA","truncation":0.08})"},
      {"B", 2.0, 0.5, 0.02, R"({"decay":4,"neutralization":"MARKET","region":"USA","truncation":0.08})"},
      {"C", 3.0, 0.3, 0.01, R"({"decay":4,"neutralization":"MARKET","region":"CHN","truncation":0.08})"},
      {"D", 0.5, 0.1, 0.04, R"({"decay":4,"neutralization":"MARKET","region":"CHN"})"},
      {"E", 2.5, 0.4, 0.03, R"({"decay":4,"neutralization":"MARKET","region":"USA","truncation":0.08})"},
  };
  std::vector<ReportRow> rows;
  for (const Alpha& a : alphas) {
    SimulationResult r;
    r.State = "success";
    r.Expression = std::string("rank(") + a.id + ")";
    r.AlphaID = a.id;
    r.Metrics = PerformanceMetrics{};
    r.Metrics->SharpeRatio = a.sharpe;
    r.Metrics->Turnover = a.turnover;
    r.Metrics->Fitness = a.sharpe / 2;
    r.Metrics->IC = a.ic;
    rows.push_back(RowFromResultsFile("result/simulation_results-1.json", r));
    rows.back().settings = a.settings;
  }
  TempDir dir;
  const std::string html = ReportHtml(rows, 200);
  dir.Write("report.html", html);
  EXPECT_EQ(Count(html, "<script type=\"application/json\" class=\"rows\">"), 5u);
  const std::string data = html.substr(html.find("<script type=\"application/json\""));
  EXPECT_EQ(Count(data, "SUBINDUSTRY"), 1u) << "each distinct settings once";
  EXPECT_EQ(Count(data, "\\\"region\\\":\\\"USA\\\""), 2u);
  const std::string page = dir.File("report.html");

  std::string all = Dom(page, "");
  EXPECT_NE(all.find("data-total=\"5\""), std::string::npos);
  for (const char* option : {">region: CHN (2)</option>", ">region: USA (3)</option>",
                             ">neutralization: MARKET (4)</option>",
                             ">neutralization: SUBINDUSTRY (1)</option>",
                             ">truncation: 0.08 (4)</option>", ">truncation: (无) (1)</option>"}) {
    EXPECT_NE(all.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(all.find("data-setting=\"decay\""), std::string::npos) << "the same everywhere";
  EXPECT_NE(all.find("aria-label=\"信息系数 上限\""), std::string::npos) << "a range of every figure";

  struct Case {
    std::string fragment;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"#set.region=USA", {"A", "B", "E"}},
      {"#set.truncation=%28%E6%97%A0%29", {"D"}},
      {"#set.region=CHN&set.neutralization=MARKET&min.turnover=0.2", {"C"}},
      {"#min.sharpe_ratio=1&max.sharpe_ratio=2", {"A", "B"}},
      {"#min.ic=0.025&sort=ic:desc", {"A", "D", "E"}},
      {"#max.fitness=0.5", {"A", "D"}},
      {"#tmax=0.35&set.region=CHN", {"C", "D"}},  // an earlier page's threshold
      {"#sharpe=2&set.nothing=x&min.nothing=1", {"B", "C", "E"}},  // unknown names ignored
  };
  for (const Case& c : cases) {
    std::string dom = Dom(page, c.fragment);
    EXPECT_EQ(AlphaIdsInOrder(dom), c.ids) << c.fragment;
    const std::string n = std::to_string(c.ids.size());
    EXPECT_NE(dom.find("data-shown=\"" + n + "\""), std::string::npos) << c.fragment;
    EXPECT_NE(dom.find("data-plotted-16=\"" + n + "\""), std::string::npos) << c.fragment;
    EXPECT_NE(dom.find("data-plotted-histogram=\"" + n + "\""), std::string::npos) << c.fragment;
  }
}

// The robustness view: a results file whose records carry their settings
// (one expression under four, one under three with a failure, one under
// one), each expression with its variants, records and the least, median
// and greatest of its Sharpe and fitness; it follows the filters, sorts,
// and a click on an expression keeps the table to it.
TEST_F(BrowserTest, TheRobustnessViewGroupsTheVariantsOfEachExpression) {
  TempDir dir;
  std::string records;
  auto add = [&](const std::string& e, int decay, const std::string& n, double sharpe, double fit,
                 bool failed = false) {
    records += std::string(records.empty() ? "[" : ",") + R"({"status":")" +
               (failed ? "failed" : "success") + R"(","expression":")" + e +
               R"(","alpha_id":")" + e.substr(5, 1) + std::to_string(decay) + n.substr(0, 1) +
               R"(","time_cost":3.5,"formatted_time":"3.50秒","timestamp":"2026-12-21 08:00:00")" +
               (failed ? R"(,"message":"轮询超时或状态异常")"
                       : R"(,"metrics":{"sharpe_ratio":)" + std::to_string(sharpe) +
                             R"(,"fitness":)" + std::to_string(fit) + "}") +
               R"(,"settings":{"decay":)" + std::to_string(decay) + R"(,"neutralization":")" + n +
               R"(","region":"USA"}})";
  };
  add("rank(a)", 4, "MARKET", 1.0, 0.4);
  add("rank(a)", 8, "MARKET", 2.0, 0.9);
  add("rank(a)", 12, "MARKET", 1.5, 0.5);
  add("rank(a)", 4, "INDUSTRY", 1.25, 0.6);
  add("rank(b)", 4, "MARKET", 0.5, 0.2);
  add("rank(b)", 8, "MARKET", 0.9, 0.3);
  add("rank(b)", 12, "MARKET", 0, 0, true);
  add("rank(c)", 4, "MARKET", -0.3, 0.1);
  dir.Write("simulation_results-1766500000.json", records + "]");
  std::ostringstream out;
  ASSERT_EQ(RunReport({dir.File("simulation_results-1766500000.json")}, out, std::cerr, Env::Default(), dir.File("result")), 0)
      << out.str();
  EXPECT_NE(out.str().find("2.0000   0.9000       —         —     4    1.0000 ~ 2.0000  a8M"),
            std::string::npos)
      << "the file's settings tell the variants apart\n" << out.str();
  const std::string page = dir.File("result/report.html");

  // The robustness table's rows, each "expression|variants|records|Sharpe
  // min, median, max|fitness min, median, max|best settings".
  auto robust = [](const std::string& dom) {
    std::vector<std::string> lines;
    size_t from = dom.find("<table id=\"robusttable\">"), to = dom.find("</table>", from);
    if (from == std::string::npos) return lines;
    std::string t = dom.substr(from, to - from);
    std::regex row("<tr[^>]*>((?:<td.*?</td>)+)</tr>"), cell("<td[^>]*>(.*?)</td>"), tag("<[^>]*>");
    for (auto r = std::sregex_iterator(t.begin(), t.end(), row); r != std::sregex_iterator(); ++r) {
      std::string cells = (*r)[1], line;
      for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell);
           c != std::sregex_iterator(); ++c) {
        line += (line.empty() ? "" : "|") + std::regex_replace(std::string((*c)[1]), tag, "");
      }
      lines.push_back(line);
    }
    return lines;
  };
  const std::string a = "rank(a)|4|4|1.0000|1.3750|2.0000|0.4000|0.5500|0.9000|decay=8, neutralization=MARKET";
  const std::string b = "rank(b)|3|3|0.5000|0.7000|0.9000|0.2000|0.2500|0.3000|decay=8, neutralization=MARKET";
  const std::string c = "rank(c)|1|1|-0.3000|-0.3000|-0.3000|0.1000|0.1000|0.1000|decay=4, neutralization=MARKET";
  struct Case {
    std::string fragment;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {a, b, c}},  // by the median of Sharpe, highest first
      {"#set.neutralization=MARKET",
       {"rank(a)|3|3|1.0000|1.5000|2.0000|0.4000|0.5000|0.9000|decay=8, neutralization=MARKET", b, c}},
      {"#status=success",
       {a, "rank(b)|2|2|0.5000|0.7000|0.9000|0.2000|0.2500|0.3000|decay=8, neutralization=MARKET", c}},
      {"#status=failed", {"rank(b)|1|1|—|—|—|—|—|—|—"}},
      {"#set.decay=4&rsort=sharpe_min:asc",
       {"rank(c)|1|1|-0.3000|-0.3000|-0.3000|0.1000|0.1000|0.1000|decay=4, neutralization=MARKET",
        "rank(b)|1|1|0.5000|0.5000|0.5000|0.2000|0.2000|0.2000|decay=4, neutralization=MARKET",
        "rank(a)|2|2|1.0000|1.1250|1.2500|0.4000|0.5000|0.6000|decay=4, neutralization=INDUSTRY"}},
      {"#rsort=variants:asc", {c, b, a}},
      // The expression chosen keeps the records' table to it, not this view.
      {"#expr=rank(b)", {a, b, c}},
  };
  for (const Case& k : cases) {
    std::string dom = Dom(page, k.fragment);
    EXPECT_EQ(robust(dom), k.lines) << k.fragment;
    EXPECT_NE(dom.find("data-robust=\"" + std::to_string(k.lines.size()) + "\""), std::string::npos)
        << k.fragment;
  }
  std::string chosen = Dom(page, "#expr=rank(b)");
  EXPECT_EQ(AlphaIdsInOrder(chosen), (std::vector<std::string>{"b4M", "b8M", "b12M"}));
  EXPECT_NE(chosen.find("<tr class=\"chosen\"><td class=\"r-expression\"><button type=\"button\" "
                        "class=\"expr\" title=\"rank(b)\""),
            std::string::npos);
  EXPECT_EQ(chosen.find("id=\"exprclear\" hidden"), std::string::npos) << "a way back, shown";

  // Clicks, as a person makes them: an expression, then a heading twice.
  const std::string hash = "document.body.setAttribute('data-hash', location.hash);";
  std::string clicked = Dom(page, "#status=success", false,
                            "document.querySelector('#robusttable button[title=\"rank(a)\"]').click();" + hash);
  EXPECT_EQ(AlphaIdsInOrder(clicked), (std::vector<std::string>{"a4M", "a8M", "a12M", "a4I"}));
  EXPECT_NE(clicked.find("data-hash=\"#status=success&amp;expr=rank(a)\""), std::string::npos);
  EXPECT_NE(clicked.find("data-shown=\"4\""), std::string::npos);
  std::string sorted = Dom(page, "", false,
                           "document.querySelector('#robusttable th[data-rkey=\"sharpe_max\"]').click();"
                           "document.querySelector('#robusttable th[data-rkey=\"sharpe_max\"]').click();" +
                               hash);
  EXPECT_EQ(robust(sorted), (std::vector<std::string>{c, b, a}));
  EXPECT_NE(sorted.find("data-hash=\"#rsort=sharpe_max:asc\""), std::string::npos);
  std::string cleared = Dom(page, "#expr=rank(b)", false, "document.getElementById('exprclear').click();");
  EXPECT_NE(cleared.find("data-shown=\"8\""), std::string::npos);
}

// A campaign's report: 100,000 records. The page carries its data as JSON
// for the script (no rows of HTML), opens, names the total and filters.
TEST_F(BrowserTest, ACampaignOfAHundredThousandRecords) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  const int kFiles = 20, kPerFile = 5000;
  size_t expected = 0;
  for (int f = 0; f < kFiles; ++f) {
    std::string text = "[";
    text.reserve(kPerFile * 200);
    for (int i = 0; i < kPerFile; ++i) {
      const int n = f * kPerFile + i;
      const bool ok = n % 10 != 0;
      const double sharpe = (n % 100) / 25.0 - 1;
      if (ok && sharpe >= 1.5) ++expected;
      char record[128];  // the figures as std::to_string prints them (%f)
      int size = std::snprintf(record, sizeof record,
                               "%s{\"status\":\"%s\",\"expression\":\"rank(x%d)\","
                               "\"alpha_id\":\"A%d\",",
                               i ? "," : "", ok ? "success" : "failed", n, n);
      text.append(record, static_cast<size_t>(size));
      if (ok) {
        size = std::snprintf(record, sizeof record,
                             "\"metrics\":{\"sharpe_ratio\":%f,\"turnover\":0.%d,\"fitness\":%f},",
                             sharpe, n % 97, (n % 31) / 10.0);
        text.append(record, static_cast<size_t>(size));
      } else {
        text += "\"message\":\"fail\",";
      }
      text += "\"time_cost\":1,\"formatted_time\":\"1秒\",\"timestamp\":\"t\"}";
    }
    dir.Write("result/simulation_results-" + std::to_string(1000 + f) + ".json", text + "]");
  }
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), dir.File("result")), 0) << out.str();
  std::string html = dir.Read("result/report.html");
  // The CSV, written as the rows come, holds every row in order.
  const std::string csv = dir.Read("result/report.csv");
  EXPECT_EQ(Count(csv, "\r\n"), 100001u);
  EXPECT_LT(csv.find("rank(x49999),A49999,"), csv.find("rank(x50000),A50000,"));
  EXPECT_EQ(csv.find('\n', csv.find("rank(x99999),A99999,")), csv.size() - 1)
      << "the last row ends the file";
  // Its first rows as HTML, saying so; its data in pieces.
  EXPECT_EQ(Count(html, "<tr class=\""), kStaticTableRows);
  EXPECT_NE(html.find("class=\"needscript\">本报告有 100000 条记录，没有脚本时表格只列出前 " +
                      std::to_string(kStaticTableRows) + " 条"),
            std::string::npos);
  EXPECT_GT(Count(html, "<script type=\"application/json\" class=\"rows\">"), 1u);
  // Its table laid out once in view (that of a small page at once).
  EXPECT_NE(html.find("<section class=\"tablewrap deferred\""), std::string::npos);
  // The records' JSON (megabytes) is left out of the document read back.
  std::string dom = Dom(dir.File("result/report.html"), "#sharpe=1.5&status=success", true);
  EXPECT_NE(dom.find("data-ready=\"1\""), std::string::npos);
  EXPECT_NE(dom.find("data-total=\"100000\""), std::string::npos);
  EXPECT_NE(dom.find("data-shown=\"" + std::to_string(expected) + "\""), std::string::npos);
  size_t rendered = 0;
  for (size_t at = dom.find("<tr class=\"success"); at != std::string::npos;
       at = dom.find("<tr class=\"success", at + 1)) {
    ++rendered;
  }
  EXPECT_GT(rendered, 5u);
  EXPECT_LT(rendered, 200u) << "only the rows in view are in the DOM";
  // Both scatter plots drew the selection on the page's canvases (the
  // attribute names the x figure's place in the data's rows: turnover,
  // fitness).
  EXPECT_EQ(html.find("<canvas data-plot="), html.find("<canvas data-plot=\"turnover\""));
  EXPECT_NE(dom.find("data-plotted-16=\"" + std::to_string(expected) + "\""), std::string::npos);
  EXPECT_NE(dom.find("data-plotted-26=\"" + std::to_string(expected) + "\""), std::string::npos);
}

}  // namespace

namespace {

// The report brings the files it reads into the history, once: a second
// report adds nothing, and the second report, made from the history, holds
// the records the first read from the files.
TEST(Report, TheFilesReadJoinTheHistoryOnce) {
  Batches b;
  std::string csv[2];
  for (int round = 0; round < 2; ++round) {
    std::ostringstream out;
    ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
    csv[round] = b.dir.Read("result/report.csv");
    History::Opening h =
        History::Open(b.Result() + "/history.sqlite", HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    std::vector<BatchInfo> batches = h.history->Batches().value();
    ASSERT_EQ(batches.size(), 2u) << round;
    size_t rows = 0;
    ASSERT_TRUE(h.history->ForEachRow([&](const HistoryRow&) { ++rows; }).ok());
    EXPECT_EQ(rows, 6u) << round;
    for (const BatchInfo& i : batches) EXPECT_EQ(i.kind, "import");
  }
  EXPECT_EQ(csv[1], csv[0]);
}

}  // namespace

namespace {

std::string RecordJson(const std::string& expression, const std::string& id) {
  return "{\"status\": \"success\", \"expression\": \"" + expression +
         "\", \"alpha_id\": \"" + id + "\", \"time_cost\": 1.0, \"formatted_time\": \"1.00秒\", "
         "\"timestamp\": \"2026-12-21 10:00:00\"}";
}

// A history with one batch of three entries that was cut short (its
// results file of the first two published), taken up and finished (the
// complete file published), next to a plain results file that no batch
// wrote.
struct ResumedBatch {
  TempDir dir;
  std::string cut, whole, plain;
  ResumedBatch() {
    std::filesystem::create_directory(dir.File("result"));
    const std::string result = dir.File("result");
    cut = result + "/simulation_results-1766500000.json";
    whole = result + "/simulation_results-1766500100.json";
    plain = result + "/simulation_results-1766000000.json";
    const std::vector<std::string> expressions = {"rank(a)", "rank(b)", "rank(c)"};
    std::string cutText = "[" + RecordJson("rank(a)", "R1") + ", " + RecordJson("rank(b)", "R2") + "]";
    std::string wholeText = "[" + RecordJson("rank(a)", "R1") + ", " + RecordJson("rank(b)", "R2") +
                            ", " + RecordJson("rank(c)", "R3") + "]";
    std::ofstream(cut, std::ios::binary) << cutText;
    std::ofstream(whole, std::ios::binary) << wholeText;
    std::ofstream(plain, std::ios::binary) << "[" << RecordJson("rank(z)", "P1") << "]";
    History::Opening h = History::Open(result + "/history.sqlite", HistorySettings(Env::Default()));
    EXPECT_TRUE(h.history) << h.failure;
    auto b = h.history->Begin({"alphas.json", "d", "{}"}, 3, [&](size_t i) {
      SimulationRequest r;
      r.Regular = expressions[i];
      r.Settings.Universe = "TOP500";
      return r;
    });
    EXPECT_TRUE(b.ok());
    for (size_t i = 0; i < 3; ++i) {
      SimulationResult r;
      r.State = "success";
      r.Expression = expressions[i];
      r.AlphaID = "R" + std::to_string(i + 1);
      r.TimeCost = 1.0;
      EXPECT_TRUE(b.value()->Record(i + 1, r).ok());
      if (i == 1) {
        EXPECT_TRUE(b.value()->Published(cut, Sha256Hex(cutText)).ok());
      }
    }
    EXPECT_TRUE(b.value()->Finish(whole, Sha256Hex(wholeText)).ok());
  }
  std::string Result() const { return dir.File("result"); }
};

// A sweep's failures of one expression at one second with one message,
// each in a file of its own or together, are as many rows from the history
// as from the files, whose settings the history keeps; the same failure in
// a second file (a batch cut short and its complete file) is still one
// simulation, and so is a failure of which one side has no settings (a
// plain run's file). Each case is a folder of results files without a
// history: the first report reads them (and imports them), the second is
// made from the history, then a third again (nothing imported twice).
TEST(Report, FailuresThatDifferOnlyInSettingsAreRowsOfTheirOwn) {
  auto failure = [](std::optional<int64_t> decay) {
    std::string settings;
    if (decay) {
      SimulationSettings s;
      s.Decay = *decay;
      settings = ", \"settings\": " + json::WriteCompact(ToJson(s));
    }
    return "{\"status\": \"failed\", \"expression\": \"ts_foo(close)\"" + settings +
           ", \"alpha_id\": \"\", \"message\": \"因子模拟失败: 未知函数: ts_foo\", \"time_cost\": "
           "0, \"formatted_time\": \"0秒\", \"timestamp\": \"2026-12-21 10:00:00\"}";
  };
  const std::optional<int64_t> none;
  struct Case {
    const char* name;
    std::vector<std::vector<std::optional<int64_t>>> files;  // each record's decay, or none
    size_t fromFiles, fromHistory;
  };
  const Case cases[] = {
      {"one setting per file", {{4}, {8}}, 2, 2},
      {"both in one file", {{4, 8}}, 2, 2},
      {"the same failure in a second file", {{4}, {4, 8}}, 3, 2},
      {"a record without settings after one with them", {{4}, {none}}, 2, 1},
      {"a record with settings after one without them", {{none}, {4}}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.File("result"));
    for (size_t f = 0; f < c.files.size(); ++f) {
      std::string text = "[";
      for (const std::optional<int64_t>& decay : c.files[f]) {
        text += (text.size() > 1 ? ", " : "") + failure(decay);
      }
      dir.Write("result/simulation_results-" + std::to_string(1766000000 + f) + ".json",
                text + "]");
    }
    std::string csv[3];
    for (int round = 0; round < 3; ++round) {
      std::ostringstream out;
      ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), dir.File("result")), 0) << out.str();
      const size_t rows = round == 0 ? c.fromFiles : c.fromHistory;
      EXPECT_NE(out.str().find("共 " + std::to_string(rows) + " 条记录"), std::string::npos)
          << round << out.str();
      csv[round] = dir.Read("result/report.csv");
      EXPECT_EQ(Count(csv[round], "\r\n"), rows + 1) << round << csv[round];
    }
    if (c.fromFiles == c.fromHistory) {
      EXPECT_EQ(csv[1], csv[0]) << "the settings kept";
    }
    EXPECT_EQ(csv[2], csv[1]);
  }
}

// A run that could not mark a submission in its history held it back, and
// its results file says so in a record of no simulation (in the run's
// language); so is the record of an entry an interrupt cut short (its
// simulation's outcome is the resumed run's record). The report leaves
// them out, from the files as from the history, which did not import them.
TEST(Report, RecordsOfNoOutcomeAreNoSimulation) {
  auto record = [](const std::string& status, const std::string& alpha, const std::string& message) {
    return "{\"status\": \"" + status + "\", \"expression\": \"close\", \"alpha_id\": \"" + alpha +
           "\", \"message\": \"" + message +
           "\", \"time_cost\": 0, \"formatted_time\": \"0秒\", \"timestamp\": \"2026-12-21 "
           "10:00:00\"}";
  };
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  const std::string never = "write result/history.sqlite: database is locked";
  dir.Write("result/simulation_results-1766000000.json",
            "[" + record("success", "A1", "") + ", " +
                record("failed", "", Say(Language::kZh, Msg::kNotSentUnmarked, {never})) + ", " +
                record("failed", "", Say(Language::kEn, Msg::kNotSentUnmarked, {never})) + ", " +
                record("failed", "", "已中断") + ", " + record("failed", "", "interrupted") + ", " +
                record("failed", "", "因子模拟失败: 未知函数: ts_foo") + "]");
  for (int round = 0; round < 3; ++round) {
    std::ostringstream out;
    ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), dir.File("result")), 0) << out.str();
    EXPECT_NE(out.str().find("共 2 条记录"), std::string::npos) << round << out.str();
    EXPECT_EQ(dir.Read("result/report.csv").find("未发送"), std::string::npos) << round;
  }
}

// More results files than the report reads at once: every file's records,
// in the files' order, counted, and imported once each from what was read;
// the same when the Env starts no thread (each file read on the caller's).
TEST(Report, ManyFilesAreReadInTheirOrder) {
  for (bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "threads" : "no thread");
    FakeEnv noThreads;
    noThreads.Fail(FakeEnv::Call::kStartThread, 1, EAGAIN, /*every=*/true);
    Env* env = threads ? Env::Default() : &noThreads;
    TempDir dir;
    std::filesystem::create_directory(dir.File("result"));
    std::vector<std::string> ids;
    for (int f = 0; f < 9; ++f) {
      std::string text = "[";
      for (int i = 0; i < 3; ++i) {
        const std::string id = "F" + std::to_string(f) + "R" + std::to_string(i);
        ids.push_back(id);
        text += (i ? ", " : "") + RecordJson("rank(" + id + ")", id);
      }
      dir.Write("result/simulation_results-" + std::to_string(1766000000 + f) + ".json",
                text + "]");
    }
    std::ostringstream out;
    ASSERT_EQ(RunReport({}, out, std::cerr, env, dir.File("result")), 0) << out.str();
    EXPECT_NE(out.str().find("共 27 条记录，来自 9 个结果文件。"), std::string::npos) << out.str();
    if (!threads && std::thread::hardware_concurrency() > 1) {
      EXPECT_GT(noThreads.Calls(FakeEnv::Call::kStartThread), 0);
    }
    const std::string csv = dir.Read("result/report.csv");
    size_t at = 0;
    for (const std::string& id : ids) {
      at = csv.find(id, at);
      ASSERT_NE(at, std::string::npos) << id << " in its place:\n" << csv;
      ++at;
    }
    History::Opening h =
        History::Open(dir.File("result/history.sqlite"), HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    EXPECT_EQ(h.history->Batches().value().size(), 9u);
    std::vector<std::string> imported;
    ASSERT_TRUE(
        h.history->ForEachRow([&](const HistoryRow& r) { imported.push_back(r.record.AlphaID); })
            .ok());
    EXPECT_EQ(imported, ids);
  }
}

// With a history, the report is made from it: the entries of a batch taken
// up are counted once though two of its results files hold them, a plain
// results file joins the history and appears once, and the settings the
// batch submitted reach the CSV.
// The same when the Env starts no thread (the rows read on the caller's).
TEST(Report, TheHistoryIsTheSourceAndCountsEachEntryOnce) {
  ResumedBatch b;
  FakeEnv noThreads;
  noThreads.Fail(FakeEnv::Call::kStartThread, 1, EAGAIN, /*every=*/true);
  for (int round = 0; round < 3; ++round) {
    std::ostringstream out;
    Env* env = round < 2 ? Env::Default() : &noThreads;
    ASSERT_EQ(RunReport({}, out, std::cerr, env, b.Result()), 0) << out.str();
    EXPECT_NE(out.str().find("共 4 条记录，来自历史记录的 2 个批次。"), std::string::npos)
        << round << out.str();
    std::string csv = b.dir.Read("result/report.csv");
    EXPECT_EQ(Count(csv, "\r\n"), 5u) << round << csv;
    EXPECT_EQ(Count(csv, "rank(a),R1,"), 1u) << csv;
    EXPECT_EQ(Count(csv, "rank(c),R3,"), 1u) << csv;
    EXPECT_EQ(Count(csv, "rank(z),P1,"), 1u) << csv;
    // The batch's rows: its complete results file, its settings.
    std::istringstream lines(csv);
    std::string line;
    size_t withSettings = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("rank(a),", 0) == 0 || line.rfind("rank(c),", 0) == 0) {
        EXPECT_NE(line.find(b.whole + ",simulation_results-1766500100,"), std::string::npos) << line;
        EXPECT_NE(line.find("TOP500"), std::string::npos) << line;
        ++withSettings;
      }
      if (line.rfind("rank(z),", 0) == 0) {
        EXPECT_NE(line.find(b.plain + ",simulation_results-1766000000,\r"), std::string::npos)
            << line;
      }
    }
    EXPECT_EQ(withSettings, 2u);
  }
}

// A batch that ended before its first record (killed at its start) beside
// a finished one: it brings no row, and the report does not count it.
TEST(Report, ABatchWithoutRecordsIsNotCounted) {
  ResumedBatch b;
  {
    History::Opening h =
        History::Open(b.Result() + "/history.sqlite", HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    auto cut = h.history->Begin({"other.json", "e", "{}"}, 2, [](size_t) {
      SimulationRequest r;
      r.Regular = "rank(q)";
      return r;
    });
    ASSERT_TRUE(cut.ok());
    ASSERT_EQ(h.history->Batches().value().size(), 2u);
  }
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  EXPECT_NE(out.str().find("共 4 条记录，来自历史记录的 2 个批次。"), std::string::npos) << out.str();
  EXPECT_EQ(Count(b.dir.Read("result/report.csv"), "rank(q)"), 0u);
}

// A batch of the history with records and no results file (cut short
// before it saved one) is named by its label in the run's language.
TEST(Report, ABatchWithoutAResultsFileIsNamedInTheLanguage) {
  ResumedBatch b;
  int64_t id = 0;
  {
    History::Opening h =
        History::Open(b.Result() + "/history.sqlite", HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    auto cut = h.history->Begin({"other.json", "e", "{}"}, 1, [](size_t) {
      SimulationRequest r;
      r.Regular = "rank(q)";
      return r;
    });
    ASSERT_TRUE(cut.ok());
    SimulationResult r;
    r.State = "success";
    r.Expression = "rank(q)";
    r.AlphaID = "Q1";
    r.TimeCost = 1.0;
    ASSERT_TRUE(cut.value()->Record(1, r).ok());
    id = cut.value()->id();
  }
  for (auto [lang, label] : {std::pair{Language::kZh, "批次 "}, std::pair{Language::kEn, "batch "}}) {
    std::ostringstream out;
    ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result(), "", nullptr, lang), 0)
        << out.str();
    const std::string csv = b.dir.Read("result/report.csv");
    EXPECT_NE(csv.find("rank(q),Q1,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("," + std::string(label) + std::to_string(id) + ","), std::string::npos)
        << csv;
    if (lang == Language::kEn) {
      EXPECT_EQ(csv.find("批次"), std::string::npos) << csv;
    }
  }
}

// The report never checks the whole history, even after a run that did
// not end cleanly: it leaves that, and the run's mark, to the next run.
TEST(Report, TheHistoryIsNotCheckedWhole) {
  ResumedBatch b;
  const std::string path = b.Result() + "/history.sqlite";
  // A damaged page in a table that nothing of the history reads.
  const std::streamoff before = static_cast<std::streamoff>(std::filesystem::file_size(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                         "i+1 FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(before + 10 * 4096);
    const std::string bytes(4096, '\xee');
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  b.dir.Write("result/history.sqlite.open-1-0", "");  // a killed run's mark
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  EXPECT_NE(out.str().find("来自历史记录的 2 个批次"), std::string::npos) << out.str();
  EXPECT_TRUE(std::filesystem::exists(path + ".open-1-0"));
  for (const auto& e : std::filesystem::directory_iterator(b.Result())) {
    EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
  }
}

// Files named on the command line are read as they are, the history aside.
TEST(Report, FilesGivenAreReadNotTheHistory) {
  ResumedBatch b;
  std::ostringstream out;
  ASSERT_EQ(RunReport({b.cut, b.whole}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  EXPECT_NE(out.str().find("共 5 条记录，来自 2 个结果文件。"), std::string::npos) << out.str();
  std::string csv = b.dir.Read("result/report.csv");
  EXPECT_EQ(Count(csv, "rank(a),R1,"), 2u) << csv;
  EXPECT_EQ(Count(csv, "TOP500"), 0u) << csv;
  EXPECT_EQ(Count(csv, "rank(z)"), 0u) << csv;
}

// A history that cannot be opened is named on standard error and the
// results files are read instead.
TEST(Report, AHistoryThatCannotBeOpenedFallsBackToTheFiles) {
  Batches b;
  std::filesystem::create_directory(b.Result() + "/history.sqlite");
  std::ostringstream out;
  ASSERT_EQ(RunReport({}, out, std::cerr, Env::Default(), b.Result()), 0) << out.str();
  EXPECT_NE(out.str().find("共 6 条记录，来自 2 个结果文件。"), std::string::npos) << out.str();
}

}  // namespace

namespace {

// The report's files and the history it imports into are the Env's given:
// the history's times are its wall clock, and with its syncs failing no
// report is published.
TEST(Report, WritesThroughTheEnvGiven) {
  {
    Batches b;
    FakeEnv env(1000, 1700000000);
    std::ostringstream out;
    ASSERT_EQ(RunReport({}, out, std::cerr, &env, b.Result()), 0) << out.str();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((b.Result() + "/history.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT imported_at FROM imports", -1, &q, nullptr),
              SQLITE_OK);
    int imports = 0;
    for (; sqlite3_step(q) == SQLITE_ROW; ++imports) {
      EXPECT_EQ(sqlite3_column_int64(q, 0), 1700000000);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    EXPECT_EQ(imports, 2);
    EXPECT_GT(env.Calls(FakeEnv::Call::kSync), 0);
  }
  Batches b;
  FakeEnv failing;
  failing.Fail(FakeEnv::Call::kSync, 1, EIO, /*every=*/true);
  std::ostringstream out;
  EXPECT_EQ(RunReport({}, out, std::cerr, &failing, b.Result()), 1) << out.str();
  EXPECT_FALSE(b.dir.Exists("result/report.html"));
  EXPECT_FALSE(b.dir.Exists("result/report.csv"));
}

// A history the report cannot write (a newer program's, a read-only file or
// folder) is still the source: its rows, read as they are, and beside them
// the records of the files it does not hold; nothing is written into it.
TEST(Report, AHistoryThatCannotBeWrittenIsReadWithTheFilesItLacks) {
  struct Case {
    const char* name;
    std::function<void(const std::string& result)> spoil, mend;
    bool asSuperuser;  // the superuser writes read-only files
  };
  const auto history = [](const std::string& result) { return result + "/history.sqlite"; };
  const Case cases[] = {
      {"newer",
       [&](const std::string& r) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(history(r).c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       [](const std::string&) {}, true},
      {"read-only file", [&](const std::string& r) { ::chmod(history(r).c_str(), 0444); },
       [&](const std::string& r) { ::chmod(history(r).c_str(), 0644); }, false},
      {"read-only folder", [](const std::string& r) { ::chmod(r.c_str(), 0555); },
       [](const std::string& r) { ::chmod(r.c_str(), 0755); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.asSuperuser && ::geteuid() == 0) continue;
    ResumedBatch b;
    // A file beside the batch's: one record the history holds, one it lacks.
    b.dir.Write("result/simulation_results-1766600000.json",
                "[" + RecordJson("rank(b)", "R2") + ", " + RecordJson("rank(y)", "P2") + "]");
    c.spoil(b.Result());
    std::ostringstream out, errors;
    // The report itself goes elsewhere: a read-only folder would not take it.
    const int status = RunReport({}, out, errors, Env::Default(), b.Result(), b.dir.File("out"));
    c.mend(b.Result());
    ASSERT_EQ(status, 0) << out.str() << errors.str();
    EXPECT_NE(out.str().find("共 5 条记录，来自历史记录的 3 个批次。"), std::string::npos)
        << out.str() << errors.str();
    EXPECT_NE(errors.str().find("无法导入结果文件到历史记录: "), std::string::npos) << errors.str();
    const std::string csv = b.dir.Read("out/report.csv");
    EXPECT_EQ(Count(csv, "\r\n"), 6u) << csv;
    for (const char* row : {"rank(a),R1,", "rank(b),R2,", "rank(c),R3,", "rank(z),P1,", "rank(y),P2,"}) {
      EXPECT_EQ(Count(csv, row), 1u) << row << "\n" << csv;
    }
    EXPECT_EQ(Count(csv, "TOP500"), 3u) << csv;
    History::Opening h = History::OpenToRead(b.Result() + "/history.sqlite",
                                                 HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    EXPECT_EQ(h.history->Batches().value().size(), 1u);
  }
}

// Another connection holding the history's write lock past the busy
// timeout: the report waits for it once, at the first file it must write,
// says so once, and then reads the history as one it cannot write, with
// the records of the files it does not hold beside its rows.
// The first file met is new, or imported before (then known without a
// write, and the first wait is for a file the history knows by its bytes
// under another name, whose name it would note).
TEST(Report, AHistoryLockedByAnotherConnectionIsWaitedForOnce) {
  for (const bool plainImported : {false, true}) {
    SCOPED_TRACE(plainImported);
    ResumedBatch b;
    b.dir.Write("result/simulation_results-1766600000.json",
                "[" + RecordJson("rank(b)", "R2") + ", " + RecordJson("rank(y)", "P2") + "]");
    const std::string path = b.Result() + "/history.sqlite";
    if (plainImported) {
      History::Opening h = History::Open(path, HistorySettings(Env::Default()));
      ASSERT_TRUE(h.history) << h.failure;
      ASSERT_TRUE(h.history->Import(b.plain).ok());
    }
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    FakeEnv env;  // its sleeps are the busy handler's waits, at once
    std::ostringstream out, errors;
    const int status = RunReport({}, out, errors, &env, b.Result());
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_EQ(status, 0) << out.str() << errors.str();
    const std::string said = out.str() + errors.str();
    EXPECT_EQ(Count(said, "database is locked"), 1u) << said;
    EXPECT_EQ(said.find("跳过"), std::string::npos) << said;
    EXPECT_NE(out.str().find("共 5 条记录，来自历史记录的 3 个批次。"), std::string::npos) << said;
    const std::string csv = b.dir.Read("result/report.csv");
    EXPECT_EQ(Count(csv, "\r\n"), 6u) << csv;
    for (const char* row : {"rank(a),R1,", "rank(b),R2,", "rank(c),R3,", "rank(z),P1,", "rank(y),P2,"}) {
      EXPECT_EQ(Count(csv, row), 1u) << row << "\n" << csv;
    }
    // The busy timeout waited out once, not once per file.
    double waited = 0;
    for (double s : env.Sleeps()) waited += s;
    EXPECT_GT(waited, 0);
    EXPECT_LE(waited, HistorySettings(&env).busyTimeoutMs / 1000.0 + 1e-6) << env.Sleeps().size();
    History::Opening h = History::OpenToRead(path, HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    EXPECT_EQ(h.history->Batches().value().size(), plainImported ? 2u : 1u);
  }
}

}  // namespace
