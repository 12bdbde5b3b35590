// The whole run in-process, against the test platform, with the fake Env
// (its clock, sleeps, interrupt and faults): the batch loop's pauses,
// records, report and exit status.
#include "driver.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "batch.h"
#include "digest.h"
#include "fake_env.h"
#include "files.h"
#include "sync_count_vfs.h"
#include "history.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "messages.h"
#include "report_command.h"
#include "sample_record.h"
#include "temp_dir.h"
#include "run_events.h"
#include "test_platform.h"
#include "text_to.h"
#include "value_text.h"

namespace {

class DriverTest : public ::testing::Test {
 protected:
  RunSettings Options() {
    RunSettings o;
    o.client.baseURL = platform.Root();
    o.client.caFile = TestPlatform::CaFile();
    o.client.timeoutMs = 5000;
    o.accountFile = dir.File("account.json");
    o.alphaFile = dir.File("alphas.json");
    o.resultDir = dir.File("result");
    return o;
  }

  int Run(const RunSettings& o) { return Run(o, &env); }
  int Run(const RunSettings& o, Env* e) {
    if (form != OutputForm::kText) {
      Console console(out, Console::Terminal(), e), errorConsole(errors, Console::Terminal(), e);
      EventOutput events(form, &console, &errorConsole, o.language);
      return RunProgram(o, e, &events);
    }
    TextTo text(out, errors, e, o.language);
    return RunProgram(o, e, &text);
  }

  std::string HistoryPath() const { return dir.File("result") + "/history.sqlite"; }
  // How the console names batch `id`.
  std::string BatchName(int64_t id) const { return HistoryBatchName(HistoryPath(), id); }

  // An unfinished batch of `alphas` (n entries) in the history, with the
  // steps that `steps` records; its owner gone.
  int64_t Unfinished(const std::string& alphas, size_t n,
                     const std::function<void(HistoryBatch&)>& steps = nullptr) {
    History::Opening h = History::Open(HistoryPath(), HistorySettings(Env::Default()));
    EXPECT_TRUE(h.history) << h.failure;
    const json::Value list = json::ParseDocument(alphas).value();
    Result<std::unique_ptr<HistoryBatch>> b =
        h.history->Begin({"alphas.json", Sha256Hex(alphas), ""}, n, [&](size_t i) {
          SimulationRequest r;
          r.Regular = *(*list.AsArray())[i].Find("regular")->AsString();
          return r;
        });
    EXPECT_TRUE(b.ok()) << b.failure();
    if (steps) steps(*b.value());
    return b.value()->id();
  }

  // The batches of the history (none when there is none).
  std::vector<BatchInfo> Batches() const {
    if (!std::filesystem::exists(HistoryPath())) return {};
    History::Opening h = History::Open(HistoryPath(), HistorySettings(Env::Default()));
    return h.history ? h.history->Batches().value() : std::vector<BatchInfo>{};
  }
  size_t UnfinishedBatches() const {
    size_t k = 0;
    for (const BatchInfo& b : Batches()) k += !b.endedAt;
    return k;
  }

  // Scripts entry `n` to take `seconds` on the platform's clock (one wait)
  // and to end with `final`.
  void ScriptEntry(int n, const std::string& final, const std::string& wait = "2.5") {
    std::string progress = "/progress/" + std::to_string(n);
    submissions.push_back(Answer(201, "", {{"Location", platform.Root() + progress}}));
    platform.Script("POST", "/simulations", submissions);
    platform.Script("GET", progress, {Wait(wait), Answer(200, final)});
  }

  void Inputs(const std::string& alphas) {
    dir.Write("account.json", R"({"username":"u","password":"p"})");
    dir.Write("alphas.json", alphas);
    platform.Script("POST", "/authentication", {Answer(201)});
  }

  // The output with the results file's name masked.
  std::string Output() const {
    std::string s = out.str();
    std::string prefix = "结果已保存到 " + dir.File("result") + "/simulation_results-";
    size_t at = s.find(prefix);
    if (at != std::string::npos) {
      size_t end = s.find(".json\n", at);
      s.replace(at, end - at, "结果已保存到 <FILE>");
    }
    return s;
  }

  // The files in result/ whose names begin with `prefix`.
  size_t ResultFiles(const std::string& prefix = "simulation_results-") const {
    size_t n = 0;
    if (!std::filesystem::is_directory(dir.File("result"))) return 0;
    for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
      n += e.path().filename().string().rfind(prefix, 0) == 0;
    }
    return n;
  }


  size_t Submitted() const {
    size_t n = 0;
    for (const RecordedRequest& r : platform.Requests()) n += r.target == "/simulations";
    return n;
  }

  TestPlatform platform;
  TempDir dir;
  std::ostringstream out;
  std::ostringstream errors;  // the history's warnings
  OutputForm form = OutputForm::kText;  // --quiet, --json
  // Shared by the threads of a parallel batch.
  FakeEnv env;
  std::vector<Exchange> submissions;
};

const char kStart[] =
    "正在加载账号配置...\n"
    "正在加载Alpha表达式...\n"
    "\n"
    "正在登录Tavrin API...\n"
    "登录状态: 201\n"
    "登录成功!\n"
    "\n"
    "开始Alpha因子模拟...\n";

std::string Header(int i, int n, const std::string& expr) {
  return "\n============================================\n开始第 " + std::to_string(i) +
         " 个因子模拟 (共 " + std::to_string(n) + " 个)\n因子: map[expression:" + expr +
         " settings:<nil> type:<nil>]\n============================================\n";
}

TEST_F(DriverTest, ThreeEntriesTheMiddleOneFails) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"status": "ERROR", "message": "语法错误"})");
  ScriptEntry(3, R"({"alpha": "A3"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"returns":{"sharpe":1.23456}})")});
  platform.Script("GET", "/alphas/A3", {Answer(200, "{}")});
  EXPECT_EQ(Run(Options()), 0);
  // Each entry's wait, and a pause of 3 seconds between entries, none after
  // the last.
  EXPECT_EQ(env.Sleeps(), (std::vector<double>{2.5, 3, 2.5, 3, 2.5}));
  const std::string root = platform.Root();
  const std::string expected =
      std::string(kStart) + Header(1, 3, "a") +
      "模拟提交状态: 201\n进度URL: " + root + "/progress/1\n等待 2.50 秒...\n"
      "生成的Alpha ID: A1\n✓ 因子模拟成功: a\n  耗时: 2.50秒，Alpha ID: A1\n  关键指标:\n"
      "    夏普比率: 1.2346\n"
      "\n等待 3.00 秒后开始下一个...\n" +
      Header(2, 3, "b") +
      "模拟提交状态: 201\n进度URL: " + root + "/progress/2\n等待 2.50 秒...\n"
      "✗ 因子模拟失败: b\n  耗时: 0秒，错误: 因子模拟失败: 语法错误\n"
      "\n等待 3.00 秒后开始下一个...\n" +
      Header(3, 3, "c") +
      "模拟提交状态: 201\n进度URL: " + root + "/progress/3\n等待 2.50 秒...\n"
      "生成的Alpha ID: A3\n✓ 因子模拟成功: c\n  耗时: 2.50秒，Alpha ID: A3\n  关键指标:\n"
      "\n============================================\n模拟结果汇总\n"
      "============================================\n"
      "总模拟因子数: 3\n成功: 2 个\n失败: 1 个\n总耗时: 13.50秒\n"
      "============================================\n"
      "1. ✓ a\n   状态: success\n   耗时: 2.50秒\n   Alpha ID: A1\n\n"
      "2. ✗ b\n   状态: failed\n   耗时: 0秒\n   Alpha ID: \n   原因: 因子模拟失败: 语法错误\n\n"
      "3. ✓ c\n   状态: success\n   耗时: 2.50秒\n   Alpha ID: A3\n\n"
      "结果已保存到 <FILE>.json\n";
  EXPECT_EQ(Output(), expected);
  EXPECT_EQ(ResultFiles(), 1u);
  EXPECT_EQ(errors.str(), "");
  // The batch is in the history, finished, with the results file it saved.
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(Batches()[0].endedAt);
  EXPECT_EQ(Batches()[0].resultsFile.rfind(dir.File("result/simulation_results-"), 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(HistoryPath() + ".lock-1")) << "a finished batch's lock goes";
}

TEST_F(DriverTest, OneEntryTakesNoPause) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_EQ(env.Sleeps(), (std::vector<double>{2.5})) << "the entry's wait, no pause";
  EXPECT_EQ(Output().find("等待 3.00 秒后开始下一个"), std::string::npos) << Output();
}

TEST_F(DriverTest, CredentialsThatCannotBeSentEndTheRunBeforeAnything) {
  dir.Write("account.json", R"({"username":"ad\u0000min","password":"p"})");
  dir.Write("alphas.json", R"([{"regular": "a"}])");
  EXPECT_EQ(Run(Options()), 1);
  EXPECT_EQ(Output(),
            "正在加载账号配置...\n正在加载Alpha表达式...\n\n正在登录Tavrin API...\n"
            "登录失败: 创建登录请求失败: 用户名含有 NUL 字符，无法按原样发送\n");
  EXPECT_TRUE(platform.Requests().empty());
}

// The last member of a name is the one that an entry takes.
TEST(BuildExpressions, LastMemberOfANameWins) {
  json::Value item(json::Object{});
  item.Append("regular", "first");
  item.Append("settings", json::Value(json::Object{}));
  item.Append("regular", "second");
  item.Append("note", "dropped");
  std::vector<json::Value> list;
  list.push_back(std::move(item));
  list.emplace_back(json::Object{});
  std::vector<json::Value> e = BuildExpressions(std::move(list));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(ValueText(e[0]), "map[expression:second settings:map[] type:<nil>]");
  EXPECT_EQ(ValueText(e[1]), "map[expression:<nil> settings:<nil> type:<nil>]");
}

// Interrupts: what is cut short, what is kept, and the exit status.
TEST_F(DriverTest, InterruptDuringThePauseEndsTheBatch) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  env.onSleep = [this](double s) {
    if (s == kPauseSeconds) env.SetInterrupt(SIGINT);
  };
  EXPECT_EQ(Run(Options()), 128 + SIGINT);
  EXPECT_EQ(Submitted(), 1u);
  EXPECT_NE(Output().find("等待 3.00 秒后开始下一个...\n\n已中断，正在保存已完成的结果...\n"),
            std::string::npos)
      << Output();
  EXPECT_NE(Output().find("总模拟因子数: 1\n"), std::string::npos) << Output();
  EXPECT_EQ(ResultFiles(), 1u);
  // The batch is unfinished in the history, for --resume.
  EXPECT_EQ(UnfinishedBatches(), 1u);
  EXPECT_NE(Output().find("未完成的批次记录在 " + BatchName(1) + "，"), std::string::npos) << Output();
  EXPECT_NE(Output().find("，可用 tavrin-batch --resume 继续\n"), std::string::npos) << Output();
}

TEST_F(DriverTest, InterruptAfterTheLastEntryChangesNothing) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  // The signal comes once the last record is made: while the report is
  // printed, say.
  struct SignalAfterReport : FakeEnv {
    explicit SignalAfterReport(const std::ostringstream& o) : out(o) {}
    int InterruptSignal() override {
      return out.str().find("✓ 因子模拟成功: a\n") != std::string::npos ? SIGTERM : 0;
    }
    const std::ostringstream& out;
  } noted(out);
  EXPECT_EQ(Run(Options(), &noted), 0);
  EXPECT_EQ(Output().find("已中断"), std::string::npos) << Output();
  EXPECT_NE(Output().find("成功: 1 个\n"), std::string::npos) << Output();
  EXPECT_EQ(ResultFiles(), 1u);
}

TEST_F(DriverTest, InterruptDuringTheLastEntryIsAnInterrupt) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"alpha": "A1"})", "30");
  env.onSleep = [this](double) { env.SetInterrupt(SIGINT); };
  EXPECT_EQ(Run(Options()), 128 + SIGINT);
  EXPECT_NE(Output().find("✗ 因子模拟失败: a\n  耗时: 0.00秒，错误: 已中断\n\n已中断，正在保存已完成的结果...\n"),
            std::string::npos)
      << Output();
}

