// The whole run in-process, against the test platform, with an injected
// clock, pause and interrupt: the batch loop's pauses, records, report and
// exit status.
#include "driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "temp_dir.h"
#include "test_platform.h"

namespace {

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

  size_t ResultFiles() const {
    size_t n = 0;
    if (!std::filesystem::is_directory(dir.File("result"))) return 0;
    for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) (void)e, ++n;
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
  EXPECT_EQ(ResultFiles(), 1u);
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

}  // namespace
