#include "report_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "json_reader.h"
#include "json_value.h"
#include "report_csv.h"
#include "results_reader.h"

namespace {

ReportRow Row(std::optional<double> sharpe, std::optional<double> turnover,
              std::optional<double> fitness, const std::string& file = "result/a.json") {
  SimulationResult r;
  r.State = "success";
  r.Expression = "rank(close)";
  r.AlphaID = "A1";
  r.Metrics = PerformanceMetrics{};
  r.Metrics->SharpeRatio = sharpe;
  r.Metrics->Turnover = turnover;
  r.Metrics->Fitness = fitness;
  r.Metrics->MaxDrawdown = sharpe;
  return RowFromResultsFile(file, r);
}

const double kMax = 1.7e308, kInf = std::numeric_limits<double>::infinity(),
             kNaN = std::numeric_limits<double>::quiet_NaN();

// The texts of the page's data blocks: the pieces of rows, then the block
// of columns, sources and settings.
std::vector<std::string> DataBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  const std::string open = "<script type=\"application/json\"";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    size_t from = page.find('>', at) + 1;
    blocks.push_back(page.substr(from, page.find("</script>", from) - from));
  }
  return blocks;
}

// The places of the data's rows (see the index block) that `name` lists.
std::set<size_t> Places(const json::Value& index, const char* name) {
  std::set<size_t> places;
  const json::Value* list = index.Find(name);
  if (list != nullptr && list->IsArray()) {
    for (const json::Value& at : *list->AsArray()) places.insert(static_cast<size_t>(at.NumberValue()));
  }
  return places;
}

// The rows of the page's data, read back by the JSON reader as the page's
// script reads them: each piece's places, a run (-k) as its value k times
// more, at a coded place a text taking the next number and a number naming
// the text it took.
std::vector<json::Value> DataRows(const std::string& page) {
  std::vector<json::Value> rows;
  std::vector<std::string> blocks = DataBlocks(page);
  if (blocks.empty()) return rows;
  Result<json::Value> index = json::ParseDocument(blocks.back());
  EXPECT_TRUE(index.ok()) << index.failure();
  if (!index.ok() || index.value().Find("width") == nullptr) return rows;
  const size_t width = static_cast<size_t>(index.value().Find("width")->NumberValue());
  const std::set<size_t> coded = Places(index.value(), "coded"), runs = Places(index.value(), "runs");
  std::map<size_t, json::Array> texts;
  for (size_t k = 0; k + 1 < blocks.size(); ++k) {
    Result<json::Value> piece = json::ParseDocument(blocks[k]);
    EXPECT_TRUE(piece.ok()) << piece.failure();
    if (!piece.ok() || piece.value().Find("c") == nullptr) continue;
    const size_t n = static_cast<size_t>(piece.value().Find("n")->NumberValue());
    const json::Array& c = *piece.value().Find("c")->AsArray();
    EXPECT_EQ(c.size(), width);
    std::vector<json::Array> places(width, json::Array(n));
    for (size_t at = 0; at < width && at < c.size(); ++at) {
      if (c[at].IsNull()) continue;
      json::Array& full = places[at];
      full.clear();
      json::Value last;
      for (const json::Value& v : *c[at].AsArray()) {
        if (runs.count(at) && v.IsNumber() && v.NumberValue() < 0) {
          for (double r = v.NumberValue(); r < 0; ++r) full.push_back(last);
          continue;
        }
        last = v;
        if (coded.count(at) && v.AsString() != nullptr) texts[at].push_back(v);
        if (coded.count(at) && v.IsNumber()) {
          size_t named = static_cast<size_t>(v.NumberValue());
          EXPECT_LT(named, texts[at].size()) << at;
          last = named < texts[at].size() ? texts[at][named] : json::Value();
        }
        full.push_back(last);
      }
      EXPECT_EQ(full.size(), n) << at;
    }
    for (size_t j = 0; j < n; ++j) {
      json::Array row;
      for (size_t at = 0; at < width; ++at) row.push_back(j < places[at].size() ? places[at][j] : json::Value());
      rows.push_back(json::Value(std::move(row)));
    }
  }
  return rows;
}