// --resume: finished entries keep their records, an entry with a progress
// address is followed there, one with an alpha gets its figures, the rest
// run; nothing is submitted twice.
TEST_F(DriverTest, ResumeFinishesTheBatch) {
  const std::string alphas =
      R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}, {"regular": "d"}])";
  Inputs(alphas);
  SimulationResult first;
  first.State = "failed";
  first.Expression = "a";
  first.Message = "模拟请求失败: map[]";
  first.FormattedTime = "0秒";
  first.Timestamp = "2026-12-20 22:00:00";
  const int64_t id = Unfinished(alphas, 4, [&](HistoryBatch& b) {
    ASSERT_TRUE(b.Record(1, first).ok());
    ASSERT_TRUE(b.Location(2, platform.Root() + "/progress/2").ok());
    ASSERT_TRUE(b.Location(3, platform.Root() + "/progress/3").ok());
    ASSERT_TRUE(b.AlphaID(3, "A3").ok());
  });
  platform.Script("GET", "/progress/2", {Wait("1"), Answer(200, R"({"alpha": "A2"})")});
  platform.Script("GET", "/alphas/A2", {Answer(200, R"({"fitness": 2})")});
  platform.Script("GET", "/alphas/A3", {Answer(200, R"({"fitness": 3})")});
  ScriptEntry(4, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  std::string output = Output();
  EXPECT_EQ(Submitted(), 1u) << output;
  EXPECT_EQ(output.rfind("正在加载账号配置...\n正在加载Alpha表达式...\n继续未完成的批次 " +
                             BatchName(id) + ": 已完成 1/4 个\n\n正在登录Tavrin API...\n",
                         0),
            0u)
      << output;
  EXPECT_EQ(output.find("开始第 1 个"), std::string::npos) << "finished: not printed again";
  EXPECT_NE(output.find("继续查询进度: " + platform.Root() + "/progress/2\n等待 1.00 秒...\n"
                        "生成的Alpha ID: A2\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("开始第 3 个因子模拟 (共 4 个)\n因子: map[expression:c settings:<nil> "
                        "type:<nil>]\n============================================\n"
                        "生成的Alpha ID: A3\n✓ 因子模拟成功: c\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(env.Sleeps(), (std::vector<double>{1, 3, 3, 2.5})) << "two pauses";
  EXPECT_NE(output.find("总模拟因子数: 4\n成功: 2 个\n失败: 2 个\n"), std::string::npos) << output;
  // One results file with every record in list order, the first as
  // recorded; one batch, finished, run by two processes.
  EXPECT_EQ(ResultFiles(), 1u);
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(Batches()[0].endedAt);
  EXPECT_EQ(Batches()[0].runs, 2);
  std::string saved = dir.Read(Batches()[0].resultsFile.substr(dir.path().size() + 1));
  Result<json::Value> v = json::ParseDocument(saved);
  ASSERT_TRUE(v.ok());
  const json::Array& a = *v.value().AsArray();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(json::WriteIndented(a[0]), json::WriteIndented(ToJson(first)));
  std::vector<std::string> ids;
  for (const json::Value& r : a) ids.push_back(*r.Find("alpha_id")->AsString());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "A2", "A3", ""}));
}

TEST_F(DriverTest, ResumeNeedsAnUnfinishedBatchOfThisList) {
  Inputs(R"([{"regular": "a"}])");
  RunSettings o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o), 1);
  EXPECT_EQ(Output(), "正在加载账号配置...\n正在加载Alpha表达式...\n无法继续: " + dir.File("result") +
                          "/ 下没有这份 alphas.json 未完成的批次\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("result"))) << "nothing made";
  // A batch of another list is never used.
  const int64_t other = Unfinished(R"([{"regular": "b"}])", 1, [&](HistoryBatch& b) {
    ASSERT_TRUE(b.Location(1, platform.Root() + "/progress/1").ok());
  });
  out.str("");
  EXPECT_EQ(Run(o), 1);
  EXPECT_NE(Output().find("无法继续: " + BatchName(other) + " 属于另一份 alphas.json（列表已更改）"),
            std::string::npos)
      << Output();
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_EQ(Batches().size(), 1u);
}

// Without --resume an unfinished batch of this list is pointed out, and the
// run goes on as always; the old batch stays unfinished, until a later
// batch of the list has run to its end: then it is no longer offered, and
// --resume says why.
TEST_F(DriverTest, UnfinishedBatchIsPointedOut) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  const int64_t old = Unfinished(alphas, 1);
  ScriptEntry(1, R"({"status": "DONE"})");
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_NE(Output().find("正在加载Alpha表达式...\n提示: " + BatchName(old) +
                          " 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume "
                          "继续；本次重新运行全部表达式\n\n正在登录Tavrin API...\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Submitted(), 1u);
  EXPECT_EQ(ResultFiles(), 1u);
  ASSERT_EQ(Batches().size(), 2u);
  EXPECT_FALSE(Batches()[0].endedAt);

  out.str("");
  env.AdvanceWall(1);
  ScriptEntry(2, R"({"status": "DONE"})");
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_EQ(Output().find("提示"), std::string::npos) << "no longer offered: " << Output();
  out.str("");
  RunSettings o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o), 1);
  EXPECT_EQ(Output(), "正在加载账号配置...\n正在加载Alpha表达式...\n无法继续: " + BatchName(old) +
                          " 未完成，但之后的批次 2 已运行完这份 alphas.json\n");
  EXPECT_EQ(Submitted(), 2u);
}

// A failed save keeps the batch unfinished in the history and says where
// the records are.
TEST_F(DriverTest, FailedSaveKeepsTheBatch) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  // Once the batch runs, every fsync of the Env fails (the history's are
  // SQLite's own).
  env.onSleep = [this](double) { env.Fail(FakeEnv::Call::kSync, 1, EIO, true); };
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_EQ(UnfinishedBatches(), 1u);
  EXPECT_NE(Output().find(": Input/output error（已完成的记录保存在 " + BatchName(1) + "）\n"),
            std::string::npos)
      << Output();
}

// A history whose writes start failing once the batch runs (here a trigger
// refuses every change of an entry but the submitting mark, without which
// nothing is sent): the batch goes on, says so once on standard error,
// saves every record, and its failed save does not claim the records are
// kept where they are not.
TEST_F(DriverTest, HistoryWritesThatFailAreToldOnce) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  ScriptEntry(2, R"({"status": "DONE"})");
  env.onSleep = [this](double s) {
    if (s != 2.5) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HistoryPath().c_str(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "CREATE TRIGGER IF NOT EXISTS refused BEFORE UPDATE ON entries "
                 "WHEN NEW.submitting IS NOT 1 BEGIN SELECT RAISE(FAIL, 'refused'); END",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    env.Fail(FakeEnv::Call::kSync, 1, EIO, true);  // and the save fails
  };
  EXPECT_EQ(Run(Options()), 0);
  const std::string warning = "警告: 无法写入历史记录，本批次的进度不再完整记录，中断后可能无法继续: ";
  EXPECT_EQ(errors.str().rfind(warning, 0), 0u) << errors.str();
  EXPECT_NE(errors.str().find("refused"), std::string::npos) << errors.str();
  EXPECT_EQ(errors.str().find('\n'), errors.str().size() - 1) << "told once: " << errors.str();
  const std::string output = Output();
  EXPECT_NE(output.find("总模拟因子数: 2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("保存结果失败: "), std::string::npos) << output;
  EXPECT_EQ(output.find("已完成的记录保存在"), std::string::npos) << output;
}

// The results folder removed while the batch runs: the results file is
// saved (the exit status as ever), and standard error says the history is
// gone, by its name.
TEST_F(DriverTest, AHistoryRemovedWhileTheBatchRunsIsTold) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  env.onSleep = [this](double) { std::filesystem::remove_all(dir.File("result")); };
  EXPECT_EQ(Run(Options()), 0);
  env.onSleep = nullptr;
  EXPECT_NE(Output().find("\n结果已保存到 "), std::string::npos) << Output();
  EXPECT_EQ(ResultFiles(), 1u);
  EXPECT_TRUE(FileIsMissing(HistoryPath()));
  EXPECT_NE(errors.str().find("警告: 历史记录 " + HistoryPath() + " 已被删除，本批次的记录只在结果文件中\n"),
            std::string::npos)
      << errors.str();
  // In English.
  out.str(""), errors.str("");
  platform.ClearRecords();
  env.AdvanceWall(1);
  platform.Script("GET", "/progress/1", {Wait("2.5"), Answer(200, R"({"status": "DONE"})")});
  RunSettings en = Options();
  en.language = Language::kEn;
  env.onSleep = [this](double) { std::filesystem::remove_all(dir.File("result")); };
  EXPECT_EQ(Run(en), 0);
  env.onSleep = nullptr;
  EXPECT_NE(errors.str().find("warning: the history " + HistoryPath() +
                              " was removed; this batch's records are only in the results file\n"),
            std::string::npos)
      << errors.str();
}

// --parallel: the lines of each entry say which; records come in list
// order with their own figures; submissions go in list order, at least 3 s
// apart on the run's clock.
class ParallelDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    platform.OnRequest([this](const RecordedRequest& r) {
      if (r.target != "/simulations") return;
      std::lock_guard<std::mutex> lock(submitMu);
      submitTimes.push_back(env.NowSeconds());
      submitBodies.push_back(r.body);
    });
  }
  void TearDown() override { platform.OnRequest(nullptr); }

  // The lines of the output that begin with `prefix`, prefix removed.
  std::string LinesOf(const std::string& prefix) const {
    std::string all = out.str(), mine;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      std::string line = all.substr(pos, nl - pos + 1);
      if (line.rfind(prefix, 0) == 0) mine += line.substr(prefix.size());
      pos = nl + 1;
    }
    return mine;
  }

  std::mutex submitMu;
  std::vector<double> submitTimes;
  std::vector<std::string> submitBodies;
};

TEST_F(ParallelDriverTest, EntriesRunAtOnceAndReportInListOrder) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}, {"regular": "d"}])");
  for (int i = 1; i <= 4; ++i) {
    ScriptEntry(i, "{\"alpha\": \"A" + std::to_string(i) + "\"}", "5");
    platform.Script("GET", "/alphas/A" + std::to_string(i),
                    {Answer(200, "{\"returns\":{\"sharpe\":" + std::to_string(i) + "}}")});
  }
  RunSettings o = Options();
  o.parallel = 3;
  EXPECT_EQ(Run(o), 0);
  std::string output = out.str();
  // Each entry's own lines, whole and in order, behind its mark.
  const std::string root = platform.Root();
  for (int i = 1; i <= 4; ++i) {
    std::string expr(1, static_cast<char>('a' + i - 1));
    std::string id = "A" + std::to_string(i);
    std::string mine = LinesOf("[" + std::to_string(i) + "/4] ");
    EXPECT_EQ(mine.rfind("============================================\n开始第 " +
                             std::to_string(i) + " 个因子模拟 (共 4 个)\n",
                         0),
              0u)
        << mine;
    EXPECT_NE(mine.find("模拟提交状态: 201\n进度URL: " + root + "/progress/" + std::to_string(i) +
                        "\n生成的Alpha ID: " + id + "\n✓ 因子模拟成功: " + expr + "\n  耗时: "),
              std::string::npos)
        << mine;
    // The report is whole: its lines follow each other in the output.
    std::string block = "[" + std::to_string(i) + "/4] ✓ 因子模拟成功: " + expr + "\n[" +
                        std::to_string(i) + "/4]   耗时: ";
    EXPECT_NE(output.find(block), std::string::npos) << output;
    std::string figures = "[" + std::to_string(i) + "/4]   关键指标:\n[" + std::to_string(i) +
                          "/4]     夏普比率: " + std::to_string(i) + ".0000\n";
    EXPECT_NE(output.find(figures), std::string::npos) << output;
  }
  EXPECT_EQ(output.find("等待 5.00 秒"), std::string::npos) << "no per-poll wait lines";
  EXPECT_EQ(output.find("秒后开始下一个"), std::string::npos);
  // The summary is the usual one, in list order.
  EXPECT_NE(output.find("1. ✓ a\n"), std::string::npos);
  EXPECT_LT(output.find("1. ✓ a\n"), output.find("2. ✓ b\n"));
  EXPECT_LT(output.find("3. ✓ c\n"), output.find("4. ✓ d\n"));
  // Submissions in list order, at least 3 s apart.
  std::lock_guard<std::mutex> lock(submitMu);
  ASSERT_EQ(submitBodies.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(submitBodies[i].find("\"regular\":\"" + std::string(1, 'a' + i) + "\""),
              std::string::npos);
    if (i > 0) {
      EXPECT_GE(submitTimes[i] - submitTimes[i - 1], 3 - 1e-9) << i;
    }
  }
  EXPECT_EQ(ResultFiles(), 1u);
}

