// The output forms' rules: the quiet lines, the JSON lines' escapes, the
// exit status, and whole lines from several threads.
#include "run_events.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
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
  r.State = "success";
  r.Expression = "rank(close)";
  r.AlphaID = "A1";
  r.Metrics = m;
  r.TimeCost = 61.5;
  r.FormattedTime = "1分1.50秒";
  r.Timestamp = "2024-01-02 03:04:05";
  return r;
}

TEST(QuietLine, OneLinePerOutcome) {
  // These are the three figures the quiet line shows. The second set leaves two of them unset, and
  // those must appear as "-" and not as 0.
  PerformanceMetrics all;
  all.SharpeRatio = 1.23456, all.Fitness = -0.5, all.Turnover = 0.03;
  PerformanceMetrics some;
  some.Fitness = 2;
  SimulationResult failed;
  failed.State = "failed";
  failed.Expression = "x";
  failed.Message = "提交失败，状态码: 400";
  failed.FormattedTime = "0秒";
  struct Case {
    // i is the index from 0, and the line shows i + 1: index 9 of 10 reads [10/10].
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
  // The red runs from the mark to the end of the words and leaves out the newline, so the colour
  // is closed before the line ends.
  EXPECT_EQ(bad.text.substr(bad.spans[0].begin, bad.spans[0].end - bad.spans[0].begin),
            "✗ 错误: 提交失败，状态码: 400，耗时: 0秒");
  EXPECT_EQ(bad.spans[0].colour, Colour::kRed);
}

TEST(TerminalSafeJson, EscapesWhatATerminalActsOnAndReadsBackTheSame) {
  // Holds DEL, the controls U+009B and U+0080 in their two-byte UTF-8 form, U+00A0, a Chinese
  // character, ESC and a newline. The space after \x7f also ends that escape; the b would
  // otherwise be read as one more hex digit.
  const std::string text = "a\x7f b\xc2\x9b[2J c\xc2\x80 d\xc2\xa0 中\x1b\n";
  json::Value v(json::Object{});
  v.Append("t", text);
  const std::string line = TerminalSafeJson(json::WriteCompact(v));
  // DEL and the two controls between U+0080 and U+009F are escaped. U+00A0 lies just past that
  // range and stays as its two bytes, which is why the raw literal is broken off around it; the
  // Chinese character stays too.
  EXPECT_EQ(line, R"({"t":"a\u007f b\u009b[2J c\u0080 d)" "\xc2\xa0" R"( 中\u001b\n"})");
  // The escapes change the spelling and not the value, so a reader of the JSON gets the original
  // string back.
  Result<json::Value> back = json::ParseDocument(line);
  ASSERT_TRUE(back.ok()) << back.failure();
  EXPECT_EQ(back.value(), v);
}

TEST(FinalExitStatus, OnlyABatchRunToItsEndWithAFailure) {
  struct Case {
    // The status of the run itself. When it is not 0 it wins over failed entries, so 128 plus the
    // signal's number survives even with failOnError set; kEntryFailedStatus needs a run of 0, the
    // option, and at least one failure.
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
  // Standard output and standard error share one sink, so whatever either of them writes is
  // counted in the pieces below.
  Console console(raw, Env::Default()), errors(raw, Env::Default());
  EventOutput events(OutputForm::kJson, &console, &errors);
  // 6 threads of 50 entries make 300 entries, and two events for each make the 600 pieces expected
  // after the join.
  constexpr size_t kThreads = 6, kEach = 50, kN = kThreads * kEach;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // names are captured by reference and outlive the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < kEach; ++k) {
        // Gives the threads separate ranges of indexes, so no entry is told twice: thread 2 at k =
        // 3 tells entry 103.
        const size_t i = t * kEach + k;
        events.EntrySubmitted(i, kN, "e" + std::to_string(i), "https://h/p/" + std::to_string(i));
        SimulationResult r = Success(std::nullopt);
        r.Expression = "e" + std::to_string(i);
        // EntryEnd holds a pointer to r, which lives until the end of this turn of the loop, so
        // the record must be used within the call.
        events.EntryFinished(i, kN, EntryEnd{&r, "", {}});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(sink.pieces.size(), 2 * kN);
  std::vector<int> finished(kN, 0);
  for (const std::string& piece : sink.pieces) {
    // Needed before the next check: for an empty piece both find's npos and size() - 1 wrap to the
    // same largest number, and the comparison would pass.
    ASSERT_FALSE(piece.empty());
    // The first newline is also the last byte, so a piece is exactly one line, neither cut nor
    // joined to another.
    EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
    Result<json::Value> v = json::ParseDocument(piece);
    ASSERT_TRUE(v.ok()) << piece;
    const json::Value* record = v.value().Find("record");
    // The submitted events carry no record and are passed over here; their part in the test is the
    // count, the newline and the parse.
    if (record == nullptr) continue;
    // Positions in the JSON count from 1. A position of 0 would wrap to a huge index, which the
    // check below stops before it is used on the vector.
    const size_t i = static_cast<size_t>(v.value().Find("position")->NumberValue()) - 1;
    ASSERT_LT(i, kN);
    SimulationResult r = Success(std::nullopt);
    r.Expression = "e" + std::to_string(i);
    // The record is built again from the position alone, so a line that mixed one thread's
    // position with another's record would differ.
    EXPECT_EQ(*record, ToJson(r));
    ++finished[i];
  }
  // One for each index: no finished entry is lost and none is told twice.
  EXPECT_EQ(finished, std::vector<int>(kN, 1));
}

// --json: one object per event, with the position (null for none), a
// code on every failure and interrupt, and the notices that a script must
// not miss on standard error as well.
TEST(EventOutput, JsonObjectPerEvent) {
  SimulationResult ok = Success(std::nullopt), bad = Success(std::nullopt);
  // Only the state and the message differ from the success, so the failed record keeps its Alpha
  // ID and time in the JSON.
  bad.State = "failed";
  bad.Message = "发送模拟请求失败: reset";
  const std::string okJson = json::WriteCompact(ToJson(ok));
  const std::string badJson = json::WriteCompact(ToJson(bad));
  std::vector<SimulationResult> results = {ok, bad};
  struct Case {
    const char* event;
    std::function<void(EventOutput&)> tell;
    // What comes after the batch_started line, without its last newline. A case that draws two
    // lines writes the newline between them itself; an empty string means that nothing more is
    // printed.
    std::string out, err = "";
  } cases[] = {
      {"error", [](EventOutput& e) { e.StartFailed("登录失败: x", "refused"); },
       R"({"event":"error","message":"登录失败: x","code":"refused"})"},
      {"batch_resumed", [](EventOutput& e) { e.Resuming("h 批次 2", 1, 3); },
       R"({"event":"batch_resumed","batch":"h 批次 2","done":1,"entries":3})"},
      {"maybe_submitted_twice", [](EventOutput& e) { e.MaybeSubmittedTwice({2}); },
       R"({"event":"maybe_submitted_twice","positions":[2]})",
       "注意: 第 2 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n"},
      {"entry_skipped", [&](EventOutput& e) { e.EntrySkipped(1, 3, ok); },
       R"({"event":"entry_skipped","position":2,"entries":3,"reason":"done","record":)" + okJson +
           "}"},
      {"entry_finished", [&](EventOutput& e) { e.EntryFinished(0, 3, EntryEnd{&bad, "transport", {2}}); },
       R"({"event":"entry_finished","position":1,"entries":3,"record":)" + badJson +
           R"(,"code":"transport"})" "\n" +
           R"({"event":"entry_skipped","position":3,"entries":3,"reason":"repeat","same_as":1,)"
           R"("record":)" + badJson + "}"},
      {"entry_finished, success", [&](EventOutput& e) { e.EntryFinished(0, 3, EntryEnd{&ok, "", {}}); },
       R"({"event":"entry_finished","position":1,"entries":3,"record":)" + okJson +
           R"(,"code":null})"},
      {"retry",
       [](EventOutput& e) { e.Retrying(kNoEntry, RetryNote{RequestKind::kLogin, 1, 2, 1.5, "状态码 503"}); },
       R"({"event":"retry","position":null,"request":"login","retry":1,"retries":2,)"
       R"("wait_seconds":1.5,"reason":"状态码 503"})"},
      {"busy", [](EventOutput& e) { e.Busy(2, BusyWait{5, true, "map[m:full]", 180}); },
       R"({"event":"busy","position":3,"entries":3,"wait_seconds":5,"code":"busy",)"
       R"("message":"map[m:full]"})"},
      {"batch_ended, interrupted and not saved",
       [&](EventOutput& e) {
         // No resultsFile is set, so results_file is null. The failed save has its own save_code
         // beside the batch's code, and the signal makes that one "interrupted"; a script can see
         // both.
         BatchEnd end;
         end.results = &results;
         end.totalSeconds = 2;
         end.saveFailure = "write r/x: EIO";
         end.signal = 2;
         e.BatchEnded(end);
       },
       R"({"event":"batch_ended","count":2,"succeeded":1,"failed":1,"total_seconds":2,)"
       R"("results_file":null,"save_error":"write r/x: EIO","save_code":"save",)"
       R"("interrupted_by":2,"code":"interrupted"})"},
      {"batch_ended, halted",
       [&](EventOutput& e) {
         // Without a signal, haltedBy makes the code "history" while the file is still saved. The
         // seconds are left at their default, which shows as 0.
         BatchEnd end;
         end.results = &results;
         end.resultsFile = "r/s.json";
         end.haltedBy = "write h: no mark";
         e.BatchEnded(end);
       },
       R"({"event":"batch_ended","count":2,"succeeded":1,"failed":1,"total_seconds":0,)"
       R"("results_file":"r/s.json","save_error":null,"save_code":null,)"
       R"("interrupted_by":null,"code":"history"})"},
      {"halted's line", [](EventOutput& e) { e.BatchStopping("write h: no mark"); }, "",
       "已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch --resume 继续: "
       "write h: no mark\n"},
      {"warning", [](EventOutput& e) { e.Warning("警告: x"); }, "", "警告: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::ostringstream out, err;
    // Two streams here, so that a notice meant for standard error is seen to go there and not into
    // the JSON lines.
    Console console(out, Env::Default()), errors(err, Env::Default());
    EventOutput events(OutputForm::kJson, &console, &errors);
    // The members left out keep their defaults, seen in the line below as resume false, parallel 1
    // and fail_on_error false.
    BatchBegin begin{3, "alphas.json", "00"};
    // Has to come before the case's own event: Busy and others are not given the number of
    // entries, and the 3 in the busy line comes from here.
    events.BatchStarted(begin);
    const std::string started = out.str();
    EXPECT_EQ(started,
              R"({"event":"batch_started","entries":3,"list":"alphas.json","list_sha256":"00",)"
              R"("resume":false,"parallel":1,"fail_on_error":false})" "\n");
    c.tell(events);
    // Cutting by the length of the first line leaves just what the case added.
    EXPECT_EQ(out.str().substr(started.size()), c.out.empty() ? "" : c.out + "\n");
    EXPECT_EQ(err.str(), c.err);
  }
}

// Quiet: the resume line and the notice on standard output, nothing of
// what only --json tells.
TEST(EventOutput, QuietShowsTheResumeLineAndTheNotice) {
  std::ostringstream out, err;
  Console console(out, Env::Default()), errors(err, Env::Default());
  EventOutput quiet(OutputForm::kQuiet, &console, &errors);
  // Of the seven calls from here on, two leave a trace. The start, the retry, the wait for a free
  // place, the skipped entry and the submission must stay silent.
  quiet.BatchStarted(BatchBegin{3, "alphas.json", "00"});
  quiet.Resuming("h 批次 2", 1, 3);
  quiet.MaybeSubmittedTwice({2});
  quiet.Retrying(0, RetryNote{RequestKind::kProgress, 1, 1, 1, "x"});
  quiet.Busy(0, BusyWait{5, false, "", 0});
  quiet.EntrySkipped(1, 3, Success(std::nullopt));
  quiet.EntrySubmitted(0, 3, "e", "https://h/p/1");
  EXPECT_EQ(out.str(),
            "继续未完成的批次 h 批次 2: 已完成 1/3 个\n"
            "注意: 第 2 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n");
  EXPECT_EQ(err.str(), "");
}

// Quiet: the results file's name and a one-line summary at the end, a
// failed save told on standard error only; a failure before the batch is
// its own line.
TEST(EventOutput, QuietEndAndStartFailure) {
  std::vector<SimulationResult> results = {Success(std::nullopt), Success(std::nullopt)};
  results[1].State = "failed";
  BatchEnd end;
  end.results = &results;
  end.totalSeconds = 7.5;
  end.resultsFile = "result/simulation_results-1.json";
  {
    std::ostringstream out, err;
    Console console(out, Env::Default()), errors(err, Env::Default());
    EventOutput events(OutputForm::kQuiet, &console, &errors);
    events.BatchEnded(end);
    // The name of the file comes before the summary, and 7.5 seconds are shown with two decimals.
    EXPECT_EQ(out.str(),
              "结果已保存到 result/simulation_results-1.json\n"
              "模拟结果: 共 2 个，成功 1 个，失败 1 个，总耗时 7.50秒\n");
    EXPECT_EQ(err.str(), "");
  }
  // The same end is used again, now without a file and with a failure. The summary must not
  // change, and the saved line must give way to the message on the other stream, with the place of
  // the kept records in brackets.
  end.resultsFile.reset();
  end.saveFailure = "write result/x: EIO";
  end.recordsKeptAt = "result/history.sqlite 批次 1";
  {
    std::ostringstream out, err;
    Console console(out, Env::Default()), errors(err, Env::Default());
    EventOutput events(OutputForm::kQuiet, &console, &errors);
    events.BatchEnded(end);
    EXPECT_EQ(out.str(), "模拟结果: 共 2 个，成功 1 个，失败 1 个，总耗时 7.50秒\n");
    EXPECT_EQ(err.str(),
              "保存结果失败: write result/x: EIO（已完成的记录保存在 result/history.sqlite 批次 1）\n");
  }
  std::ostringstream early;
  Console c2(early, Env::Default());
  // One console serves as both outputs, so this checks the text and not which stream it goes to.
  // The code "refused" is not part of the quiet line.
  EventOutput quiet(OutputForm::kQuiet, &c2, &c2);
  quiet.StartFailed("登录失败: x", "refused");
  EXPECT_EQ(early.str(), "登录失败: x\n");
}

}  // namespace