// Whatever the figures and names, the page and the CSV are well-formed
// UTF-8 and the page's data is JSON, a figure that is not finite as a text.
TEST(ReportPage, ExtremeInputs) {
  struct Case {
    const char* name;
    std::vector<ReportRow> rows;
    size_t notFinite;  // texts among the data's figures
  };
  const Case cases[] = {
      {"the largest doubles", {Row(kMax, -kMax, kMax), Row(-kMax, kMax, -kMax), Row(0, 0, 0)}, 0},
      {"all the same huge value", {Row(kMax, kMax, kMax), Row(kMax, kMax, kMax)}, 0},
      {"the smallest doubles", {Row(4.9e-324, -4.9e-324, 0), Row(-4.9e-324, 4.9e-324, 1)}, 0},
      {"not finite", {Row(kNaN, 1, 1), Row(kInf, 1, -kInf), Row(1, -kInf, kNaN), Row(2, 3, 4)}, 7},
      {"a name that is not UTF-8", {Row(1, 2, 3, "result/a\xff\xfe.json"), Row(2, 1, 0, "b\xc3")}, 0},
  };
  for (const Case& c : cases) {
    std::string page = ReportHtml(c.rows), csv = ReportCsv(c.rows);
    EXPECT_TRUE(IsWellFormedUtf8(page)) << c.name;
    EXPECT_TRUE(IsWellFormedUtf8(csv)) << c.name;
    std::vector<json::Value> rows = DataRows(page);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    size_t texts = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      // A finite figure reads back to the very double (Sharpe: place 8).
      const json::Value& row = rows[i];
      double sharpe = *c.rows[i].record.Metrics->SharpeRatio;
      if (std::isfinite(sharpe)) {
        ASSERT_TRUE((*row.AsArray())[8].IsNumber()) << c.name;
        EXPECT_EQ((*row.AsArray())[8].NumberValue(), sharpe) << c.name;
      }
      for (size_t k = 8; k < row.AsArray()->size(); ++k) {
        const std::string* t = (*row.AsArray())[k].AsString();
        if (t != nullptr && (*t == "NaN" || *t == "Infinity" || *t == "-Infinity")) ++texts;
      }
    }
    EXPECT_EQ(texts, c.notFinite) << c.name;
  }
  std::string page = ReportHtml(cases[4].rows);
  EXPECT_NE(page.find("result/a\xEF\xBF\xBD\xEF\xBF\xBD.json"), std::string::npos);
  EXPECT_NE(ReportCsv(cases[4].rows).find(",b\xEF\xBF\xBD,b\xEF\xBF\xBD,"), std::string::npos);
}