TEST_F(ParallelDriverTest, OneEntryIsMarkedToo) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.parallel = 4;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(LinesOf("[1/1] ").find("模拟提交状态: 201\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("等待 2.50 秒"), std::string::npos);
}

// Threads that cannot be started (the k-th start fails as std::thread's
// constructor does): the workers that did start take the whole batch, or
// this thread alone when none did; every record is saved.
TEST_F(ParallelDriverTest, ThreadsThatCannotStartLeaveTheirShare) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  struct Case {
    int failFrom;  // the first start that fails, counted from 1
    std::string warning;
  } cases[] = {{1, "警告: 无法启动更多线程，同时运行 1 个\n"},
               {2, "警告: 无法启动更多线程，同时运行 1 个\n"},
               {3, "警告: 无法启动更多线程，同时运行 2 个\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failFrom);
    std::filesystem::remove_all(dir.File("result"));
    out.str("");
    platform.ClearRecords();
    submissions.clear();
    for (int i = 1; i <= 3; ++i) ScriptEntry(i, "{\"alpha\": \"A" + std::to_string(i) + "\"}");
    RunSettings o = Options();
    o.parallel = 3;
    env.ClearFaults();
    env.Fail(FakeEnv::Call::kStartThread, c.failFrom, EAGAIN, true);
    EXPECT_EQ(Run(o), 0);
    EXPECT_NE(out.str().find(c.warning), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("总模拟因子数: 3\n"), std::string::npos) << out.str();
    EXPECT_EQ(Submitted(), 3u);
    EXPECT_EQ(ResultFiles(), 1u);
  }
}

TEST_F(ParallelDriverTest, ABusyPlatformIsWaitedOn) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  submissions.push_back(Answer(429, R"({"detail":"busy"})", {{"Retry-After", "7"}}));
  ScriptEntry(2, R"({"status": "DONE"})");
  // The first entry is in flight (its progress wait lasts) until the second
  // was submitted again (bounded): the platform is full with the batch's own.
  env.onSleep = [this](double seconds) {
    for (int i = 0; seconds == 2.5 && i < 500 && Submitted() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  RunSettings o = Options();
  o.parallel = 2;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(LinesOf("[2/2] ").find("模拟提交状态: 429\n平台同时运行的模拟已满，7.00 秒后重新提交\n"
                                   "模拟提交状态: 201\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(Submitted(), 3u);
  EXPECT_NE(out.str().find("成功: 0 个\n失败: 2 个\n"), std::string::npos) << out.str();
  std::lock_guard<std::mutex> lock(submitMu);
  ASSERT_EQ(submitTimes.size(), 3u);
  EXPECT_GE(submitTimes[2] - submitTimes[1], 7 - 1e-9);
}

// A platform that answers 429 while none of the batch's simulations is in
// flight is full with others': the first such answer shows its message,
// the entry waits at most --max-wait-full seconds (on the Env's clock),
// then fails with that message as a refusal, and the batch goes on.
TEST_F(ParallelDriverTest, AFullPlatformIsWaitedOnABoundedTimeWhenNoneOfOursRuns) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  const Exchange full = Answer(429, R"({"detail":"full"})", {{"Retry-After", "10"}});
  submissions = {full, full, full, full};
  ScriptEntry(2, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.parallel = 2;
  o.client.maxWaitFullSeconds = 25;
  EXPECT_EQ(Run(o), 0);
  const std::string again = "模拟提交状态: 429\n平台同时运行的模拟已满，10.00 秒后重新提交\n";
  EXPECT_EQ(LinesOf("[1/2] ").substr(0, 1000).find(
                "============================================\n"
                "开始第 1 个因子模拟 (共 2 个)\n"
                "因子: map[expression:a settings:<nil> type:<nil>]\n"
                "============================================\n" +
                again +
                "平台的消息: map[detail:full]（本批次没有运行中的模拟，最多等待 25 秒）\n" + again +
                "模拟提交状态: 429\n平台同时运行的模拟已满，5.00 秒后重新提交\n"
                "模拟提交状态: 429\n"
                "本批次没有运行中的模拟，平台仍然已满 (已等待 25.00 秒)，不再重新提交\n"
                "✗ 因子模拟失败: a\n"
                "  耗时: 0秒，错误: 模拟请求失败: map[detail:full]\n"),
            0u)
      << out.str();
  EXPECT_EQ(Submitted(), 5u);
  EXPECT_NE(LinesOf("[2/2] ").find("模拟提交状态: 201\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("成功: 0 个\n失败: 2 个\n"), std::string::npos) << out.str();
}

// The same under --json: each busy wait an object with its code, the
// platform's message on the first, and the entry that gave up ends with
// the code "busy".
TEST_F(ParallelDriverTest, JsonTellsEveryBusyWait) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  const Exchange full = Answer(429, R"({"detail":"full"})", {{"Retry-After", "10"}});
  submissions = {full, full, full, full};
  ScriptEntry(2, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.parallel = 2;
  o.client.maxWaitFullSeconds = 25;
  form = OutputForm::kJson;
  EXPECT_EQ(Run(o), 0);
  std::vector<std::string> busy, finished;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    Result<json::Value> v = json::ParseDocument(line);
    ASSERT_TRUE(v.ok()) << line;
    const std::string event = *v.value().Find("event")->AsString();
    auto member = [&](const char* m) { return json::WriteCompact(*v.value().Find(m)); };
    if (event == "busy") {
      busy.push_back(member("position") + " " + member("wait_seconds") + " " + member("code") +
                     " " + member("message"));
    } else if (event == "entry_finished") {
      finished.push_back(member("position") + " " + member("code"));
    }
  }
  EXPECT_EQ(busy, (std::vector<std::string>{R"(1 10 "busy" "map[detail:full]")",
                                            R"(1 10 "busy" null)", R"(1 5 "busy" null)"}))
      << out.str();
  EXPECT_EQ(finished, (std::vector<std::string>{R"(1 "busy")", R"(2 "platform")"})) << out.str();
  EXPECT_EQ(errors.str(), "");
}

// While a simulation of the batch is in flight, a 429 is the batch's own
// doing: it is waited on however long it lasts (here with no wait allowed
// otherwise), and says nothing more.
TEST_F(ParallelDriverTest, AFullPlatformIsWaitedOnWhileOursRun) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})", "50");
  submissions.push_back(Answer(429, R"({"detail":"full"})", {{"Retry-After", "5"}}));
  ScriptEntry(2, R"({"status": "DONE"})");
  // The first entry's progress wait lasts until the second's 429 has been
  // waited on and it was submitted again (bounded).
  env.onSleep = [this](double seconds) {
    for (int i = 0; seconds == 50 && i < 500 && Submitted() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  RunSettings o = Options();
  o.parallel = 2;
  o.client.maxWaitFullSeconds = 0;
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Submitted(), 3u);
  EXPECT_NE(LinesOf("[2/2] ").find("模拟提交状态: 429\n平台同时运行的模拟已满，5.00 秒后重新提交\n"
                                   "模拟提交状态: 201\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("平台的消息"), std::string::npos) << out.str();
}

TEST_F(ParallelDriverTest, ResumeRunsTheRestAtOnce) {
  const std::string alphas = R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])";
  Inputs(alphas);
  Unfinished(alphas, 3, [&](HistoryBatch& b) {
    ASSERT_TRUE(b.Location(1, platform.Root() + "/progress/9").ok());
  });
  platform.Script("GET", "/progress/9", {Answer(200, R"({"status": "DONE"})")});
  ScriptEntry(2, R"({"status": "DONE"})");
  ScriptEntry(3, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.parallel = 2;
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Submitted(), 2u);
  EXPECT_NE(LinesOf("[1/3] ").find("继续查询进度: " + platform.Root() + "/progress/9\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("总模拟因子数: 3\n"), std::string::npos);
  EXPECT_EQ(ResultFiles(), 1u);
}

// An interrupt while a submission's answer is on its way: the answer is
// awaited and its progress address recorded, so that --resume follows
// that simulation instead of submitting the entry again; an entry in its
// progress wait ends at once; no entry begins after the interrupt.
TEST_F(ParallelDriverTest, InterruptStopsSubmittingAndEndsWhatIsInFlight) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}, {"regular": "d"}])");
  for (int i = 1; i <= 4; ++i) ScriptEntry(i, R"({"status": "DONE"})", "30");
  // The interrupt comes with the second entry's submission, before the
  // platform answers it.
  platform.OnRequest([this](const RecordedRequest& r) {
    if (r.target == "/simulations" && r.body.find("\"regular\":\"b\"") != std::string::npos) {
      env.SetInterrupt(SIGINT);
    }
  });
  RunSettings o = Options();
  o.parallel = 3;
  // The first entry waits on its progress until the interrupt.
  env.onSleep = [this](double s) {
    for (int i = 0; s == 30 && i < 1000 && !env.Interrupted(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  EXPECT_EQ(Run(o), 128 + SIGINT);
  EXPECT_EQ(Submitted(), 2u);
  std::string output = out.str();
  const std::string root = platform.Root();
  EXPECT_NE(output.find("[1/4] ✗ 因子模拟失败: a\n[1/4]   耗时: "), std::string::npos) << output;
  EXPECT_NE(output.find("[2/4] 模拟提交状态: 201\n[2/4] 进度URL: " + root + "/progress/2\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[2/4] ✗ 因子模拟失败: b\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("[3/4]"), std::string::npos) << "not begun: " << output;
  EXPECT_NE(output.find("\n已中断，正在保存已完成的结果...\n"), std::string::npos);
  EXPECT_NE(output.find("总模拟因子数: 2\n"), std::string::npos) << output;
  EXPECT_EQ(ResultFiles(), 1u);
  EXPECT_EQ(UnfinishedBatches(), 1u);

  // --resume follows both simulations and submits only the entries never
  // sent: each entry reaches the platform once.
  platform.OnRequest(nullptr);
  env.onSleep = nullptr;
  env.SetInterrupt(0);
  out.str("");
  RunSettings resumed = Options();
  resumed.parallel = 3;
  resumed.resume = true;
  // A second of its own for the results file's name.
  env.AdvanceWall(1);
  EXPECT_EQ(Run(resumed), 0) << out.str();
  output = out.str();
  EXPECT_NE(output.find("[1/4] 继续查询进度: " + root + "/progress/1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("[2/4] 继续查询进度: " + root + "/progress/2\n"), std::string::npos) << output;
  std::vector<std::string> bodies;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target == "/simulations") bodies.push_back(r.body.substr(r.body.rfind("\"regular\"")));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"("regular":"a"})", R"("regular":"b"})",
                                              R"("regular":"c"})", R"("regular":"d"})"}));
  // One batch: its interrupted run's results file is its own, and the
  // report's import counts neither file again.
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(Batches()[0].endedAt);
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
    if (e.path().filename().string().rfind("simulation_results-", 0) == 0) {
      files.push_back(e.path().string());
    }
  }
  ASSERT_EQ(files.size(), 2u);
  std::ostringstream importErrors;
  ImportIntoHistory(files, HistoryPath(), Env::Default(), importErrors);
  EXPECT_EQ(importErrors.str(), "");
  EXPECT_EQ(Batches().size(), 1u);
}

// The spacing counts from the answer to the submission before, so that
// it holds where the platform receives them: here the platform takes two
// seconds (of the run's clock) to answer each one.
TEST_F(ParallelDriverTest, SpacingCountsFromTheAnswerBefore) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  for (int i = 1; i <= 3; ++i) ScriptEntry(i, R"({"status": "DONE"})");
  platform.OnRequest([this](const RecordedRequest& r) {
    if (r.target != "/simulations") return;
    {
      std::lock_guard<std::mutex> lock(submitMu);
      submitTimes.push_back(env.NowSeconds());
    }
    env.Advance(2);
  });
  RunSettings o = Options();
  o.parallel = 3;
  EXPECT_EQ(Run(o), 0);
  std::lock_guard<std::mutex> lock(submitMu);
  ASSERT_EQ(submitTimes.size(), 3u);
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(submitTimes[i] - submitTimes[i - 1], 2 + 3 - 1e-9) << i;
}

}  // namespace

namespace {

// The first column of each row of `sql` in the history, as text.
std::vector<std::string> Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    rows.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Each entry is recorded with the settings it was submitted with (the
// defaults merged in): two variants of one expression are two rows.
TEST_F(DriverTest, TheBatchIsRecordedWithItsSettings) {
  Inputs(R"([{"regular": "a", "settings": {"region": "CHN"}},
             {"regular": "a", "settings": {"region": "USA", "decay": 5}}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"alpha": "A2"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  platform.Script("GET", "/alphas/A2", {Answer(200, "{}")});
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_EQ(Query(HistoryPath(),
                  "SELECT position || ' ' || expression || ' ' || region || ' ' || decay || ' ' || "
                  "alpha_id || ' ' || status FROM entries ORDER BY position"),
            (std::vector<std::string>{"1 a CHN 12 A1 success", "2 a USA 5 A2 success"}));
  std::vector<std::string> settings =
      Query(HistoryPath(), "SELECT settings FROM entries ORDER BY position");
  std::vector<std::string> sent;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target == "/simulations") sent.push_back(r.body);
  }
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(sent[i].find("\"settings\":" + settings[i]), std::string::npos)
        << "as submitted: " << sent[i] << " vs " << settings[i];
  }
  EXPECT_EQ(Query(HistoryPath(), "SELECT options FROM batches"),
            std::vector<std::string>{R"({"parallel":1,"resume":false,"skip_done":false})"});
}

// --skip-done: an entry that already succeeded with the same settings is
// not submitted; its earlier record stands for it in this batch. Failed
// entries and other settings run as usual; with --parallel too.
TEST_F(DriverTest, SkipDoneSubmitsOnlyWhatHasNotSucceeded) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c", "settings": {"decay": 1}}])");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
  platform.Script("GET", "/alphas/A3", {Answer(200, R"({"fitness": 3})")});
  platform.Script("GET", "/alphas/B2", {Answer(200, "{}")});
  for (int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    // A first batch in a fresh folder: b fails.
    std::filesystem::remove_all(dir.File("result"));
    submissions.clear();
    ScriptEntry(1, R"({"alpha": "A1"})");
    ScriptEntry(2, R"({"status": "ERROR", "message": "bad"})");
    ScriptEntry(3, R"({"alpha": "A3"})");
    EXPECT_EQ(Run(Options()), 0);

    // With --skip-done only b is submitted; a's and c's records stand.
    out.str("");
    platform.ClearRecords();
    env.AdvanceWall(1);
    ScriptEntry(4, R"({"alpha": "B2"})");
    RunSettings o = Options();
    o.skipDone = true;
    o.parallel = parallel;
    EXPECT_EQ(Run(o), 0);
    std::string output = Output();
    std::vector<std::string> sent;
    for (const RecordedRequest& r : platform.Requests()) {
      if (r.target == "/simulations") sent.push_back(r.body.substr(r.body.rfind("\"regular\"")));
    }
    EXPECT_EQ(sent, std::vector<std::string>{R"("regular":"b"})"}) << output;
    EXPECT_NE(output.find("跳过第 1 个因子: 已有成功的模拟 (Alpha ID: A1, "), std::string::npos)
        << output;
    EXPECT_NE(output.find("跳过第 3 个因子: 已有成功的模拟 (Alpha ID: A3, "), std::string::npos)
        << output;
    EXPECT_EQ(output.find("跳过第 2 个"), std::string::npos) << output;
    EXPECT_NE(output.find("总模拟因子数: 3\n成功: 3 个\n失败: 0 个\n"), std::string::npos) << output;

    // Then everything has succeeded: nothing is submitted.
    out.str("");
    platform.ClearRecords();
    env.AdvanceWall(1);
    EXPECT_EQ(Run(o), 0);
    EXPECT_EQ(Submitted(), 0u) << Output();
    EXPECT_NE(Output().find("成功: 3 个\n"), std::string::npos) << Output();
  }
}

