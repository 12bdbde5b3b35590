// The whole run in-process, against the test platform, with an injected
// clock, pause and interrupt: the batch loop's pauses, records, report and
// exit status.
#include "driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "digest.h"
#include "journal.h"
#include "json.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace {

int FailingFsync(int) {
  errno = EIO;
  return -1;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverOptions Options() {
    DriverOptions o;
    o.out = &out;
    o.client.baseURL = platform.Root();
    o.client.caFile = TestPlatform::CaFile();
    o.client.timeoutMs = 5000;
    o.client.now = [this] { return clock; };
    o.client.sleep = [this](double s) {
      clock += s;
      return true;
    };
    o.now = [this] { return clock; };
    o.pause = [this](double s) {
      pauses.push_back(s);
      if (onPause) onPause();
      clock += s;
      return signal == 0;
    };
    o.interruptSignal = [this] { return signal; };
    o.accountFile = dir.File("account.json");
    o.alphaFile = dir.File("alphas.json");
    o.resultDir = dir.File("result");
    return o;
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

  size_t AllResultFiles() const { return ResultFiles(""); }

  size_t Submitted() const {
    size_t n = 0;
    for (const RecordedRequest& r : platform.Requests()) n += r.target == "/simulations";
    return n;
  }

  TestPlatform platform;
  TempDir dir;
  std::ostringstream out;
  double clock = 1000;
  std::vector<double> pauses;
  std::function<void()> onPause;
  int signal = 0;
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
  EXPECT_EQ(RunProgram(Options()), 0);
  // A pause of 3 seconds between entries, none after the last.
  EXPECT_EQ(pauses, (std::vector<double>{3, 3}));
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
  EXPECT_EQ(AllResultFiles(), 1u) << "a normal run leaves no journal";
}

TEST_F(DriverTest, OneEntryTakesNoPause) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  EXPECT_EQ(RunProgram(Options()), 0);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(Output().find("等待 3.00 秒后开始下一个"), std::string::npos) << Output();
}

TEST_F(DriverTest, CredentialsThatCannotBeSentEndTheRunBeforeAnything) {
  dir.Write("account.json", R"({"username":"ad\u0000min","password":"p"})");
  dir.Write("alphas.json", R"([{"regular": "a"}])");
  EXPECT_EQ(RunProgram(Options()), 1);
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
  EXPECT_EQ(json::Text(e[0]), "map[expression:second settings:map[] type:<nil>]");
  EXPECT_EQ(json::Text(e[1]), "map[expression:<nil> settings:<nil> type:<nil>]");
}

// Interrupts: what is cut short, what is kept, and the exit status.
TEST_F(DriverTest, InterruptDuringThePauseEndsTheBatch) {
  Inputs(R"([{"regular": "a"}, {"regular": "b"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  onPause = [this] { signal = SIGINT; };
  EXPECT_EQ(RunProgram(Options()), 128 + SIGINT);
  EXPECT_EQ(Submitted(), 1u);
  EXPECT_NE(Output().find("等待 3.00 秒后开始下一个...\n\n已中断，正在保存已完成的结果...\n"),
            std::string::npos)
      << Output();
  EXPECT_NE(Output().find("总模拟因子数: 1\n"), std::string::npos) << Output();
  EXPECT_EQ(ResultFiles(), 1u);
  // The batch is unfinished: its journal stays, for --resume.
  EXPECT_EQ(ResultFiles("unfinished-"), 1u);
  EXPECT_NE(Output().find("，可用 tavrin-batch --resume 继续\n"), std::string::npos) << Output();
}

TEST_F(DriverTest, InterruptAfterTheLastEntryChangesNothing) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"alpha": "A1"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  DriverOptions o = Options();
  // The signal comes once the last record is made: while the report is
  // printed, say.
  std::function<int()> noted = [this] {
    return out.str().find("✓ 因子模拟成功: a\n") != std::string::npos ? SIGTERM : 0;
  };
  o.interruptSignal = noted;
  o.client.interrupted = [noted] { return noted() != 0; };
  EXPECT_EQ(RunProgram(o), 0);
  EXPECT_EQ(Output().find("已中断"), std::string::npos) << Output();
  EXPECT_NE(Output().find("成功: 1 个\n"), std::string::npos) << Output();
  EXPECT_EQ(ResultFiles(), 1u);
}