// The page's data blocks are JSON that no text can close.
TEST(ReportPage, DataCannotCloseItsScript) {
  ReportRow row = Row(1, 1, 1);
  row.record.Expression = "</script><script>alert(1)</script>";
  row.record.Message = "<!-- \u2028";
  row.settings = R"({"note":"</script>"})";
  std::string page = ReportHtml({row, row});
  std::vector<std::string> blocks = DataBlocks(page);
  ASSERT_EQ(blocks.size(), 2u);
  for (const std::string& block : blocks) {
    EXPECT_EQ(block.find('<'), std::string::npos) << block;
    EXPECT_TRUE(json::ParseDocument(block).ok()) << block;
  }
  EXPECT_NE(blocks[0].find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
}

// The data in pieces of at most the size given (a longer row is a piece of
// its own), the rows in order; the settings once each, named by index; the
// first rows of the table as HTML, and a note when the table is cut.
TEST(ReportPage, PiecesSettingsAndTheFirstRows) {
  std::vector<ReportRow> rows;
  for (int i = 0; i < 9; ++i) {
    rows.push_back(Row(i, 0.1 * i, 1));
    rows.back().record.AlphaID = "A" + std::to_string(i);
    rows.back().record.FormattedTime = i < 6 ? "1秒" : "2秒";
    if (i == 7) rows.back().record.State = "failed";
    if (i % 3 != 2) rows.back().settings = i % 3 ? R"({"decay":4})" : R"({"decay":5})";
  }
  rows[4].record.Expression = std::string(700, 'x');
  const size_t kPiece = 400;
  ReportPage page(kPiece, 5);
  std::string data;
  for (const ReportRow& r : rows) page.Add(r, data);
  const std::string tail = page.Finish(), head = page.Head(), html = head + data + tail;
  std::vector<std::string> blocks = DataBlocks(html);
  ASSERT_GE(blocks.size(), 4u);
  for (size_t k = 0; k + 1 < blocks.size(); ++k) {
    if (blocks[k].find(rows[4].record.Expression) == std::string::npos) {
      EXPECT_LE(blocks[k].size(), kPiece) << k;
    }
  }
  std::vector<json::Value> read = DataRows(html);
  ASSERT_EQ(read.size(), rows.size());
  Result<json::Value> index = json::ParseDocument(blocks.back());
  ASSERT_TRUE(index.ok());
  const json::Value* settings = nullptr;
  for (const json::Member& m : *index.value().AsObject()) {
    if (m.first == "settings") settings = &m.second;
  }
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(settings->AsArray()->size(), 2u) << "each distinct settings once";
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Array& row = *read[i].AsArray();
    EXPECT_EQ(*row[3].AsString(), rows[i].record.AlphaID);
    // The texts that repeat, across the pieces too: status, expression,
    // formatted time (the last place).
    ASSERT_NE(row[2].AsString(), nullptr) << i;
    EXPECT_EQ(*row[1].AsString(), rows[i].record.State) << i;
    EXPECT_EQ(*row[2].AsString(), rows[i].record.Expression) << i;
    EXPECT_EQ(*row.back().AsString(), rows[i].record.FormattedTime) << i;
    if (rows[i].settings.empty()) {
      EXPECT_TRUE(row[5].IsNull()) << i;
    } else {
      ASSERT_TRUE(row[5].IsNumber()) << i;
      EXPECT_EQ(*(*settings->AsArray())[static_cast<size_t>(row[5].NumberValue())].AsString(),
                rows[i].settings);
    }
  }
  // The first five rows in the table, and what a browser without scripts
  // is told.
  size_t trs = 0;
  for (size_t at = head.find("<tr class=\""); at != std::string::npos;
       at = head.find("<tr class=\"", at + 1)) {
    ++trs;
  }
  EXPECT_EQ(trs, 5u);
  EXPECT_NE(head.find("data-i=\"4\""), std::string::npos);
  EXPECT_EQ(head.find("data-i=\"5\""), std::string::npos);
  EXPECT_NE(head.find("本报告有 9 条记录，没有脚本时表格只列出前 5 条"), std::string::npos);
  EXPECT_NE(head.find("<b id=\"total\">9</b>"), std::string::npos);
  EXPECT_EQ(ReportHtml(rows).find("class=\"needscript\""), std::string::npos) << "a table whole";
  EXPECT_EQ(DataBlocks(ReportHtml(rows)).size(), 2u);
}

// Each row names its own source (batch and file) and settings, whether
// they change from one row to the next or come back: rows of the history's
// batches share its file and differ by their batch alone.
TEST(ReportPage, EachRowNamesItsSourceAndSettings) {
  struct Case {
    const char *file, *batch, *settings;
  };
  const Case cases[] = {{"result/history.sqlite", "批次 1", R"({"decay":4})"},
                        {"result/history.sqlite", "批次 1", R"({"decay":4})"},
                        {"result/history.sqlite", "批次 2", R"({"decay":4})"},
                        {"result/history.sqlite", "批次 1", ""},
                        {"result/a.json", "", R"({"decay":5})"},
                        {"result/history.sqlite", "批次 2", R"({"decay":4})"}};
  std::vector<ReportRow> rows;
  for (const Case& c : cases) {
    rows.push_back(Row(1, 1, 1, c.file));
    rows.back().batch = c.batch;
    rows.back().settings = c.settings;
  }
  const std::string page = ReportHtml(rows);
  Result<json::Value> index = json::ParseDocument(DataBlocks(page).back());
  ASSERT_TRUE(index.ok());
  const json::Array& sources = *index.value().Find("sources")->AsArray();
  const json::Array& settings = *index.value().Find("settings")->AsArray();
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(settings.size(), 2u);
  std::vector<json::Value> read = DataRows(page);
  ASSERT_EQ(read.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Array& row = *read[i].AsArray();
    ASSERT_TRUE(row[0].IsNumber()) << i;
    const json::Array& source = *sources.at(static_cast<size_t>(row[0].NumberValue())).AsArray();
    EXPECT_EQ(*source[0].AsString(), rows[i].BatchName()) << i;
    EXPECT_EQ(*source[1].AsString(), rows[i].file) << i;
    if (rows[i].settings.empty()) {
      EXPECT_TRUE(row[5].IsNull()) << i;
    } else {
      ASSERT_TRUE(row[5].IsNumber()) << i;
      EXPECT_EQ(*settings.at(static_cast<size_t>(row[5].NumberValue())).AsString(), rows[i].settings) << i;
    }
  }
}