// Runs `sql` in the history on a connection of its own.
void Exec(const std::string& path, const std::string& sql);

// Overwrites `bytes.size()` bytes of the file at `path` from `offset`.
void Overwrite(const std::string& path, std::streamoff offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A history found damaged as it opens is kept aside and a fresh one made:
// --skip-done still finds the earlier successes in the file kept aside; and
// when none can be read, it sends nothing.
TEST_F(DriverTest, SkipDoneReadsAHistoryKeptAside) {
  Inputs(R"([{"regular": "a"}])");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
  ScriptEntry(1, R"({"alpha": "A1"})");
  ASSERT_EQ(Run(Options()), 0);
  // A damaged page in a table the history never reads, found by the whole
  // check that a killed run's mark calls for.
  const std::string path = HistoryPath();
  const auto pages = static_cast<std::streamoff>(std::filesystem::file_size(path)) / 4096;
  Exec(path,
       "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
       "WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n");
  Overwrite(path, (pages + 10) * 4096, std::string(4096, '\xee'));
  dir.Write("result/history.sqlite.open-1-0", "");
  RunSettings o = Options();
  o.skipDone = true;
  out.str(""), errors.str("");
  platform.ClearRecords();
  env.AdvanceWall(1);
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Submitted(), 0u) << Output();
  EXPECT_NE(Output().find("跳过第 1 个因子: 已有成功的模拟 (Alpha ID: A1, "), std::string::npos)
      << Output();
  EXPECT_NE(errors.str().find(" 已损坏，已移至 "), std::string::npos) << errors.str();
  // The fresh history holds the outcome as a simulation of its own: the row
  // it came from is in the file kept aside, not here.
  EXPECT_EQ(Query(path, "SELECT alpha_id FROM simulations"), std::vector<std::string>{"A1"});

  // The fresh history, now not a database at all: its copy cannot be read
  // either, so nothing can tell what is done.
  Overwrite(path, 0, std::string(100, 'x'));
  out.str(""), errors.str("");
  platform.ClearRecords();
  env.AdvanceWall(1);
  EXPECT_EQ(Run(o), 1);
  EXPECT_EQ(Submitted(), 0u) << Output();
  EXPECT_NE(Output().find("无法使用 --skip-done: 无法读取历史记录: "), std::string::npos)
      << Output() << errors.str();
}

// A lookup that fails in a history opened as usual (here the index of its
// successes is damaged; nothing else reads it) stops the run before the
// login and before a batch is begun: no empty batch is left for the next
// run to offer.
TEST_F(DriverTest, AFailedLookupBeginsNoBatch) {
  Inputs(R"([{"regular": "a"}])");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
  ScriptEntry(1, R"({"alpha": "A1"})");
  ASSERT_EQ(Run(Options()), 0);
  const std::string path = HistoryPath();
  const std::vector<std::string> root =
      Query(path, "SELECT rootpage FROM sqlite_master WHERE name = 'entries_success'");
  ASSERT_EQ(root.size(), 1u);
  Overwrite(path, (std::stoll(root[0]) - 1) * 4096, std::string(4096, '\xee'));
  RunSettings o = Options();
  o.skipDone = true;
  out.str(""), errors.str("");
  platform.ClearRecords();
  env.AdvanceWall(1);
  EXPECT_EQ(Run(o), 1);
  EXPECT_NE(Output().find("无法使用 --skip-done: 无法读取历史记录: "), std::string::npos) << Output();
  EXPECT_TRUE(platform.Requests().empty()) << "not even the login";
  EXPECT_EQ(Query(path, "SELECT count(*) FROM batches"), std::vector<std::string>{"1"});
  // The same stop in English.
  out.str(""), errors.str("");
  o.language = Language::kEn;
  EXPECT_EQ(Run(o), 1);
  EXPECT_NE(Output().find("cannot use --skip-done: the history cannot be read: "),
            std::string::npos)
      << Output();
  EXPECT_TRUE(platform.Requests().empty()) << "not even the login";
}

// --skip-done while a batch of the same list runs (its owner alive) would
// submit again what that batch has not finished: refused before the login,
// naming the batch. Once its owner is gone, the run goes on (and names it
// as unfinished).
TEST_F(DriverTest, SkipDoneBesideARunningBatchOfTheListIsRefused) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  RunSettings o = Options();
  o.skipDone = true;
  const int64_t id = Unfinished(alphas, 1, [&](HistoryBatch&) {
    EXPECT_EQ(Run(o), 1);
    EXPECT_NE(Output().find("无法使用 --skip-done: " + BatchName(1) +
                            " 正在另一个进程中运行这份 alphas.json，等它结束后再运行\n"),
              std::string::npos)
        << Output();
    EXPECT_TRUE(platform.Requests().empty()) << "not even the login";
    // The same refusal in English.
    out.str(""), errors.str("");
    RunSettings en = o;
    en.language = Language::kEn;
    EXPECT_EQ(Run(en), 1);
    EXPECT_NE(Output().find("cannot use --skip-done: " +
                            HistoryBatchName(HistoryPath(), 1, Language::kEn) +
                            " is running this alphas.json in another process; run again once "
                            "it has ended\n"),
              std::string::npos)
        << Output();
    EXPECT_TRUE(platform.Requests().empty()) << "not even the login";
  });
  out.str(""), errors.str("");
  ScriptEntry(1, R"({"status": "DONE"})");
  env.AdvanceWall(1);
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Submitted(), 1u) << Output();
  EXPECT_NE(Output().find(BatchName(id)), std::string::npos) << Output();
}

// Two --skip-done runs of one list begun at once: the second begins its
// batch after the first began its own (here: during the second's login),
// and refuses then, with nothing begun and nothing sent.
TEST_F(DriverTest, SkipDoneBegunBesideABatchOfTheListBegunMeanwhileIsRefused) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  RunSettings o = Options();
  o.skipDone = true;
  std::mutex m;
  History::Opening other;
  std::unique_ptr<HistoryBatch> running;
  platform.OnRequest([&](const RecordedRequest& r) {
    if (r.target != "/authentication") return;
    std::lock_guard<std::mutex> lock(m);
    if (running) return;
    other = History::Open(HistoryPath(), HistorySettings(Env::Default()));
    ASSERT_TRUE(other.history) << other.failure;
    auto b = other.history->Begin({"alphas.json", Sha256Hex(alphas), ""}, 1, [](size_t) {
      SimulationRequest q;
      q.Regular = "a";
      return q;
    });
    ASSERT_TRUE(b.ok()) << b.failure();
    running = std::move(b.value());
  });
  EXPECT_EQ(Run(o), 1);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_TRUE(running);
  EXPECT_NE(Output().find("无法使用 --skip-done: " + BatchName(running->id()) +
                          " 正在另一个进程中运行这份 alphas.json，等它结束后再运行\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Submitted(), 0u) << Output();
  EXPECT_EQ(Batches().size(), 1u) << "the running one alone";
}

// A reused outcome refers to the row it came from: after one run and three
// --skip-done runs of the same two entries the history holds 8 rows but 2
// simulations, and the report and its best-of table count each once.
TEST_F(DriverTest, AReusedOutcomeCountsOnce) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"alpha": "A2"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"returns":{"sharpe":1.5}})")});
  platform.Script("GET", "/alphas/A2", {Answer(200, R"({"returns":{"sharpe":0.5}})")});
  EXPECT_EQ(Run(Options()), 0);
  RunSettings o = Options();
  o.skipDone = true;
  for (int run = 0; run < 3; ++run) {
    env.AdvanceWall(1);
    EXPECT_EQ(Run(o), 0);
  }
  EXPECT_EQ(Submitted(), 2u);
  EXPECT_EQ(Query(HistoryPath(), "SELECT count(*) FROM entries WHERE status IS NOT NULL"),
            std::vector<std::string>{"8"});
  EXPECT_EQ(Query(HistoryPath(), "SELECT count(*) FROM simulations"), std::vector<std::string>{"2"});
  EXPECT_EQ(Query(HistoryPath(),
                  "SELECT DISTINCT reused_batch || ' ' || reused_position FROM entries "
                  "WHERE batch_id > 1 ORDER BY 1"),
            (std::vector<std::string>{"1 1", "1 2"}))
      << "each refers to the row it came from";
  std::ostringstream report;
  ASSERT_EQ(RunReport({}, report, std::cerr, Env::Default(), dir.File("result")), 0) << report.str();
  EXPECT_NE(report.str().find("共 2 条记录"), std::string::npos) << report.str();
  const std::string best = report.str().substr(report.str().find("夏普比率最高的"));
  EXPECT_EQ(best.find("A1"), best.rfind("A1")) << best;

  // docs/HISTORY.md's queries: each runs, and the best alphas are each once.
  Result<std::string> doc = ReadWholeFile(std::string(TAVRIN_FIXTURES) + "/../../docs/HISTORY.md");
  ASSERT_TRUE(doc.ok()) << doc.failure();
  size_t queries = 0;
  for (size_t at = 0; (at = doc.value().find("```sql\n", at)) != std::string::npos; ++queries) {
    at += 7;
    const std::string sql = doc.value().substr(at, doc.value().find("```", at) - at);
    SCOPED_TRACE(sql);
    std::vector<std::string> rows = Query(HistoryPath(), sql);
    if (sql.find("LIMIT 20") != std::string::npos) {
      EXPECT_EQ(rows, (std::vector<std::string>{"A1", "A2"}));
    }
    if (sql.find("sum(e.reused_batch IS NOT NULL)") != std::string::npos) {
      EXPECT_EQ(rows.size(), 4u) << "the batches";
    }
  }
  EXPECT_GE(queries, 8u);
}

// A results file published just before its batch's process was killed is
// that batch's file: the report counts its records once, before --resume
// and after it.
TEST_F(DriverTest, AFilePublishedBeforeAKillIsItsBatchs) {
  const std::string alphas = R"([{"regular": "a"}, {"regular": "b"}])";
  Inputs(alphas);
  const std::vector<SimulationResult> records = {SampleSuccess("a"), SampleSuccess("b")};
  const std::string bytes = json::WriteIndented(ToJson(records));
  const std::string file = dir.File("result") + "/simulation_results-20261221_010203.json";
  Unfinished(alphas, 2, [&](HistoryBatch& b) {
    ASSERT_TRUE(b.Records({{1, records[0]}, {2, records[1]}}).ok());
    ASSERT_TRUE(b.Publishing(file, Sha256Hex(bytes), true).ok());
    dir.Write("result/simulation_results-20261221_010203.json", bytes);
  });
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    if (resumed) {
      RunSettings o = Options();
      o.resume = true;
      Run(o);
      EXPECT_EQ(Submitted(), 0u) << Output();
    }
    std::ostringstream report;
    ASSERT_EQ(RunReport({}, report, std::cerr, Env::Default(), dir.File("result")), 0) << report.str();
    EXPECT_NE(report.str().find("共 2 条记录，来自历史记录的 1 个批次"), std::string::npos)
        << report.str();
    EXPECT_EQ(Query(HistoryPath(), "SELECT count(*) FROM batches WHERE kind = 'import'"),
              std::vector<std::string>{"0"});
  }
}

