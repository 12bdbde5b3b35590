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
#include "outcome_lines.h"

namespace {

SimulationResult Record(const std::string& status) {
  SimulationResult r;
  r.State = status;
  r.Expression = "rank(close)";
  r.AlphaID = status == "success" ? "A1" : "";
  r.Message = status == "success" ? "" : "因子模拟失败: 语法错误";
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
    std::function<void(TextView&)> tell;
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
         BatchEnd e;
         e.results = &results;
         e.totalSeconds = 7.5;
         e.resultsFile = "r/simulation_results-1.json";
         v.BatchEnded(e);
       },
       SummaryLines(results, 7.5).text + "结果已保存到 r/simulation_results-1.json\n"},
      {"not saved", 0,
       [&](TextView& v) {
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
    TextView view(&console, &errors);
    if (c.parallel > 0) {
      BatchBegin b{2, "alphas.json", "00"};
      b.parallel = c.parallel;
      view.BatchStarted(b);
    }
    c.tell(view);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