// Pieces of a row each: a text that repeats the row above is named by its
// number in the next piece, never written whole again (the script numbers
// every text written whole), so the texts after it keep their numbers.
TEST(ReportPage, TextsNamedAcrossPieces) {
  std::vector<ReportRow> rows;
  for (const char* e : {"a", "a", "a", "b", "c", "b", "c", "a"}) {
    rows.push_back(Row(1, 1, 1));
    rows.back().record.Expression = e;
  }
  ReportPage page(1, 0);
  std::string data;
  for (const ReportRow& r : rows) page.Add(r, data);
  const std::string tail = page.Finish(), html = page.Head() + data + tail;
  ASSERT_EQ(DataBlocks(html).size(), rows.size() + 1);
  size_t whole = 0;
  for (size_t at = data.find("\"a\""); at != std::string::npos; at = data.find("\"a\"", at + 1)) ++whole;
  EXPECT_EQ(whole, 1u) << data;
  std::vector<json::Value> read = DataRows(html);
  ASSERT_EQ(read.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string* e = (*read[i].AsArray())[2].AsString();
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(*e, rows[i].record.Expression) << i;
  }
}

// More distinct texts than a place remembers (2^16): those beyond are
// written whole each time they come, and every row still reads back its
// own, the early texts named by number, the late ones whole again.
TEST(ReportPage, MoreDistinctTextsThanItRemembers) {
  std::vector<ReportRow> rows;
  const int kDistinct = 70000;
  for (int i = 0; i < kDistinct + 40; ++i) {
    int e = i < kDistinct ? i : (i % 2 ? i - kDistinct : kDistinct - 1 - (i - kDistinct));
    rows.push_back(Row(1, 1, 1));
    rows.back().record.Expression = "e" + std::to_string(e);
  }
  std::vector<json::Value> read = DataRows(ReportHtml(rows));
  ASSERT_EQ(read.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string* e = (*read[i].AsArray())[2].AsString();
    ASSERT_NE(e, nullptr) << i;
    ASSERT_EQ(*e, rows[i].record.Expression) << i;
  }
}

// Ticks on round numbers: 1, 2 or 5 times a power of ten.
TEST(ReportPage, RoundTicks) {
  struct Case {
    double lo, hi;
    std::vector<double> ticks;
  };
  const Case cases[] = {
      {0.09, 0.95, {0.2, 0.4, 0.6, 0.8}},
      {0, 10, {0, 2, 4, 6, 8, 10}},
      {-0.37, 0.41, {-0.2, 0, 0.2, 0.4}},
      {-1.2, 2.7, {-1, 0, 1, 2}},
      {1, 1, {}},
      {0, kInf, {}},
      {kNaN, 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> got = RoundTicks(c.lo, c.hi);
    ASSERT_EQ(got.size(), c.ticks.size()) << c.lo << " " << c.hi;
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.ticks[k], 1e-12) << c.lo;
  }
  std::vector<double> huge = RoundTicks(-kMax, kMax);
  ASSERT_FALSE(huge.empty());
  for (double t : huge) EXPECT_TRUE(std::isfinite(t));
  EXPECT_EQ(TickLabel(0.2, 0.2), "0.2");
  EXPECT_EQ(TickLabel(-0.05, 0.05), "-0.05");
  EXPECT_EQ(TickLabel(4, 2), "4");
  EXPECT_EQ(TickLabel(1e308, 1e308), "1e+308");
}

}  // namespace