// --skip-done records the outcomes it reuses a block at a time: a list of a
// thousand done entries costs a few of SQLite's syncs, not one per entry.
TEST_F(DriverTest, SkipDoneRecordsWhatItReusesInAFewCommits) {
  constexpr size_t kEntries = 1000;
  std::string alphas = "[";
  for (size_t i = 0; i < kEntries; ++i) {
    alphas += (i == 0 ? "" : ",") + std::string(R"({"regular": "e)") + std::to_string(i) + "\"}";
  }
  alphas += "]";
  Inputs(alphas);
  Unfinished(alphas, kEntries, [&](HistoryBatch& b) {
    std::vector<std::pair<size_t, SimulationResult>> done;
    for (size_t i = 0; i < kEntries; ++i) {
      // With its figures: a success without them is fetched again.
      SimulationResult r = SampleSuccess("e" + std::to_string(i));
      r.AlphaID = "A" + std::to_string(i);
      done.emplace_back(i + 1, r);
    }
    ASSERT_TRUE(b.Records(done).ok());
  });
  SyncCountingVfs counted;
  RunSettings o = Options();
  o.skipDone = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Submitted(), 0u) << Output();
  EXPECT_NE(Output().find("成功: 1000 个\n"), std::string::npos) << Output();
  EXPECT_EQ(Query(HistoryPath(), "SELECT count(*) FROM entries WHERE batch_id = 2 AND "
                                 "status = 'success'"),
            std::vector<std::string>{"1000"});
  EXPECT_LE(counted.Syncs(), 20) << "the batch's begin, its reused records, its file and its end";
}

// An entry whose submission was in the air when its process ended is named
// on --resume (it may reach the platform twice); --resume with every entry
// done saves the results file without logging in.
TEST_F(DriverTest, ResumeNamesAnEntryThatMayBeSubmittedTwice) {
  const std::string alphas = R"([{"regular": "a"}, {"regular": "b"}])";
  Inputs(alphas);
  const int64_t id = Unfinished(alphas, 2, [&](HistoryBatch& b) {
    SimulationResult r;
    r.State = "failed", r.Expression = "a", r.Message = "x", r.Timestamp = "t";
    ASSERT_TRUE(b.Record(1, r).ok());
    ASSERT_TRUE(b.Submitting(2).ok());
  });
  ScriptEntry(2, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Output().rfind("正在加载账号配置...\n正在加载Alpha表达式...\n继续未完成的批次 " +
                               BatchName(id) +
                               ": 已完成 1/2 个\n注意: 第 2 个因子在上次中断时正在提交，平台可能已收到；"
                               "本次重新提交，可能模拟两次\n\n正在登录Tavrin API...\n",
                           0),
            0u)
      << Output();
  EXPECT_EQ(Submitted(), 1u);
  EXPECT_EQ(errors.str(), "");
}

// A submission sent and never answered within the time limit may have
// reached the platform: its entry fails in this run's results file, but
// the history keeps it as being submitted, so the batch stays unfinished
// and --resume names it (it may run twice) and submits it again. The
// batch goes on meanwhile.
TEST_F(DriverTest, ASubmissionSentAndNeverAnsweredIsLeftForResume) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  Exchange late = Answer(201, "", {{"Location", platform.Root() + "/progress/9"}});
  late.delaySeconds = 3;
  submissions.push_back(late);
  ScriptEntry(2, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.client.timeoutMs = 300;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(Output().find("错误: 发送模拟请求失败: Operation timed out after "), std::string::npos)
      << Output();
  EXPECT_NE(Output().find("未完成的批次记录在 " + BatchName(1) +
                          "，可用 tavrin-batch --resume 继续\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Submitted(), 2u);
  EXPECT_EQ(ResultFiles(), 1u);
  EXPECT_EQ(UnfinishedBatches(), 1u);
  EXPECT_EQ(errors.str(), "");

  out.str("");
  submissions.clear();  // the platform's script starts again
  ScriptEntry(3, R"({"status": "DONE"})");
  env.AdvanceWall(1);
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(Output().find("继续未完成的批次 " + BatchName(1) +
                          ": 已完成 1/2 个\n注意: 第 1 个因子在上次中断时正在提交，平台可能已收到；"
                          "本次重新提交，可能模拟两次\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Submitted(), 3u);
  EXPECT_NE(Output().find("进度URL: " + platform.Root() + "/progress/3\n"), std::string::npos)
      << Output();
  EXPECT_EQ(UnfinishedBatches(), 0u);
}

// Runs `sql` in the history on a connection of its own.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* why = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &why), SQLITE_OK) << (why ? why : "");
  sqlite3_free(why);
  sqlite3_close(db);
}

// The expressions submitted, in order, as the end of their bodies.
std::vector<std::string> SentExpressions(const TestPlatform& platform) {
  std::vector<std::string> sent;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target == "/simulations") sent.push_back(r.body.substr(r.body.rfind("\"regular\"")));
  }
  return sent;
}

// Refuses to mark entry 2 as submitting, and nothing else.
const char kNoMarkForEntry2[] =
    "CREATE TRIGGER IF NOT EXISTS no_mark BEFORE UPDATE OF submitting ON entries "
    "WHEN NEW.submitting = 1 AND NEW.position = 2 BEGIN SELECT RAISE(FAIL, 'no mark'); END";

// A submission is sent only once its submitting mark is durable: when the
// mark cannot be written the entry is not sent and the batch stops
// submitting, saves what it has as a batch cut short and exits with status
// 1; --resume then sends what was not sent, as never sent (no notice); in
// turn and at once alike.
TEST_F(ParallelDriverTest, ASubmissionWhoseMarkCannotBeWrittenIsNotSent) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  for (int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    std::filesystem::remove_all(dir.File("result"));
    out.str(""), errors.str("");
    platform.ClearRecords();
    submissions.clear();
    ScriptEntry(1, R"({"status": "DONE"})");
    ASSERT_TRUE(History::Open(HistoryPath(), HistorySettings(Env::Default())).history);
    Exec(HistoryPath(), kNoMarkForEntry2);
    RunSettings o = Options();
    o.parallel = parallel;
    EXPECT_EQ(Run(o), 1);
    EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"a"})"}) << Output();
    EXPECT_NE(Output().find("✗ 因子模拟失败: b\n"), std::string::npos) << Output();
    EXPECT_NE(Output().find("耗时: 0秒，错误: 模拟请求未发送: 无法在历史记录中标记提交: write " +
                            HistoryPath() + ": no mark\n"),
              std::string::npos)
        << Output();
    EXPECT_NE(Output().find("\n已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch "
                            "--resume 继续: write " +
                            HistoryPath() + ": no mark\n正在保存已完成的结果...\n"),
              std::string::npos)
        << Output();
    EXPECT_EQ(Output().find("开始第 3 个"), std::string::npos) << Output();
    EXPECT_NE(Output().find("\n结果已保存到 "), std::string::npos) << Output();
    EXPECT_NE(Output().find("未完成的批次记录在 " + BatchName(1) + "，"), std::string::npos)
        << Output();
    EXPECT_NE(errors.str().find("no mark"), std::string::npos) << errors.str();
    EXPECT_EQ(
        Query(HistoryPath(), "SELECT position || ' ' || ifnull(status, '-') || ' ' || submitting "
                             "FROM entries ORDER BY position"),
        (std::vector<std::string>{"1 failed 0", "2 - 0", "3 - 0"}));

    Exec(HistoryPath(), "DROP TRIGGER no_mark");
    out.str(""), errors.str("");
    platform.ClearRecords();
    ScriptEntry(2, R"({"status": "DONE"})");
    ScriptEntry(3, R"({"status": "DONE"})");
    o.resume = true;
    EXPECT_EQ(Run(o), 0);
    EXPECT_NE(Output().find("已完成 1/3 个\n\n正在登录"), std::string::npos) << Output();
    EXPECT_EQ(SentExpressions(platform),
              (std::vector<std::string>{R"("regular":"b"})", R"("regular":"c"})"}))
        << Output();
    EXPECT_EQ(UnfinishedBatches(), 0u);
  }
}

// Under --json (standard output left to its objects), why the batch
// stopped submitting goes to standard error.
TEST_F(DriverTest, AJsonRunSaysWhyItStoppedSubmitting) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  ASSERT_TRUE(History::Open(HistoryPath(), HistorySettings(Env::Default())).history);
  Exec(HistoryPath(), kNoMarkForEntry2);
  form = OutputForm::kJson;
  EXPECT_EQ(Run(Options()), 1);
  EXPECT_NE(errors.str().find("\n已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch "
                              "--resume 继续: write " +
                              HistoryPath() + ": no mark\n"),
            std::string::npos)
      << errors.str();
  EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"a"})"});
}

// Another connection holds the history's write lock from entry 1's end
// past the busy timeout: entry 2 is not sent unmarked, the batch stops
// unfinished, and --resume, once the lock is gone, submits entry 2 as one
// never sent (no notice) and finishes the batch.
TEST_F(DriverTest, ALockedHistoryHoldsBackTheSubmission) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  sqlite3* holder = nullptr;
  env.onSleep = [&](double s) {
    if (s != kPauseSeconds || holder != nullptr) return;
    ASSERT_EQ(sqlite3_open(HistoryPath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  RunSettings o = Options();
  o.historyBusyTimeoutMs = 50;
  EXPECT_EQ(Run(o), 1);
  sqlite3_close(holder);  // the lock goes with it
  env.onSleep = nullptr;
  EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"a"})"}) << Output();
  EXPECT_NE(Output().find("错误: 模拟请求未发送: 无法在历史记录中标记提交: write " + HistoryPath() +
                          ": database is locked\n"),
            std::string::npos)
      << Output();
  EXPECT_NE(Output().find("\n结果已保存到 "), std::string::npos) << Output();
  EXPECT_EQ(UnfinishedBatches(), 1u);

  out.str(""), errors.str("");
  platform.ClearRecords();
  ScriptEntry(2, R"({"status": "DONE"})");
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(Output().find("已完成 1/2 个\n\n正在登录"), std::string::npos) << Output();
  EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"b"})"}) << Output();
  EXPECT_EQ(UnfinishedBatches(), 0u);
  EXPECT_EQ(errors.str(), "");
}

// The history's index (-shm) cut short while entry 2's submitting mark is
// being written (the step waits for another connection's lock, then reads
// the mapping): SQLite's access raises SIGBUS, which costs the history, not
// the run. Entry 2 is not sent unmarked, the run says why, and its results
// file is saved.
TEST_F(DriverTest, AnIndexCutShortWhileAStepIsWrittenCostsTheHistoryNotTheRun) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  sqlite3* holder = nullptr;
  bool cut = false;
  env.onSleep = [&](double s) {
    if (s == kPauseSeconds && holder == nullptr && !cut) {
      ASSERT_EQ(sqlite3_open(HistoryPath().c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    } else if (s < kPauseSeconds && holder != nullptr) {  // the step waits for the lock
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
      holder = nullptr;
      cut = true;
      ASSERT_EQ(::truncate((HistoryPath() + "-shm").c_str(), 0), 0);
    }
  };
  EXPECT_EQ(Run(Options()), 1);
  env.onSleep = nullptr;
  EXPECT_TRUE(cut);
  EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"a"})"}) << Output();
  EXPECT_NE(Output().find("错误: 模拟请求未发送: 无法在历史记录中标记提交: write " + HistoryPath() +
                          ": its shared-memory index (-shm) was cut short while in use; this run "
                          "no longer uses it\n"),
            std::string::npos)
      << Output();
  EXPECT_NE(Output().find("\n结果已保存到 "), std::string::npos) << Output();
}

// Ctrl-C while another connection holds the history's write lock ends the
// wait for it at once, however long the busy timeout: entry 2's mark is not
// written, so it is not sent, and the history holds no mark for --resume to
// name. (Waited out, the mark would be written once the holder lets go,
// three seconds later.)
TEST_F(DriverTest, AnInterruptEndsTheWaitForALockedHistory) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder;
  env.onSleep = [&](double s) {
    if (s == kPauseSeconds && !holder.joinable()) {
      holder = std::thread([&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(HistoryPath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::unique_lock<std::mutex> lock(mu);
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return release; });
        sqlite3_close(db);  // the lock goes with it
      });
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return held; });
    } else if (s < kPauseSeconds && holder.joinable() && env.InterruptSignal() == 0) {
      // A wait for the lock: Ctrl-C, and the holder lets go.
      env.SetInterrupt(SIGINT);
      std::lock_guard<std::mutex> lock(mu);
      release = true;
      cv.notify_all();
    }
  };
  RunSettings o = Options();
  o.historyBusyTimeoutMs = 3600 * 1000;
  Run(o);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  if (holder.joinable()) holder.join();
  env.onSleep = nullptr;
  EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"a"})"}) << Output();
  EXPECT_EQ(Query(HistoryPath(), "SELECT position || ' ' || submitting FROM entries ORDER BY position"),
            (std::vector<std::string>{"1 0", "2 0"}))
      << "the mark not written is not there";
  EXPECT_NE(Output().find("\n结果已保存到 "), std::string::npos) << Output();
  EXPECT_EQ(UnfinishedBatches(), 1u);
}

