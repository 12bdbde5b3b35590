// The output forms' rules: the quiet lines, the JSON lines' escapes, the
// exit status, and whole lines from several threads.
#include "run_events.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>
#include <vector>

#include "command_line.h"
#include "driver.h"
#include "json_reader.h"
#include "json_writer.h"
#include "output_pieces.h"

namespace {

SimulationResult Success(std::optional<PerformanceMetrics> m) {
  SimulationResult r;
  r.Status = "success";
  r.Expression = "rank(close)";
  r.AlphaID = "A1";
  r.Metrics = m;
  r.TimeCost = 61.5;
  r.FormattedTime = "1分1.50秒";
  r.Timestamp = "2024-01-02 03:04:05";
  return r;
}

TEST(QuietLine, OneLinePerOutcome) {
  PerformanceMetrics all;
  all.SharpeRatio = 1.23456, all.Fitness = -0.5, all.Turnover = 0.03;
  PerformanceMetrics some;
  some.Fitness = 2;
  SimulationResult failed;
  failed.Status = "failed";
  failed.Expression = "x";
  failed.Message = "提交失败，状态码: 400";
  failed.FormattedTime = "0秒";
  struct Case {
    size_t i, n;
    SimulationResult record;
    std::string line;
  } cases[] = {
      {0, 3, Success(all),
       "[1/3] ✓ Alpha ID: A1，夏普比率: 1.2346，适应度: -0.5000，换手率: 0.0300，耗时: 1分1.50秒\n"},
      {9, 10, Success(some),
       "[10/10] ✓ Alpha ID: A1，夏普比率: -，适应度: 2.0000，换手率: -，耗时: 1分1.50秒\n"},
      {1, 3, Success(std::nullopt),
       "[2/3] ✓ Alpha ID: A1，夏普比率: -，适应度: -，换手率: -，耗时: 1分1.50秒\n"},
      {2, 3, failed, "[3/3] ✗ 错误: 提交失败，状态码: 400，耗时: 0秒\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuietLine(c.i, c.n, c.record).text, c.line);
  // In colour: the mark of a success, a failure from its mark on.
  const StyledText good = QuietLine(0, 3, Success(all)), bad = QuietLine(2, 3, failed);
  ASSERT_EQ(good.spans.size(), 1u);
  EXPECT_EQ(good.text.substr(good.spans[0].begin, good.spans[0].end - good.spans[0].begin), "✓");
  EXPECT_EQ(good.spans[0].colour, Colour::kGreen);
  ASSERT_EQ(bad.spans.size(), 1u);
  EXPECT_EQ(bad.text.substr(bad.spans[0].begin, bad.spans[0].end - bad.spans[0].begin),
            "✗ 错误: 提交失败，状态码: 400，耗时: 0秒");
  EXPECT_EQ(bad.spans[0].colour, Colour::kRed);
}

TEST(TerminalSafeJson, EscapesWhatATerminalActsOnAndReadsBackTheSame) {
  const std::string text = "a\x7f b\xc2\x9b[2J c\xc2\x80 d\xc2\xa0 中\x1b\n";
  json::Value v(json::Object{});
  v.Append("t", text);
  const std::string line = TerminalSafeJson(json::WriteCompact(v));
  EXPECT_EQ(line, R"({"t":"a\u007f b\u009b[2J c\u0080 d)" "\xc2\xa0" R"( 中\u001b\n"})");
  Result<json::Value> back = json::ParseDocument(line);
  ASSERT_TRUE(back.ok()) << back.failure();
  EXPECT_EQ(back.value(), v);
}

TEST(FinalExitStatus, OnlyABatchRunToItsEndWithAFailure) {
  struct Case {
    int run;
    bool failOnError;
    size_t failed;
    int status;
  } cases[] = {
      {0, true, 1, kEntryFailedStatus}, {0, true, 0, 0},   {0, false, 2, 0},
      {1, true, 0, 1},                  {1, true, 1, 1},   {128 + SIGINT, true, 1, 128 + SIGINT},
      {128 + SIGTERM, false, 1, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FinalExitStatus(c.run, c.failOnError, c.failed), c.status)
        << c.run << " " << c.failOnError << " " << c.failed;
  }
}

TEST(EventOutput, JsonLinesWholeFromSeveralThreads) {
  Pieces sink;
  std::ostream raw(&sink);
  Console console(raw), errors(raw);
  EventOutput events(OutputForm::kJson, &console, &errors);
  constexpr size_t kThreads = 6, kEach = 50, kN = kThreads * kEach;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < kEach; ++k) {
        const size_t i = t * kEach + k;
        events.EntrySubmitted(i, kN, "e" + std::to_string(i), "https://h/p/" + std::to_string(i));
        SimulationResult r = Success(std::nullopt);
        r.Expression = "e" + std::to_string(i);
        events.EntryFinished(i, kN, EntryEnd{&r, "", {}});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(sink.pieces.size(), 2 * kN);
  std::vector<int> finished(kN, 0);
  for (const std::string& piece : sink.pieces) {
    ASSERT_FALSE(piece.empty());
    EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
    Result<json::Value> v = json::ParseDocument(piece);
    ASSERT_TRUE(v.ok()) << piece;
    const json::Value* record = v.value().Find("record");
    if (record == nullptr) continue;
    const size_t i = static_cast<size_t>(v.value().Find("position")->NumberValue()) - 1;
    ASSERT_LT(i, kN);
    SimulationResult r = Success(std::nullopt);
    r.Expression = "e" + std::to_string(i);
    EXPECT_EQ(*record, ToJson(r));
    ++finished[i];
  }
  EXPECT_EQ(finished, std::vector<int>(kN, 1));
}

// Quiet: the results file's name and a one-line summary at the end, a
// failed save told on standard error only; a failure before the batch is
// its own line.
TEST(EventOutput, QuietEndAndStartFailure) {
  std::vector<SimulationResult> results = {Success(std::nullopt), Success(std::nullopt)};
  results[1].Status = "failed";
  BatchEnd end;
  end.results = &results;
  end.totalSeconds = 7.5;
  end.resultsFile = "result/simulation_results-1.json";
  {
    std::ostringstream out, err;
    Console console(out), errors(err);
    EventOutput events(OutputForm::kQuiet, &console, &errors);
    events.BatchEnded(end);
    EXPECT_EQ(out.str(),
              "结果已保存到 result/simulation_results-1.json\n"
              "模拟结果: 共 2 个，成功 1 个，失败 1 个，总耗时 7.50秒\n");
    EXPECT_EQ(err.str(), "");
  }
  end.resultsFile.reset();
  end.saveFailure = "write result/x: EIO";
  end.recordsKeptAt = "result/history.sqlite 批次 1";
  {
    std::ostringstream out, err;
    Console console(out), errors(err);
    EventOutput events(OutputForm::kQuiet, &console, &errors);
    events.BatchEnded(end);
    EXPECT_EQ(out.str(), "模拟结果: 共 2 个，成功 1 个，失败 1 个，总耗时 7.50秒\n");
    EXPECT_EQ(err.str(),
              "保存结果失败: write result/x: EIO（已完成的记录保存在 result/history.sqlite 批次 1）\n");
  }
  std::ostringstream early;
  Console c2(early);
  EventOutput quiet(OutputForm::kQuiet, &c2, &c2);
  quiet.StartFailed("登录失败: x", "refused");
  EXPECT_EQ(early.str(), "登录失败: x\n");
}

}  // namespace