TEST_F(DriverTest, InterruptDuringTheLastEntryIsAnInterrupt) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"alpha": "A1"})", "30");
  DriverOptions o = Options();
  o.client.sleep = [this](double) {
    signal = SIGINT;
    return false;
  };
  EXPECT_EQ(RunProgram(o), 128 + SIGINT);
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
  first.Status = "failed";
  first.Expression = "a";
  first.Message = "模拟请求失败: map[]";
  first.FormattedTime = "0秒";
  first.Timestamp = "2026-12-20 22:00:00";
  std::filesystem::create_directory(dir.File("result"));
  const std::string journal = "result/unfinished-1700000000.jsonl";
  dir.Write(journal, JournalHeaderLine(Sha256Hex(alphas), 4) + JournalRecordLine(1, first) +
                         JournalLocationLine(2, platform.Root() + "/progress/2") +
                         JournalLocationLine(3, platform.Root() + "/progress/3") +
                         JournalAlphaLine(3, "A3") + "{\"entry\":4,\"loc");
  platform.Script("GET", "/progress/2", {Wait("1"), Answer(200, R"({"alpha": "A2"})")});
  platform.Script("GET", "/alphas/A2", {Answer(200, R"({"fitness": 2})")});
  platform.Script("GET", "/alphas/A3", {Answer(200, R"({"fitness": 3})")});
  ScriptEntry(4, R"({"status": "DONE"})");
  DriverOptions o = Options();
  o.resume = true;
  EXPECT_EQ(RunProgram(o), 0);
  std::string output = Output();
  EXPECT_EQ(Submitted(), 1u) << output;
  EXPECT_EQ(output.rfind("正在加载账号配置...\n正在加载Alpha表达式...\n继续未完成的批次 " +
                             dir.File(journal) + ": 已完成 1/4 个\n\n正在登录Tavrin API...\n",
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
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_NE(output.find("总模拟因子数: 4\n成功: 2 个\n失败: 2 个\n"), std::string::npos) << output;
  // One results file with every record in list order, the first as
  // journaled; the journal is gone.
  EXPECT_EQ(AllResultFiles(), 1u);
  std::string saved;
  for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
    saved = dir.Read("result/" + e.path().filename().string());
  }
  Result<json::Value> v = json::ParseDocument(saved);
  ASSERT_TRUE(v.ok());
  const json::Array& a = *v.value().AsArray();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(json::WriteIndented(a[0]), json::WriteIndented(ToJson(first)));
  std::vector<std::string> ids;
  for (const json::Value& r : a) ids.push_back(*r.Find("alpha_id")->AsString());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "A2", "A3", ""}));
}

TEST_F(DriverTest, ResumeNeedsAJournalOfThisList) {
  Inputs(R"([{"regular": "a"}])");
  DriverOptions o = Options();
  o.resume = true;
  EXPECT_EQ(RunProgram(o), 1);
  EXPECT_EQ(Output(), "正在加载账号配置...\n正在加载Alpha表达式...\n无法继续: " + dir.File("result") +
                          "/ 下没有这份 alphas.json 未完成的批次\n");
  // A journal of another list is never used.
  std::filesystem::create_directory(dir.File("result"));
  dir.Write("result/unfinished-1.jsonl",
            JournalHeaderLine(Sha256Hex(R"([{"regular": "b"}])"), 1) +
                JournalLocationLine(1, platform.Root() + "/progress/1"));
  out.str("");
  EXPECT_EQ(RunProgram(o), 1);
  EXPECT_NE(Output().find("无法继续: " + dir.File("result/unfinished-1.jsonl") +
                          " 属于另一份 alphas.json（列表已更改）"),
            std::string::npos)
      << Output();
  EXPECT_TRUE(platform.Requests().empty());
}

// Without --resume an unfinished batch of this list is pointed out, and the
// run goes on as always; the old journal stays.
TEST_F(DriverTest, UnfinishedBatchIsPointedOut) {
  const std::string alphas = R"([{"regular": "a"}])";
  Inputs(alphas);
  std::filesystem::create_directory(dir.File("result"));
  dir.Write("result/unfinished-1.jsonl", JournalHeaderLine(Sha256Hex(alphas), 1));
  ScriptEntry(1, R"({"status": "DONE"})");
  EXPECT_EQ(RunProgram(Options()), 0);
  EXPECT_NE(Output().find("正在加载Alpha表达式...\n提示: " + dir.File("result/unfinished-1.jsonl") +
                          " 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume "
                          "继续；本次重新运行全部表达式\n\n正在登录Tavrin API...\n"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Submitted(), 1u);
  EXPECT_TRUE(dir.Exists("result/unfinished-1.jsonl"));
  EXPECT_EQ(AllResultFiles(), 2u);
}

// A failed save keeps the journal and says where the records are.
TEST_F(DriverTest, FailedSaveKeepsTheJournal) {
  Inputs(R"([{"regular": "a"}])");
  ScriptEntry(1, R"({"status": "DONE"})");
  DriverOptions o = Options();
  const FileSystemCalls failing{RealFileSystem().renameNoReplace, RealFileSystem().link,
                                FailingFsync};
  o.save.fs = &failing;
  EXPECT_EQ(RunProgram(o), 0);
  EXPECT_EQ(ResultFiles("unfinished-"), 1u);
  EXPECT_NE(Output().find(": Input/output error（已完成的记录保存在 " + dir.File("result/unfinished-")),
            std::string::npos)
      << Output();
}

}  // namespace