// The progress address and the record of an accepted submission cannot be
// written: the run follows it with what it holds and saves its record, but
// the history cannot claim the batch finished; --resume names the entry as
// possibly submitted (its mark is durable) before sending it again.
TEST_F(DriverTest, AnAcceptedSubmissionThatCannotBeRecordedIsNamedOnResume) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  ScriptEntry(1, R"({"status": "DONE"})");
  ASSERT_TRUE(History::Open(HistoryPath(), HistorySettings(Env::Default())).history);
  Exec(HistoryPath(),
       "CREATE TRIGGER no_steps BEFORE UPDATE OF progress_url, status ON entries "
       "BEGIN SELECT RAISE(FAIL, 'no address'); END");
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_NE(Output().find("✗ 因子模拟失败: a\n"), std::string::npos) << Output();
  EXPECT_NE(Output().find("\n结果已保存到 "), std::string::npos) << Output();
  EXPECT_EQ(ResultFiles(), 1u);
  EXPECT_NE(errors.str().find("no address"), std::string::npos) << errors.str();
  EXPECT_NE(errors.str().find("历史记录缺少本批次的部分记录，" + BatchName(1) + " 保持未完成"),
            std::string::npos)
      << errors.str();
  ASSERT_EQ(UnfinishedBatches(), 1u);

  Exec(HistoryPath(), "DROP TRIGGER no_steps");
  out.str(""), errors.str("");
  ScriptEntry(2, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(Output().find("已完成 0/1 个\n注意: 第 1 个因子在上次中断时正在提交"),
            std::string::npos)
      << Output();
  EXPECT_EQ(UnfinishedBatches(), 0u);
}

// A record that could not be written when it was made is written when the
// results file is published: the batch is finished only once the history
// holds every record of its file, so --skip-done and the report see them.
TEST_F(DriverTest, ARecordMissedOnceIsWrittenBeforeTheBatchIsFinished) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"status": "DONE"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
  int waits = 0;
  env.onSleep = [&](double s) {
    if (s != 2.5) return;
    // Refused while entry 1 ends, allowed again from entry 2's wait on.
    Exec(HistoryPath(), ++waits == 1 ? "CREATE TRIGGER no_record BEFORE UPDATE OF status ON "
                                       "entries BEGIN SELECT RAISE(FAIL, 'no record'); END"
                                     : "DROP TRIGGER IF EXISTS no_record");
  };
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_NE(errors.str().find("no record"), std::string::npos) << errors.str();
  EXPECT_EQ(Query(HistoryPath(),
                  "SELECT position || ' ' || status || ' ' || ifnull(alpha_id, '') "
                  "FROM entries ORDER BY position"),
            (std::vector<std::string>{"1 success A1", "2 failed "}));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(Batches()[0].endedAt);

  // Still refused at the end: the batch stays unfinished, its file not
  // taken as its whole record.
  std::filesystem::remove_all(dir.File("result"));
  out.str(""), errors.str("");
  waits = 0;
  env.onSleep = [&](double s) {
    if (s == 2.5 && ++waits == 1) {
      Exec(HistoryPath(),
           "CREATE TRIGGER no_record BEFORE UPDATE OF status ON entries "
           "WHEN NEW.position = 1 BEGIN SELECT RAISE(FAIL, 'no record'); END");
    }
  };
  submissions.clear();
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"status": "DONE"})");
  EXPECT_EQ(Run(Options()), 0);
  EXPECT_EQ(ResultFiles(), 1u);
  EXPECT_EQ(UnfinishedBatches(), 1u);
  History::Opening h = History::Open(HistoryPath(), HistorySettings(Env::Default()));
  ASSERT_TRUE(h.history);
  Result<BatchSearch> found = h.history->FindUnfinished(Sha256Hex(dir.Read("alphas.json")), 2);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found.value().match) << "offered to --resume";
}

// The save's failure names the history's batch as keeping the records only
// while the history's file is there.
TEST_F(DriverTest, AFailedSaveNamesOnlyAHistoryThatIsThere) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  // Once the entry is recorded, the folder goes, and the save fails.
  struct RemoveFolder : RunReporter {
    std::function<void()> then;
    std::optional<BatchEnd> end;
    void EntryFinished(size_t, size_t, const EntryEnd&) override { then(); }
    void BatchEnded(const BatchEnd& e) override { end = e; }
  } told;
  told.then = [this] {
    std::filesystem::remove_all(dir.File("result"));
    env.Fail(FakeEnv::Call::kSync, 1, EIO, true);
  };
  EXPECT_EQ(RunProgram(Options(), &env, &told), 0);
  ASSERT_TRUE(told.end);
  EXPECT_FALSE(told.end->resultsFile);
  EXPECT_NE(told.end->saveFailure, "");
  EXPECT_EQ(told.end->recordsKeptAt, "");
}

// An entry that ends while an interrupt's grace lets it (its figures
// arrived) is recorded: --resume keeps it as it was.
TEST_F(DriverTest, AnEntryFinishedInTheInterruptsGraceIsRecorded) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
  platform.OnRequest([this](const RecordedRequest& r) {
    if (r.target == "/alphas/A1") env.SetInterrupt(SIGINT);
  });
  EXPECT_EQ(Run(Options()), 128 + SIGINT);
  platform.OnRequest(nullptr);
  EXPECT_NE(Output().find("✓ 因子模拟成功: a\n"), std::string::npos) << Output();
  EXPECT_EQ(Query(HistoryPath(),
                  "SELECT status || ' ' || figures || ' ' || fitness FROM entries "
                  "WHERE position = 1"),
            std::vector<std::string>{"success 1 1.0"});

  env.SetInterrupt(0);
  out.str("");
  platform.ClearRecords();
  submissions.clear();
  ScriptEntry(2, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o), 0);
  EXPECT_NE(Output().find("已完成 1/2 个\n"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("开始第 1 个"), std::string::npos) << Output();
  for (const RecordedRequest& r : platform.Requests()) EXPECT_NE(r.target, "/alphas/A1");
}

// --skip-done with a history this run cannot write reads it for the lookup;
// one it cannot read either stops the run before anything is sent.
TEST_F(DriverTest, SkipDoneReadsAHistoryItCannotWrite) {
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    bool asSuperuser;  // the superuser writes read-only files
  };
  const std::string result = dir.File("result");
  const Case cases[] = {
      {"newer", [&] { Exec(HistoryPath(), "PRAGMA user_version = 99"); }, [] {}, true},
      {"read-only file", [&] { ::chmod(HistoryPath().c_str(), 0444); },
       [&] { ::chmod(HistoryPath().c_str(), 0644); }, false},
      {"read-only folder", [&] { ::chmod(result.c_str(), 0555); },
       [&] { ::chmod(result.c_str(), 0755); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.asSuperuser && ::geteuid() == 0) continue;
    std::filesystem::remove_all(result);
    Inputs(R"([{"regular": "a"}])");
    submissions.clear();
    ScriptEntry(1, R"({"alpha": "A1"})");
    platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
    EXPECT_EQ(Run(Options()), 0);
    c.spoil();

    Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
    out.str(""), errors.str("");
    platform.ClearRecords();
    env.AdvanceWall(1);
    ScriptEntry(2, R"({"status": "DONE"})");
    RunSettings o = Options();
    o.skipDone = true;
    EXPECT_EQ(Run(o), 0);
    c.mend();
    EXPECT_NE(Output().find("跳过第 1 个因子: 已有成功的模拟 (Alpha ID: A1, "), std::string::npos)
        << Output();
    EXPECT_EQ(SentExpressions(platform), std::vector<std::string>{R"("regular":"b"})"}) << Output();
  }

  // Not a history that can be read (a folder has its name).
  std::filesystem::remove_all(result);
  std::filesystem::create_directories(HistoryPath());
  out.str("");
  platform.ClearRecords();
  RunSettings o = Options();
  o.skipDone = true;
  EXPECT_EQ(Run(o), 1);
  EXPECT_EQ(Output().rfind("正在加载账号配置...\n正在加载Alpha表达式...\n无法使用 --skip-done: "
                           "无法读取历史记录: open " +
                               HistoryPath() + ": ",
                           0),
            0u)
      << Output();
  EXPECT_EQ(Output().find('\n', Output().find("无法使用")), Output().size() - 1) << Output();
  EXPECT_TRUE(platform.Requests().empty());
}

// A success whose figures could not be fetched is not done: --skip-done
// fetches them (nothing is submitted) and keeps the earlier record with
// them; then the entry is done.
TEST_F(ParallelDriverTest, SkipDoneFetchesTheFiguresThatAreMissing) {
  Inputs(R"([{"regular": "a"}])");
  for (int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    std::filesystem::remove_all(dir.File("result"));
    out.str("");
    submissions.clear();
    ScriptEntry(1, R"({"alpha": "A1"})");
    platform.Script("GET", "/alphas/A1", {Answer(404, "{}")});
    EXPECT_EQ(Run(Options()), 0);
    EXPECT_NE(Output().find("警告: 获取Alpha指标失败"), std::string::npos) << Output();

    RunSettings o = Options();
    o.skipDone = true;
    o.parallel = parallel;
    for (int again : {0, 1}) {
      SCOPED_TRACE(again);
      out.str("");
      platform.ClearRecords();
      env.AdvanceWall(1);
      platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 2})")});
      EXPECT_EQ(Run(o), 0);
      EXPECT_TRUE(SentExpressions(platform).empty()) << Output();
      size_t fetched = 0;
      for (const RecordedRequest& r : platform.Requests()) fetched += r.target == "/alphas/A1";
      EXPECT_EQ(fetched, again ? 0u : 1u) << Output();
      EXPECT_NE(Output().find(again ? "跳过第 1 个因子: 已有成功的模拟 (Alpha ID: A1, "
                                    : "第 1 个因子已有成功的模拟 (Alpha ID: A1, "),
                std::string::npos)
          << Output();
      EXPECT_NE(Output().find("成功: 1 个\n"), std::string::npos) << Output();
    }
    // Each batch's row of the simulation: the first without figures, the
    // others with them and the first's time.
    EXPECT_EQ(Query(HistoryPath(),
                    "SELECT batch_id || ' ' || alpha_id || ' ' || figures || ' ' || "
                    "ifnull(fitness, '-') || ' ' || (time_cost = (SELECT time_cost "
                    "FROM entries WHERE batch_id = 1)) FROM entries ORDER BY batch_id"),
              (std::vector<std::string>{"1 A1 0 - 1", "2 A1 1 2.0 1", "3 A1 1 2.0 1"}));
    EXPECT_EQ(UnfinishedBatches(), 0u);
  }
}

// The same entry twice, whose earlier success lacks its figures: they are
// fetched once, and the repeat takes the outcome.
TEST_F(ParallelDriverTest, SkipDoneFetchesTheMissingFiguresOnceForARepeat) {
  for (int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    std::filesystem::remove_all(dir.File("result"));
    Inputs(R"([{"regular": "a"}])");
    out.str("");
    submissions.clear();
    ScriptEntry(1, R"({"alpha": "A1"})");
    platform.Script("GET", "/alphas/A1", {Answer(404, "{}")});
    EXPECT_EQ(Run(Options()), 0);

    Inputs(R"([{"regular": "a"}, {"regular": "a"}])");
    RunSettings o = Options();
    o.skipDone = true;
    o.parallel = parallel;
    out.str("");
    platform.ClearRecords();
    env.AdvanceWall(1);
    platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 2})")});
    EXPECT_EQ(Run(o), 0);
    EXPECT_TRUE(SentExpressions(platform).empty()) << Output();
    size_t fetched = 0;
    for (const RecordedRequest& r : platform.Requests()) fetched += r.target == "/alphas/A1";
    EXPECT_EQ(fetched, 1u) << Output();
    EXPECT_NE(Output().find("跳过第 2 个因子: 与第 1 个因子相同，沿用其结果\n"), std::string::npos)
        << Output();
    EXPECT_NE(Output().find("成功: 2 个\n"), std::string::npos) << Output();
    EXPECT_EQ(Query(HistoryPath(),
                    "SELECT position || ' ' || fitness || ' ' || ifnull(reused_batch || '/' || "
                    "reused_position, '-') FROM entries WHERE batch_id = 2 ORDER BY position"),
              (std::vector<std::string>{"1 2.0 -", "2 2.0 2/1"}));
  }
}

