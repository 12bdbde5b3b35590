// The regular text's wording: one case per line form of the text view,
// each an event told and the bytes it shows (standard output, standard
// error), with the "[i/n] " of parallel mode.
#include "text_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "json_reader.h"
#include "messages.h"
#include "outcome_lines.h"
#include "run_events.h"
#include "status_line.h"

namespace {

// A record whose ID and message follow from the status: "success" gets an Alpha ID and no message,
// and anything else gets a message and no ID. The rest is the same for both, so the differences in
// the lines come from the status.
SimulationResult Record(const std::string& status) {
  SimulationResult r;
  r.State = status;
  r.Expression = "rank(close)";
  r.AlphaID = status == "success" ? "A1" : "";
  r.Message = status == "success" ? "" : "因子模拟失败: 语法错误";
  r.TimeCost = 2.5;
  r.FormattedTime = "2.50秒";
  r.Timestamp = "2024-01-02 03:04:05";
  return r;
}

TEST(TextView, EachLineForm) {
  const SimulationResult success = Record("success"), failed = Record("failed");
  std::vector<SimulationResult> results = {success, failed};
  struct Case {
    const char* form;
    int parallel;  // BatchStarted's, told first (0: not told)
    // Called on a fresh view, so a case depends on no other. Where parallel is above 0, the text
    // of BatchStarted comes first and is part of the expected output.
    std::function<void(TextView&)> tell;
    // Left empty in nearly all cases, which also checks that nothing goes to standard error. The
    // plain warning is the one that does.
    std::string out, err = "";
  } cases[] = {
      {"loading account", 0, [](TextView& v) { v.StageBegun(Stage::kLoadingAccount); },
       "正在加载账号配置...\n"},
      {"loading alphas", 0, [](TextView& v) { v.StageBegun(Stage::kLoadingAlphas); },
       "正在加载Alpha表达式...\n"},
      {"logging in", 0, [](TextView& v) { v.StageBegun(Stage::kLoggingIn); },
       "\n正在登录Tavrin API...\n"},
      {"start failed", 0, [](TextView& v) { v.StartFailed("登录失败: x", "refused"); },
       "登录失败: x\n"},
      {"resuming", 0, [](TextView& v) { v.Resuming("r/history.sqlite 批次 2", 3, 5); },
       "继续未完成的批次 r/history.sqlite 批次 2: 已完成 3/5 个\n"},
      {"submitted twice", 0, [](TextView& v) { v.MaybeSubmittedTwice({2, 4}); },
       "注意: 第 2、4 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n"},
      {"hint", 0, [](TextView& v) { v.UnfinishedHint("h 批次 1"); },
       "提示: h 批次 1 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume 继续；"
       "本次重新运行全部表达式\n"},
      {"login 201", 0, [](TextView& v) { v.LoginAnswered(201); }, "登录状态: 201\n登录成功!\n"},
      {"login 401", 0, [](TextView& v) { v.LoginAnswered(401); }, "登录状态: 401\n"},
      {"batch started", 0,
       [](TextView& v) { v.BatchStarted(BatchBegin{2, "alphas.json", "00"}); },
       "\n开始Alpha因子模拟...\n"},
      {"batch started, all done", 0,
       [](TextView& v) {
         BatchBegin b{2, "alphas.json", "00"};
         // With nothing left to simulate, the heading about starting the simulations is held back
         // and the call prints nothing.
         b.simulating = false;
         v.BatchStarted(b);
       },
       ""},
      {"skipped", 2, [&](TextView& v) { v.EntrySkipped(0, 2, success); },
       "\n开始Alpha因子模拟...\n"
       "跳过第 1 个因子: 已有成功的模拟 (Alpha ID: A1, 2024-01-02 03:04:05)\n"},
      {"refetching", 0, [&](TextView& v) { v.EntryRefetching(1, 2, success); },
       "第 2 个因子已有成功的模拟 (Alpha ID: A1, 2024-01-02 03:04:05)，但没有指标，重新获取指标\n"},
      {"pause", 0, [](TextView& v) { v.Pausing(3); }, "\n等待 3.00 秒后开始下一个...\n"},
      {"fewer workers", 0, [](TextView& v) { v.FewerWorkers(1); },
       "警告: 无法启动更多线程，同时运行 1 个\n"},
      {"interrupted", 0, [](TextView& v) { v.BatchStopping(""); },
       "\n已中断，正在保存已完成的结果...\n"},
      {"halted", 0, [](TextView& v) { v.BatchStopping("write h: no mark"); },
       "\n已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch --resume 继续: "
       "write h: no mark\n正在保存已完成的结果...\n"},
      {"saved", 0,
       [&](TextView& v) {
         // The expected text takes the summary from SummaryLines with the same results and
         // seconds, so this case fixes the order, the summary first and then the file. The English
         // test below writes the summary out word for word.
         BatchEnd e;
         e.results = &results;
         e.totalSeconds = 7.5;
         e.resultsFile = "r/simulation_results-1.json";
         v.BatchEnded(e);
       },
       SummaryLines(results, 7.5).text + "结果已保存到 r/simulation_results-1.json\n"},
      {"not saved", 0,
       [&](TextView& v) {
         // The seconds are left at their default, matching the 0 given to SummaryLines. The failed
         // save is told on standard output here, after the summary, whereas --quiet puts it on
         // standard error.
         BatchEnd e;
         e.results = &results;
         e.saveFailure = "write r/x: EIO";
         e.recordsKeptAt = "h 批次 1";
         v.BatchEnded(e);
       },
       SummaryLines(results, 0).text + "保存结果失败: write r/x: EIO（已完成的记录保存在 h 批次 1）\n"},
      {"unfinished kept", 0, [](TextView& v) { v.UnfinishedKept("h 批次 1"); },
       "未完成的批次记录在 h 批次 1，可用 tavrin-batch --resume 继续\n"},
      {"warning", 0, [](TextView& v) { v.Warning("警告: x"); }, "", "警告: x\n"},
      {"entry begun", 0,
       [](TextView& v) {
         // The whole entry is shown in the map[...] form, where a JSON null reads <nil>. Index 0
         // becomes number 1, while the total of 3 comes from the call itself.
         v.EntryBegun(0, 3, json::ParseDocument(R"({"expression":"a","settings":null})").value());
       },
       "\n============================================\n开始第 1 个因子模拟 (共 3 个)\n"
       "因子: map[expression:a settings:<nil>]\n============================================\n"},
      {"entry begun, parallel", 2,
       [](TextView& v) { v.EntryBegun(1, 2, json::ParseDocument(R"({"expression":"a"})").value()); },
       "\n开始Alpha因子模拟...\n"
       "\n[2/2] ============================================\n[2/2] 开始第 2 个因子模拟 (共 2 个)\n"
       "[2/2] 因子: map[expression:a]\n[2/2] ============================================\n"},
      {"entry finished", 0, [&](TextView& v) { v.EntryFinished(0, 2, EntryEnd{&failed, "platform", {}}); },
       ResultLines(failed).text},
      {"entry finished with repeats, parallel", 2,
       [&](TextView& v) { v.EntryFinished(0, 2, EntryEnd{&success, "", {1}}); },
       "\n开始Alpha因子模拟...\n[1/2] ✓ 因子模拟成功: rank(close)\n[1/2]   耗时: 2.50秒，Alpha ID: A1\n"
       "[2/2] 跳过第 2 个因子: 与第 1 个因子相同，沿用其结果\n"},
      {"retry", 0,
       [](TextView& v) { v.Retrying(kNoEntry, RetryNote{RequestKind::kLogin, 1, 3, 1.5, "状态码 503"}); },
       "重试 1/3: 1.50 秒后重新发送登录请求 (原因: 状态码 503)\n"},
      {"retry of an entry, parallel", 2,
       [](TextView& v) { v.Retrying(0, RetryNote{RequestKind::kFigures, 2, 2, 4, "x"}); },
       "\n开始Alpha因子模拟...\n[1/2] 重试 2/2: 4.00 秒后重新发送指标请求 (原因: x)\n"},
      {"busy", 0, [](TextView& v) { v.Busy(0, BusyWait{5, false, "", 0}); },
       "模拟提交状态: 429\n平台同时运行的模拟已满，5.00 秒后重新提交\n"},
      {"busy, first with none in flight", 0,
       [](TextView& v) { v.Busy(0, BusyWait{5, true, "map[message:full]", 180}); },
       "模拟提交状态: 429\n平台同时运行的模拟已满，5.00 秒后重新提交\n"
       "平台的消息: map[message:full]（本批次没有运行中的模拟，最多等待 180 秒）\n"},
      {"submission answered", 0, [](TextView& v) { v.SubmissionAnswered(0, 201, std::nullopt); },
       "模拟提交状态: 201\n"},
      {"submission given up", 0, [](TextView& v) { v.SubmissionAnswered(0, 429, 180.25); },
       "模拟提交状态: 429\n本批次没有运行中的模拟，平台仍然已满 (已等待 180.25 秒)，不再重新提交\n"},
      {"following", 0, [](TextView& v) { v.Following(0, "https://h/p/1", false); },
       "进度URL: https://h/p/1\n"},
      {"following, resumed", 0, [](TextView& v) { v.Following(0, "https://h/p/1", true); },
       "继续查询进度: https://h/p/1\n"},
      {"waiting", 0, [](TextView& v) { v.Waiting(0, 2.5); }, "等待 2.50 秒...\n"},
      {"unexpected answer", 0, [](TextView& v) { v.UnexpectedAnswer(0, "map[status:DONE]"); },
       "当前状态: map[status:DONE]\n"},
      {"alpha made", 0, [](TextView& v) { v.AlphaMade(0, "A1"); }, "生成的Alpha ID: A1\n"},
      {"figures failed", 0, [](TextView& v) { v.FiguresFailed(0, "HTTP状态码: 500"); },
       "警告: 获取Alpha指标失败: HTTP状态码: 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::ostringstream out, err;
    Console console(out, Env::Default()), errors(err, Env::Default());
    // No language is given, so the view speaks Chinese, its default.
    TextView view(&console, &errors);
    if (c.parallel > 0) {
      // The number of entries has to be told here because calls such as Retrying give just an
      // index: the 2 in "[1/2]" comes from this batch. In parallel mode the lines about a running
      // entry get the mark, also a line that is empty but for its ruler; the skipped line goes
      // without one, since its wording names the entry.
      BatchBegin b{2, "alphas.json", "00"};
      b.parallel = c.parallel;
      view.BatchStarted(b);
    }
    c.tell(view);
    EXPECT_EQ(out.str(), c.out);
    // Checked in all cases, so a line sent to the wrong stream fails twice, once for being absent
    // and once for being there.
    EXPECT_EQ(err.str(), c.err);
  }
}

// The same forms in English, with the summary, the outcomes, the status
// line and --quiet's lines written out: no CJK character in any of them,
// the records' times shown from their seconds (the results file keeps its
// "2.50秒").
TEST(TextView, EachLineFormInEnglish) {
  SimulationResult success = Record("success"), failed = Record("failed");
  // A record's message is shown as it stands, whatever the language of the view, so the Chinese
  // one has to be replaced for the CJK check to hold. The formatted times are left in Chinese on
  // purpose: the view must not print them.
  failed.Message = "the simulation failed: syntax error";
  // Two of the figures are set. The list under an entry names just those two, while the quiet line
  // keeps fixed places and shows "-" for the fitness and the turnover.
  PerformanceMetrics m;
  m.SharpeRatio = 1.23456;
  m.AnnualReturn = 0.1;
  success.Metrics = m;
  // An entry ended before it took any time. Its time must read "0 s" and not "0.00 s", matching
  // the "0秒" of the record.
  SimulationResult neverRan = failed;
  neverRan.TimeCost = 0;
  neverRan.FormattedTime = "0秒";
  std::vector<SimulationResult> results = {success, failed};
  // Written for a total of 75.5 seconds, that is 1 min 15.50 s, so the cases using it must set
  // that total. A failed entry keeps its Alpha ID line with nothing after the colon, and the blank
  // line after each entry is part of the text.
  const std::string summary =
      "\n============================================\nSummary of the simulations\n"
      "============================================\nExpressions simulated: 2\nSucceeded: 1\n"
      "Failed: 1\nTotal time: 1 min 15.50 s\n============================================\n"
      "1. ✓ rank(close)\n   Status: success\n   Time: 2.50 s\n   Alpha ID: A1\n\n"
      "2. ✗ rank(close)\n   Status: failed\n   Time: 2.50 s\n   Alpha ID: \n"
      "   Reason: the simulation failed: syntax error\n\n";
  struct Case {
    const char* form;
    int parallel;  // BatchStarted's, told first (0: not told)
    std::function<void(TextView&)> tell;
    std::string out, err = "";
  } cases[] = {
      {"loading account", 0, [](TextView& v) { v.StageBegun(Stage::kLoadingAccount); },
       "Loading the account...\n"},
      {"loading alphas", 0, [](TextView& v) { v.StageBegun(Stage::kLoadingAlphas); },
       "Loading the alpha expressions...\n"},
      {"logging in", 0, [](TextView& v) { v.StageBegun(Stage::kLoggingIn); },
       "\nLogging in to the Tavrin API...\n"},
      {"resuming", 0, [](TextView& v) { v.Resuming("r/history.sqlite batch 2", 3, 5); },
       "Resuming the unfinished batch r/history.sqlite batch 2: 3/5 done\n"},
      {"submitted twice", 0,
       [](TextView& v) {
         // These are positions that already count from 1, so 2 and 4 are shown unchanged. The
         // index arguments of the other calls count from 0 and are raised by one.
         v.MaybeSubmittedTwice({2, 4});
       },
       "note: expressions 2, 4 were being submitted when the last run ended; the platform may "
       "have them; they are submitted again and may be simulated twice\n"},
      {"hint", 0, [](TextView& v) { v.UnfinishedHint("h batch 1"); },
       "hint: h batch 1 holds an unfinished batch of this alphas.json, which tavrin-batch "
       "--resume takes up; this run runs every expression again\n"},
      {"plan", 0, [](TextView& v) { v.PlanTold(2, "--sweep decay=4,8", 6); },
       "Combinations of settings: 2 (--sweep decay=4,8), submissions: 6\n"},
      {"login 201", 0, [](TextView& v) { v.LoginAnswered(201); },
       "Login status: 201\nLogged in!\n"},
      {"batch started", 0,
       [](TextView& v) {
         // Parallel is left at its default, and the heading is the same as with two workers.
         v.BatchStarted(BatchBegin{2, "alphas.json", "00"});
       },
       "\nSimulating the alphas...\n"},
      {"skipped", 0, [&](TextView& v) { v.EntrySkipped(0, 2, success); },
       "Skipping expression 1: already simulated successfully (Alpha ID: A1, "
       "2024-01-02 03:04:05)\n"},
      {"refetching", 0, [&](TextView& v) { v.EntryRefetching(1, 2, success); },
       "Expression 2: already simulated successfully (Alpha ID: A1, 2024-01-02 03:04:05), but "
       "without figures; fetching them again\n"},
      {"pause", 0, [](TextView& v) { v.Pausing(3); }, "\nWaiting 3.00 s before the next one...\n"},
      {"fewer workers", 0, [](TextView& v) { v.FewerWorkers(1); },
       "warning: no more threads could be started; running 1 at once\n"},
      {"interrupted", 0, [](TextView& v) { v.BatchStopping(""); },
       "\nInterrupted; saving the finished results...\n"},
      {"halted", 0, [](TextView& v) { v.BatchStopping("write h: no mark"); },
       "\nSubmitting stopped: a submission could not be marked in the history; tavrin-batch "
       "--resume runs the simulations not sent: write h: no mark\n"
       "Saving the finished results...\n"},
      {"saved", 0,
       [&](TextView& v) {
         // The same results as in the next case, so the two differ in their last line alone.
         BatchEnd e;
         e.results = &results;
         e.totalSeconds = 75.5;
         e.resultsFile = "r/simulation_results-1.json";
         v.BatchEnded(e);
       },
       summary + "Results saved to r/simulation_results-1.json\n"},
      {"not saved", 0,
       [&](TextView& v) {
         BatchEnd e;
         e.results = &results;
         e.totalSeconds = 75.5;
         // No resultsFile is set, so no saved line appears. The place of the kept records is put
         // in brackets after the reason, which is shown as given.
         e.saveFailure = "write r/x: EIO";
         e.recordsKeptAt = "h batch 1";
         v.BatchEnded(e);
       },
       summary +
           "Saving the results failed: write r/x: EIO (the finished records are kept in h batch "
           "1)\n"},
      {"unfinished kept", 0, [](TextView& v) { v.UnfinishedKept("h batch 1"); },
       "The unfinished batch is kept in h batch 1; tavrin-batch --resume takes it up\n"},
      {"warning of the table", 0,
       [](TextView& v) {
         // Warned takes a message of the table with its arguments and words it in the view's
         // language, so this text is English without the caller choosing it. Warning, in the
         // Chinese test, is handed finished text instead. Both write to standard error.
         v.Warned(Notice{Msg::kHistoryUnusable, {"disk full"}});
       },
       "",
       "warning: the history cannot be used; this batch's progress is not recorded: disk full\n"},
      {"entry begun", 0,
       [](TextView& v) {
         // The first line of the block is empty, so entries stand apart on the screen. The words
         // around the map are translated and the map itself is not.
         v.EntryBegun(0, 3, json::ParseDocument(R"({"expression":"a","settings":null})").value());
       },
       "\n============================================\nSimulating expression 1 (of 3)\n"
       "Alpha: map[expression:a settings:<nil>]\n============================================\n"},
      {"entry failed", 0,
       [&](TextView& v) {
         // The code "platform" does not appear in the text; it is the JSON form that shows it. The
         // time is made from the record's 2.5 seconds.
         v.EntryFinished(0, 2, EntryEnd{&failed, "platform", {}});
       },
       "✗ Simulation failed: rank(close)\n  Time: 2.50 s, error: the simulation failed: syntax "
       "error\n"},
      {"entry that never ran", 0,
       [&](TextView& v) {
         // The zero time is worded apart from the two-decimal form, and the code "interrupted" is
         // not shown here either.
         v.EntryFinished(0, 2, EntryEnd{&neverRan, "interrupted", {}});
       },
       "✗ Simulation failed: rank(close)\n  Time: 0 s, error: the simulation failed: syntax "
       "error\n"},
      {"entry succeeded with repeats, parallel", 2,
       [&](TextView& v) {
         // The 1 is the index of a second entry with the same content. It gets a line of its own
         // under its own mark, [2/2], and points back to expression 1; the lines of the result
         // itself stay under [1/2].
         v.EntryFinished(0, 2, EntryEnd{&success, "", {1}});
       },
       "\nSimulating the alphas...\n[1/2] ✓ Simulation succeeded: rank(close)\n"
       "[1/2]   Time: 2.50 s, Alpha ID: A1\n[1/2]   Key figures:\n"
       "[1/2]     Sharpe ratio: 1.2346\n[1/2]     Annual return: 0.1000\n"
       "[2/2] Skipping expression 2: the same as expression 1, whose result it takes\n"},
      {"retry", 0,
       [](TextView& v) {
         // The reason is printed as it comes, so it has to be made in English by StatusReason
         // before the call. With kNoEntry the retry belongs to the login and to no entry.
         v.Retrying(kNoEntry,
                    RetryNote{RequestKind::kLogin, 1, 3, 1.5, StatusReason(503, Language::kEn)});
       },
       "retry 1/3: sending the login request again in 1.50 s (reason: status 503)\n"},
      {"retry of each request", 0,
       [](TextView& v) {
         // One call for each kind of request that belongs to an entry, since each kind has its own
         // word in the line. Outside parallel mode the index 0 leaves no mark.
         v.Retrying(0, RetryNote{RequestKind::kSubmission, 1, 2, 1, "x"});
         v.Retrying(0, RetryNote{RequestKind::kProgress, 1, 2, 1, "x"});
         v.Retrying(0, RetryNote{RequestKind::kFigures, 2, 2, 4, "x"});
       },
       "retry 1/2: sending the simulation request again in 1.00 s (reason: x)\n"
       "retry 1/2: sending the progress request again in 1.00 s (reason: x)\n"
       "retry 2/2: sending the figures request again in 4.00 s (reason: x)\n"},
      {"busy, first with none in flight", 0,
       [](TextView& v) {
         // The true says that this batch has nothing running that could free a place. It adds the
         // third line with the platform's own message and the limit of 180 seconds; the Chinese
         // test also has the case without it, which ends after two lines.
         v.Busy(0, BusyWait{5, true, "map[message:full]", 180});
       },
       "Submission status: 429\nThe platform runs as many simulations as it allows; submitting "
       "again in 5.00 s\nThe platform's message: map[message:full] (this batch has no "
       "simulation running; waiting at most 180 s)\n"},
      {"submission given up", 0, [](TextView& v) { v.SubmissionAnswered(0, 429, 180.25); },
       "Submission status: 429\nThis batch has no simulation running and the platform is still "
       "full (waited 180.25 s); not submitting again\n"},
      {"following", 0, [](TextView& v) { v.Following(0, "https://h/p/1", false); },
       "Progress URL: https://h/p/1\n"},
      {"following, resumed", 0, [](TextView& v) { v.Following(0, "https://h/p/1", true); },
       "Following the progress again: https://h/p/1\n"},
      {"waiting", 0, [](TextView& v) { v.Waiting(0, 2.5); }, "Waiting 2.50 s...\n"},
      {"unexpected answer", 0, [](TextView& v) { v.UnexpectedAnswer(0, "map[status:DONE]"); },
       "Current status: map[status:DONE]\n"},
      {"alpha made", 0, [](TextView& v) { v.AlphaMade(0, "A1"); }, "Alpha ID made: A1\n"},
      {"figures failed", 0, [](TextView& v) { v.FiguresFailed(0, "HTTP status: 500"); },
       "warning: fetching the alpha's figures failed: HTTP status: 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::ostringstream out, err;
    Console console(out, Env::Default()), errors(err, Env::Default());
    // The language is fixed when the view is made, so the heading told next is in English as well.
    TextView view(&console, &errors, Language::kEn);
    if (c.parallel > 0) {
      // Told before the case's event for the same reason as in the Chinese test: the view takes
      // the number of entries and the parallel mode from it.
      BatchBegin b{2, "alphas.json", "00"};
      b.parallel = c.parallel;
      view.BatchStarted(b);
    }
    c.tell(view);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // Looks at both streams together, the heading included. This catches a phrase left
    // untranslated as well as a record's Chinese time slipping through.
    EXPECT_FALSE(ContainsCjk(out.str() + err.str()));
  }

  // The status line, and the lines of --quiet.
  StatusFields f;
  // 65 seconds are shown as 1:05. From an hour on the hours are added: 3700 = 3600 + 60 + 40 reads
  // 1:01:40.
  f.done = 3, f.total = 10, f.succeeded = 2, f.failed = 1, f.elapsed = 65;
  f.estimate = true, f.remaining = 3700;
  // The first wait is the pause before the next entry and reads "next waiting 0:02". The second
  // belongs to the entry of index 1 and has 4 seconds left.
  f.waits = {{true, 0, 2}, {false, 1, 4}};
  EXPECT_EQ(StatusLine(f, 200, Language::kEn),
            "done 3/10 · succeeded 2 · failed 1 · elapsed 1:05 · left about 1:01:40 · next "
            "waiting 0:02 · waiting 0:04");
  // Now the wait of an entry names it, index 1 as [2], because several can wait at once. The pause
  // before the next entry stays unmarked.
  f.parallel = true;
  EXPECT_EQ(StatusLine(f, 200, Language::kEn),
            "done 3/10 · succeeded 2 · failed 1 · elapsed 1:05 · left about 1:01:40 · next "
            "waiting 0:02 · [2] waiting 0:04");
  // Whole parts are dropped from the end until the line fits. "done 3/10 · succeeded 2" takes 23
  // columns, and " · failed 1" would bring it to 34, past the 30 allowed.
  EXPECT_EQ(StatusLine(f, 30, Language::kEn), "done 3/10 · succeeded 2");
  // The time comes from the record's seconds here too, and the unset figures keep their places.
  EXPECT_EQ(QuietLine(0, 2, success, Language::kEn).text,
            "[1/2] ✓ Alpha ID: A1, Sharpe: 1.2346, fitness: -, turnover: -, time: 2.50 s\n");
  // A time of zero has the same short form as in the regular text.
  EXPECT_EQ(QuietLine(1, 2, neverRan, Language::kEn).text,
            "[2/2] ✗ error: the simulation failed: syntax error, time: 0 s\n");
  // Unlike the two lines above, this one is returned as a plain string; its newline is part of it.
  EXPECT_EQ(QuietSummaryLine(results, 7.5, Language::kEn),
            "Results: 2 in all, 1 succeeded, 1 failed, total time 7.50 s\n");
}

}  // namespace