// The same entry twice in one list under --skip-done is submitted once: the
// repeat waits for the first's outcome and reuses it. Other settings are
// another entry.
TEST_F(ParallelDriverTest, SkipDoneSubmitsARepeatedEntryOnce) {
  Inputs(R"([{"regular": "a"}, {"regular": "a"}, {"regular": "a", "settings": {"decay": 5}},
             {"regular": "a", "settings": {}}])");
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness": 1})")});
  platform.Script("GET", "/alphas/A2", {Answer(200, R"({"fitness": 2})")});
  for (int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    std::filesystem::remove_all(dir.File("result"));
    out.str("");
    platform.ClearRecords();
    submissions.clear();
    ScriptEntry(1, R"({"alpha": "A1"})");
    ScriptEntry(2, R"({"alpha": "A2"})");
    RunSettings o = Options();
    o.skipDone = true;
    o.parallel = parallel;
    EXPECT_EQ(Run(o), 0);
    EXPECT_EQ(SentExpressions(platform).size(), 2u) << Output();
    for (int repeat : {2, 4}) {
      EXPECT_NE(Output().find("跳过第 " + std::to_string(repeat) +
                              " 个因子: 与第 1 个因子相同，沿用其结果\n"),
                std::string::npos)
          << Output();
    }
    EXPECT_NE(Output().find("总模拟因子数: 4\n成功: 4 个\n"), std::string::npos) << Output();
    EXPECT_EQ(Query(HistoryPath(),
                    "SELECT position || ' ' || alpha_id || ' ' || fitness FROM "
                    "entries ORDER BY position"),
              (std::vector<std::string>{"1 A1 1.0", "2 A1 1.0", "3 A2 2.0", "4 A1 1.0"}));
    EXPECT_EQ(Query(HistoryPath(),
                    "SELECT position || ' ' || ifnull(reused_batch || '/' || reused_position, "
                    "'-') FROM entries ORDER BY position"),
              (std::vector<std::string>{"1 -", "2 1/1", "3 -", "4 1/1"}))
        << "a repeat refers to the entry it repeats";
    EXPECT_EQ(UnfinishedBatches(), 0u);
  }
}

// Under --quiet, standard output keeps the resume line, the notice, the
// entry's line, the results file's name and the summary line; nothing on
// standard error.
TEST_F(DriverTest, AQuietResumeShowsItsLineTheNoticeAndTheFile) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  const int64_t id =
      Unfinished(alphas, 1, [&](HistoryBatch& b) { ASSERT_TRUE(b.Submitting(1).ok()); });
  ScriptEntry(1, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.resume = true;
  form = OutputForm::kQuiet;
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(Output(),
            "继续未完成的批次 " + BatchName(id) + ": 已完成 0/1 个\n"
            "注意: 第 1 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n"
            "[1/1] ✗ 错误: 轮询超时或状态异常，耗时: 2.50秒\n"
            "结果已保存到 <FILE>.json\n"
            "模拟结果: 共 1 个，成功 0 个，失败 1 个，总耗时 2.50秒\n");
  EXPECT_EQ(errors.str(), "");
}

// Under --json, the notice goes to standard error too.
TEST_F(DriverTest, AJsonRunStillNamesAnEntryThatMayBeSubmittedTwice) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  Unfinished(alphas, 1, [&](HistoryBatch& b) { ASSERT_TRUE(b.Submitting(1).ok()); });
  ScriptEntry(1, R"({"status": "DONE"})");
  RunSettings o = Options();
  o.resume = true;
  form = OutputForm::kJson;
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(errors.str(),
            "注意: 第 1 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n");
}

// --set and --sweep: the batch's entries are the list's, each once per
// combination of the swept values (the first sweep slowest), with --set
// below the entry's own settings and the sweep above them.
class SweepTest : public DriverTest {
 protected:
  static SettingsPlan Plan(std::vector<std::string> sets, std::vector<std::string> sweeps) {
    SettingsPlan plan;
    for (const std::string& s : sets) EXPECT_TRUE(AddSet(s, &plan).ok()) << s;
    for (const std::string& s : sweeps) EXPECT_TRUE(AddSweep(s, &plan).ok()) << s;
    return plan;
  }
  // The settings objects of the submissions sent, in order.
  std::vector<json::Value> SentSettings() const {
    std::vector<json::Value> sent;
    for (const RecordedRequest& r : platform.Requests()) {
      if (r.target != "/simulations") continue;
      Result<json::Value> v = json::ParseDocument(r.body);
      EXPECT_TRUE(v.ok()) << r.body;
      if (v.ok()) sent.push_back(*v.value().Find("settings"));
    }
    return sent;
  }
  // The records of the last batch's results file.
  json::Array SavedRecords() const {
    std::vector<BatchInfo> b = Batches();
    EXPECT_FALSE(b.empty());
    if (b.empty()) return {};
    Result<json::Value> v =
        json::ParseDocument(dir.Read(b.back().resultsFile.substr(dir.path().size() + 1)));
    EXPECT_TRUE(v.ok() && v.value().IsArray());
    return v.ok() && v.value().IsArray() ? *v.value().AsArray() : json::Array();
  }
  static std::string Brief(const json::Value* settings) {
    EXPECT_NE(settings, nullptr);
    return settings == nullptr ? "" : Brief(*settings);
  }
  static std::string Brief(const json::Value& settings) {
    return *settings.Find("region")->AsString() + " " +
           json::WriteCompact(*settings.Find("decay")) + " " +
           json::WriteCompact(*settings.Find("delay"));
  }
};

TEST_F(SweepTest, EachCombinationIsSubmittedAndSavedWithItsSettings) {
  Inputs(R"([{"regular": "a", "settings": {"decay": 8}}, {"regular": "b"}])");
  for (int k = 1; k <= 4; ++k) {
    ScriptEntry(k, R"({"alpha": "A)" + std::to_string(k) + R"("})");
    platform.Script("GET", "/alphas/A" + std::to_string(k), {Answer(200, "{}")});
  }
  RunSettings o = Options();
  o.plan = Plan({"decay=4", "delay=0"}, {"region=USA,CHN"});
  EXPECT_EQ(Run(o), 0);
  const std::string output = Output();
  EXPECT_NE(output.find("正在加载Alpha表达式...\n设置组合: 2 种（--set decay=4 --set delay=0 "
                        "--sweep region=USA,CHN），共 4 次提交\n\n正在登录"),
            std::string::npos)
      << output;
  for (int k = 1; k <= 4; ++k) {
    EXPECT_NE(output.find("开始第 " + std::to_string(k) + " 个因子模拟 (共 4 个)\n"),
              std::string::npos)
        << output;
  }
  // Each entry's header shows the settings it is sent with.
  EXPECT_NE(output.find("因子: map[expression:a settings:map[decay:8 delay:0 instrumentType:EQUITY "
                        "language:FASTEXPR nanHandling:ON neutralization:FAST "
                        "pasteurization:ON region:CHN "),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("submitted"), std::string::npos) << output;
  // The entry's own decay stands over --set's; delay, which no entry may
  // change, is --set's.
  std::vector<json::Value> sent = SentSettings();
  std::vector<std::string> brief;
  for (const json::Value& s : sent) brief.push_back(Brief(s));
  EXPECT_EQ(brief, (std::vector<std::string>{"USA 8 0", "CHN 8 0", "USA 4 0", "CHN 4 0"}));
  // Each record carries the settings it was submitted with, after its
  // expression.
  json::Array saved = SavedRecords();
  ASSERT_EQ(saved.size(), 4u);
  for (size_t i = 0; i < saved.size(); ++i) {
    ASSERT_NE(saved[i].Find("settings"), nullptr) << i;
    EXPECT_EQ(json::WriteCompact(*saved[i].Find("settings")), json::WriteCompact(sent[i]));
    EXPECT_EQ((*saved[i].AsObject())[2].first, "settings");
  }
  // So does the history, with the plan among the batch's options.
  EXPECT_EQ(Query(HistoryPath(),
                  "SELECT position || ' ' || expression || ' ' || region || ' ' || decay || ' ' "
                  "|| delay FROM entries ORDER BY position"),
            (std::vector<std::string>{"1 a USA 8 0", "2 a CHN 8 0", "3 b USA 4 0",
                                      "4 b CHN 4 0"}));
  EXPECT_EQ(Query(HistoryPath(), "SELECT options FROM batches"),
            std::vector<std::string>{R"({"parallel":1,"resume":false,"skip_done":false,)"
                                     R"("set":{"decay":4,"delay":0},"sweep":{"region":["USA","CHN"]}})"});
}

// The results file of a sweep, byte for byte: successes with figures, a
// failure and, run again with --skip-done, the records reused from the
// history, an entry run again and a repeat of it; each with the settings
// it ran with.
TEST_F(SweepTest, TheResultsFileOfASweepByteForByte) {
  Inputs(R"([{"regular": "a", "settings": {"truncation": 0.08}}, {"regular": "b"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"alpha": "A2"})");
  ScriptEntry(3, R"({"status": "ERROR", "message": "bad"})");
  ScriptEntry(4, R"({"alpha": "A4"})");
  ScriptEntry(5, R"({"alpha": "A5"})");
  for (const char* a : {"A1", "A2", "A4", "A5"}) {
    platform.Script("GET", std::string("/alphas/") + a, {Answer(200, R"({"fitness": 1.5})")});
  }
  RunSettings o = Options();
  o.plan = Plan({"universe=TOP500"}, {"decay=4,8"});
  auto resultsFile = [&] {
    std::vector<BatchInfo> b = Batches();
    return b.empty() ? "" : dir.Read(b.back().resultsFile.substr(dir.path().size() + 1));
  };
  // The settings member of a record, at its indentation.
  auto settings = [](int decay, const char* truncation) {
    return "    \"settings\": {\n"
           "      \"instrumentType\": \"EQUITY\",\n"
           "      \"region\": \"USA\",\n"
           "      \"universe\": \"TOP500\",\n"
           "      \"delay\": 1,\n"
           "      \"decay\": " +
           std::to_string(decay) + ",\n      \"truncation\": " + truncation +
           ",\n"
           "      \"neutralization\": \"FAST\",\n"
           "      \"pasteurization\": \"ON\",\n"
           "      \"unitHandling\": \"VERIFY\",\n"
           "      \"nanHandling\": \"ON\",\n"
           "      \"language\": \"FASTEXPR\",\n"
           "      \"visualization\": false\n"
           "    },\n";
  };
  EXPECT_EQ(Run(o), 0);
  EXPECT_EQ(resultsFile(), "[\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"a\",\n" +
            settings(4, "0.08") +
            "    \"alpha_id\": \"A1\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:22\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"a\",\n" +
            settings(8, "0.08") +
            "    \"alpha_id\": \"A2\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:28\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"failed\",\n"
            "    \"expression\": \"b\",\n" +
            settings(4, "0.05") +
            "    \"alpha_id\": \"\",\n"
            "    \"message\": \"因子模拟失败: bad\",\n"
            "    \"time_cost\": 0,\n"
            "    \"formatted_time\": \"0秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:33\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"b\",\n" +
            settings(8, "0.05") +
            "    \"alpha_id\": \"A4\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:39\"\n"
            "  }\n"
            "]");

  out.str("");
  env.AdvanceWall(1);
  dir.Write("alphas.json", R"([{"regular": "a", "settings": {"truncation": 0.08}}, {"regular": "b"},
                               {"regular": "b"}])");
  o.skipDone = true;
  EXPECT_EQ(Run(o), 0);
  // Entries 1, 2, 4 and 6 done before; 3 run again, 5 its repeat.
  EXPECT_EQ(resultsFile(), "[\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"a\",\n" +
            settings(4, "0.08") +
            "    \"alpha_id\": \"A1\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:22\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"a\",\n" +
            settings(8, "0.08") +
            "    \"alpha_id\": \"A2\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:28\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"b\",\n" +
            settings(4, "0.05") +
            "    \"alpha_id\": \"A5\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:42\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"b\",\n" +
            settings(8, "0.05") +
            "    \"alpha_id\": \"A4\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:39\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"b\",\n" +
            settings(4, "0.05") +
            "    \"alpha_id\": \"A5\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:42\"\n"
            "  },\n"
            "  {\n"
            "    \"status\": \"success\",\n"
            "    \"expression\": \"b\",\n" +
            settings(8, "0.05") +
            "    \"alpha_id\": \"A4\",\n"
            "    \"metrics\": {\n"
            "      \"fitness\": 1.5\n"
            "    },\n"
            "    \"time_cost\": 2.5,\n"
            "    \"formatted_time\": \"2.50秒\",\n"
            "    \"timestamp\": \"2023-11-14 22:13:39\"\n"
            "  }\n"
            "]");
}

// A plain run's results file has no settings member.
TEST_F(SweepTest, APlainRunSavesNoSettings) {
  Inputs(R"([{"regular": "a", "settings": {"decay": 8}}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  EXPECT_EQ(Run(Options()), 0);
  json::Array saved = SavedRecords();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Find("settings"), nullptr);
  EXPECT_EQ(Output().find("设置组合"), std::string::npos);
}

// --skip-done compares the expanded entries: a rerun of a sweep sends only
// the combinations not yet done, and a wider sweep only the new ones.
TEST_F(SweepTest, SkipDoneSendsOnlyTheCombinationsNotDone) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  for (const char* a : {"A1", "A3", "A4", "B2", "E1", "E2"}) {
    platform.Script("GET", std::string("/alphas/") + a, {Answer(200, "{}")});
  }
  ScriptEntry(1, R"({"alpha": "A1"})");
  ScriptEntry(2, R"({"status": "ERROR", "message": "bad"})");
  ScriptEntry(3, R"({"alpha": "A3"})");
  ScriptEntry(4, R"({"alpha": "A4"})");
  RunSettings o = Options();
  o.plan = Plan({}, {"region=USA,CHN"});
  EXPECT_EQ(Run(o), 0);

  out.str("");
  platform.ClearRecords();
  submissions.clear();
  env.AdvanceWall(1);
  ScriptEntry(5, R"({"alpha": "B2"})");
  o.skipDone = true;
  EXPECT_EQ(Run(o), 0);
  std::vector<std::string> brief;
  for (const json::Value& s : SentSettings()) brief.push_back(Brief(s));
  EXPECT_EQ(brief, std::vector<std::string>{"CHN 12 1"}) << Output();
  EXPECT_NE(Output().find("跳过第 1 个因子"), std::string::npos) << Output();
  EXPECT_NE(Output().find("成功: 4 个\n"), std::string::npos) << Output();
  json::Array saved = SavedRecords();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(Brief(saved[1].Find("settings")), "CHN 12 1");
  EXPECT_EQ(*saved[1].Find("alpha_id")->AsString(), "B2");

  out.str("");
  platform.ClearRecords();
  submissions.clear();
  env.AdvanceWall(1);
  ScriptEntry(6, R"({"alpha": "E1"})");
  ScriptEntry(7, R"({"alpha": "E2"})");
  o.plan = Plan({}, {"region=USA,CHN,EUR"});
  EXPECT_EQ(Run(o), 0);
  brief.clear();
  std::vector<std::string> expressions;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target == "/simulations") expressions.push_back(r.body.substr(r.body.rfind("\"regular\"")));
  }
  for (const json::Value& s : SentSettings()) brief.push_back(Brief(s));
  EXPECT_EQ(brief, (std::vector<std::string>{"EUR 12 1", "EUR 12 1"})) << Output();
  EXPECT_EQ(expressions, (std::vector<std::string>{R"("regular":"a"})", R"("regular":"b"})"}));
  EXPECT_NE(Output().find("开始第 6 个因子模拟 (共 6 个)\n"), std::string::npos) << Output();
}

// --resume finishes a sweep with the plan it began with, kept in the
// history: given none, or another one (which is warned about and ignored).
TEST_F(SweepTest, ResumeKeepsThePlanTheBatchBeganWith) {
  const std::string alphas = R"([{"regular": "a"}, {"regular": "b"}])";
  std::string decays = "decay=", regions = "region=";
  for (int i = 0; i < 1000; ++i) decays += (i ? "," : "") + std::to_string(i);
  for (int i = 0; i < 600; ++i) regions += (i ? ",R" : "R") + std::to_string(i);
  // none, another, another of more than a million, another in English
  for (int given : {0, 1, 2, 3}) {
    SCOPED_TRACE(given);
    std::filesystem::remove_all(dir.File("result"));
    Inputs(alphas);
    out.str("");
    errors.str("");
    platform.ClearRecords();
    submissions.clear();
    {
      History::Opening h = History::Open(HistoryPath(), HistorySettings(Env::Default()));
      ASSERT_TRUE(h.history) << h.failure;
      const std::string options =
          R"({"parallel":1,"resume":false,"skip_done":false,"sweep":{"decay":[4,8]}})";
      Result<std::unique_ptr<HistoryBatch>> b = h.history->Begin(
          {"alphas.json", Sha256Hex(alphas), options}, 4, [&](size_t i) {
            SimulationRequest r;
            r.Regular = i < 2 ? "a" : "b";
            r.Settings.Decay = i % 2 == 0 ? 4 : 8;
            return r;
          });
      ASSERT_TRUE(b.ok()) << b.failure();
      SimulationResult r;
      r.State = "failed", r.Expression = "a", r.Message = "x", r.Timestamp = "t";
      ASSERT_TRUE(b.value()->Record(1, r).ok());
      ASSERT_TRUE(b.value()->Record(2, r).ok());
    }
    ScriptEntry(3, R"({"status": "DONE"})");
    ScriptEntry(4, R"({"status": "DONE"})");
    RunSettings o = Options();
    o.resume = true;
    if (given == 1 || given == 3) o.plan = Plan({"delay=0"}, {"decay=1,2,3"});
    if (given == 2) o.plan = Plan({}, {decays, regions});
    if (given == 3) o.language = Language::kEn;
    EXPECT_EQ(Run(o), 0);
    if (given == 3) {
      EXPECT_NE(Output().find("Resuming the unfinished batch " +
                              HistoryBatchName(HistoryPath(), 1, Language::kEn) + ": 2/4 done\n"),
                std::string::npos)
          << Output();
      EXPECT_EQ(errors.str(),
                "warning: --resume goes on with the settings its batch began with (--sweep "
                "decay=4,8) and ignores the --set delay=0 --sweep decay=1,2,3 given now\n");
      EXPECT_FALSE(ContainsCjk(Output() + errors.str())) << Output() << errors.str();
      continue;
    }
    EXPECT_NE(Output().find("继续未完成的批次 " + BatchName(1) + ": 已完成 2/4 个\n"),
              std::string::npos)
        << Output();
    EXPECT_NE(Output().find("设置组合: 2 种（--sweep decay=4,8），共 4 次提交\n"), std::string::npos)
        << Output();
    std::vector<std::string> brief;
    for (const json::Value& s : SentSettings()) brief.push_back(Brief(s));
    EXPECT_EQ(brief, (std::vector<std::string>{"USA 4 1", "USA 8 1"})) << Output();
    const std::string warning = "警告: --resume 按批次开始时的设置继续（--sweep decay=4,8），忽略本次给出的 ";
    EXPECT_EQ(errors.str(), given == 0   ? ""
                            : given == 1 ? warning + "--set delay=0 --sweep decay=1,2,3\n"
                                         : warning + "--sweep " + decays + " --sweep " + regions + "\n");
    json::Array saved = SavedRecords();
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(Brief(saved[0].Find("settings")), "USA 4 1") << "a record of the first run";
    EXPECT_EQ(Brief(saved[3].Find("settings")), "USA 8 1");
    EXPECT_EQ(UnfinishedBatches(), 0u);
  }
}

// A sweep of more than 1,000 submissions is sent only once confirmed:
// --yes, or the question answered yes; up to 1,000 nobody is asked.
TEST_F(SweepTest, ALargeSweepIsSentOnlyOnceConfirmed) {
  std::string alphas = "[";
  for (int i = 0; i < 500; ++i) alphas += std::string(i ? "," : "") + R"({"regular":"e)" + std::to_string(i) + "\"}";
  dir.Write("account.json", R"({"username":"u","password":"p"})");
  dir.Write("alphas.json", alphas + "]");
  // No login is scripted: a run that goes on fails there (status 1 too),
  // after its one request.
  struct Case {
    const char* sweep;
    bool yes;
    int confirm;  // -1: nobody to ask; 0, 1: the answer
    bool asked, sent;
  } cases[] = {
      {"decay=1,2", false, -1, false, true},    // 1,000: not asked
      {"decay=1,2,3", false, -1, false, false},  // 1,500: nobody to ask
      {"decay=1,2,3", false, 0, true, false},
      {"decay=1,2,3", false, 1, true, true},
      {"decay=1,2,3", true, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sweep) + (c.yes ? " --yes" : "") + " " + std::to_string(c.confirm));
    out.str("");
    platform.ClearRecords();
    RunSettings o = Options();
    o.plan = Plan({}, {c.sweep});
    o.yes = c.yes;
    std::vector<std::string> questions;
    if (c.confirm >= 0) {
      o.confirm = [&](const std::string& q) {
        questions.push_back(q);
        return c.confirm == 1;
      };
    }
    EXPECT_EQ(Run(o), 1);
    EXPECT_EQ(questions, c.asked ? std::vector<std::string>{"将提交 1500 次模拟，确定要发送吗？[y/N] "}
                                 : std::vector<std::string>{});
    EXPECT_EQ(platform.Requests().size(), c.sent ? 1u : 0u) << Output();
    EXPECT_EQ(Output().find("未发送: 共 1500 次提交，超过 1000 次；确认后加 --yes 运行\n") !=
                  std::string::npos,
              !c.sent)
        << Output();
  }
  // The question in the language asked for.
  {
    out.str("");
    platform.ClearRecords();
    RunSettings o = Options();
    o.plan = Plan({}, {"decay=1,2,3"});
    o.language = Language::kEn;
    std::vector<std::string> questions;
    o.confirm = [&](const std::string& q) {
      questions.push_back(q);
      return false;
    };
    EXPECT_EQ(Run(o), 1);
    EXPECT_EQ(questions,
              std::vector<std::string>{"1500 simulations will be submitted; send them? [y/N] "});
    EXPECT_TRUE(platform.Requests().empty());
  }
  // More than a million is refused before it is expanded, --yes or not.
  out.str("");
  platform.ClearRecords();
  std::string many = "decay=";
  for (int i = 0; i <= 2000; ++i) many += (i ? "," : "") + std::to_string(i);
  RunSettings o = Options();
  o.plan = Plan({}, {many});
  o.yes = true;
  EXPECT_EQ(Run(o), 1);
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_NE(Output().find("设置组合: 2001 种（--sweep decay=0,1,"), std::string::npos) << Output();
  EXPECT_NE(Output().find("），共 1000500 次提交\n无法运行: 共 1000500 次提交，超过 1000000 次\n"),
            std::string::npos)
      << Output();
}

}  // namespace

namespace {

// The JSON objects of `out`, one per line, by their "event" name, and the
// member `name` of `v` as compact JSON ("" when missing).
std::vector<json::Value> Events(const std::string& out) {
  std::vector<json::Value> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Result<json::Value> v = json::ParseDocument(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) events.push_back(v.value());
  }
  return events;
}
std::string Member(const json::Value& v, const char* name) {
  const json::Value* m = v.Find(name);
  return m != nullptr ? json::WriteCompact(*m) : "";
}

// A --json run tells each retry, each skipped entry and each failure's
// code as the batch goes: the login retried once, entry 1 refused, entry 2
// a repeat of entry 1 under --skip-done, entry 3 an error answer, entry 4
// a final answer with neither an alpha nor an error.
TEST_F(DriverTest, JsonTellsRetriesSkippedEntriesAndCodes) {
  Inputs(R"([{"regular": "a"}, {"regular": "a"}, {"regular": "c"}, {"regular": "d"}])");
  platform.Script("POST", "/authentication", {Answer(503), Answer(201)});
  platform.Script("POST", "/simulations",
                  {Answer(400, R"({"message":"bad"})"),
                   Answer(201, "", {{"Location", platform.Root() + "/progress/3"}}),
                   Answer(201, "", {{"Location", platform.Root() + "/progress/4"}})});
  platform.Script("GET", "/progress/3", {Answer(200, R"({"status":"ERROR","message":"x"})")});
  platform.Script("GET", "/progress/4", {Answer(200, R"({"status":"DONE"})")});
  RunSettings o = Options();
  o.client.retries = 1;
  o.skipDone = true;
  form = OutputForm::kJson;
  EXPECT_EQ(Run(o), 0);
  std::vector<std::string> told;
  for (const json::Value& e : Events(out.str())) {
    std::string line = Member(e, "event");
    for (const char* m : {"position", "request", "reason", "same_as", "code", "save_code"}) {
      if (e.Find(m) != nullptr) line += std::string(" ") + m + "=" + Member(e, m);
    }
    told.push_back(line);
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      R"("retry" position=null request="login" reason="状态码 503")",
                      R"("batch_started")",
                      R"("entry_finished" position=1 code="refused")",
                      R"("entry_skipped" position=2 reason="repeat" same_as=1)",
                      R"("entry_submitted" position=3)",
                      R"("entry_finished" position=3 code="platform")",
                      R"("entry_submitted" position=4)",
                      R"("entry_finished" position=4 code="platform")",
                      R"("batch_ended" code=null save_code=null)",
                  }))
      << out.str();
  EXPECT_EQ(errors.str(), "");
}

}  // namespace
