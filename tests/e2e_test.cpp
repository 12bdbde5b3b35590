// The end-to-end build as a process in a scratch directory, against the test
// platform. Elapsed-time texts and the results file's name are masked.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "command_line.h"
#include "files.h"
#include "history.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "messages.h"
#include "process.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "value_text.h"

namespace {

const char kAccount[] = R"({"username":"alice","password":"s3cret"})";

// The longest sleep of the end-to-end build's pause between entries in
// these tests: the pause line still says 3.00 s, the run waits this long.
const char kShortPause[] = "0.05";

// The end-to-end build's environment against platform `p`, with the short
// pause; `realPause` removes the variable (a test that acts during the
// pause), whatever the test's own environment holds.
std::map<std::string, std::string> EnvFor(const TestPlatform& p, bool realPause = false) {
  return {{"TAVRIN_API_ROOT", p.Root()},
          {"TAVRIN_CA_FILE", TestPlatform::CaFile()},
          {"TAVRIN_PAUSE_SECONDS", realPause ? "" : kShortPause},
          {"TAVRIN_TIMEOUT_MS", ""}};
}

std::string Mask(const std::string& text) {
  std::string s = std::regex_replace(text, std::regex("[0-9]+分[0-9]+\\.[0-9]{2}秒"), "<T>");
  s = std::regex_replace(s, std::regex("[0-9]+\\.[0-9]{2}秒"), "<T>");
  return std::regex_replace(s, std::regex("simulation_results-[0-9]+\\.json"),
                            "simulation_results-<N>.json");
}

// Whether `name` in result/ is a results file (the history lives there too).
bool IsResultsFile(const std::string& name) { return name.rfind("simulation_results-", 0) == 0; }

// The records of the one results file in <d>/result, as
// "expression:alpha_id" in file order; empty when that is not so.
std::vector<std::string> SavedRecords(const TempDir& d) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(d.File("result"))) {
    if (IsResultsFile(e.path().filename().string())) names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 1u);
  if (names.size() != 1) return {};
  Result<json::Value> v = json::ParseDocument(d.Read("result/" + names[0]));
  EXPECT_TRUE(v.ok() && v.value().IsArray());
  if (!v.ok() || !v.value().IsArray()) return {};
  std::vector<std::string> seen;
  for (const json::Value& r : *v.value().AsArray()) {
    seen.push_back(*r.Find("expression")->AsString() + ":" + *r.Find("alpha_id")->AsString());
  }
  return seen;
}

class E2ETest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return EnvFor(platform); }

  int Run(std::string* out) {
    std::string err;
    int status = RunToEnd(TAVRIN_E2E_BINARY, dir.path(), out, &err, Env(), 90);
    EXPECT_EQ(err, "");
    *out = Mask(*out);
    return status;
  }

  // The one results file, parsed.
  json::Value Results() const {
    std::vector<std::string> files;
    if (std::filesystem::is_directory(dir.File("result"))) {
      for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
        if (IsResultsFile(e.path().filename().string())) files.push_back(e.path().string());
      }
    }
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return json::Value();
    std::ifstream in(files[0]);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<json::Value> v = json::ParseDocument(data);
    EXPECT_TRUE(v.ok());
    return v.ok() ? v.value() : json::Value();
  }

  // Scripts expression number `n` to answer `final` after one wait.
  void ScriptRun(int n, const std::string& final) {
    std::string progress = "/progress/" + std::to_string(n);
    submissions.push_back(Answer(201, "", {{"Location", platform.Root() + progress}}));
    platform.Script("POST", "/simulations", submissions);
    platform.Script("GET", progress, {Wait("0.2"), Answer(200, final)});
  }

  TestPlatform platform;
  TempDir dir;
  std::vector<Exchange> submissions;
};

const std::string kStart =
    "正在加载账号配置...\n"
    "正在加载Alpha表达式...\n"
    "\n"
    "正在登录Tavrin API...\n"
    "登录状态: 201\n"
    "登录成功!\n"
    "\n"
    "开始Alpha因子模拟...\n";

TEST_F(E2ETest, OneExpressionWithFigures) {
  dir.Write("account.json", kAccount);
  dir.Write(
      "alphas.json",
      R"j([{"regular": "rank(close)", "settings": {"decay": 4}, "type": "REGULAR", "note": "x"}])j");
  platform.Script("POST", "/authentication", {Answer(201)});
  ScriptRun(1, R"({"alpha": "A1"})");
  platform.Script(
      "GET", "/alphas/A1",
      {Answer(200, R"({"returns": {"sharpe": 1.23456, "annualReturn": -0.1}, "fitness": 0})")});
  std::string out;
  EXPECT_EQ(Run(&out), 0);
  const std::string root = platform.Root();
  EXPECT_EQ(out, kStart +
                     "\n"
                     "============================================\n"
                     "开始第 1 个因子模拟 (共 1 个)\n"
                     "因子: map[expression:rank(close) settings:map[decay:4] type:REGULAR]\n"
                     "============================================\n"
                     "模拟提交状态: 201\n"
                     "进度URL: " +
                     root +
                     "/progress/1\n"
                     "等待 0.20 秒...\n"
                     "生成的Alpha ID: A1\n"
                     "✓ 因子模拟成功: rank(close)\n"
                     "  耗时: <T>，Alpha ID: A1\n"
                     "  关键指标:\n"
                     "    夏普比率: 1.2346\n"
                     "    年化收益: -0.1000\n"
                     "\n"
                     "============================================\n"
                     "模拟结果汇总\n"
                     "============================================\n"
                     "总模拟因子数: 1\n"
                     "成功: 1 个\n"
                     "失败: 0 个\n"
                     "总耗时: <T>\n"
                     "============================================\n"
                     "1. ✓ rank(close)\n"
                     "   状态: success\n"
                     "   耗时: <T>\n"
                     "   Alpha ID: A1\n"
                     "\n"
                     "结果已保存到 result/simulation_results-<N>.json\n");
  json::Value results = Results();
  ASSERT_TRUE(results.IsArray());
  ASSERT_EQ(results.AsArray()->size(), 1u);
  const json::Value& rec = results.AsArray()->at(0);
  EXPECT_EQ(ValueText(*rec.Find("metrics")),
            "map[annual_return:-0.1 fitness:0 sharpe_ratio:1.23456]");
  EXPECT_EQ(*rec.Find("status")->AsString(), "success");
  EXPECT_GT(rec.Find("time_cost")->NumberValue(), 0.19);
  EXPECT_TRUE(
      std::regex_match(*rec.Find("timestamp")->AsString(),
                       std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  EXPECT_EQ(rec.Find("message"), nullptr);
  // The submission carried the merged settings; nothing of "note" or "type".
  std::string body = platform.Requests()[1].body;
  EXPECT_NE(body.find(R"("decay":4,)"), std::string::npos) << body;
  EXPECT_EQ(body.find("note"), std::string::npos) << body;
  for (const RecordedRequest& r : platform.Requests()) {
    EXPECT_EQ(r.Header("authorization"), "Basic YWxpY2U6czNjcmV0");
  }
  EXPECT_EQ(platform.Connections(), 2u);  // the login's, and the submission's
}

TEST_F(E2ETest, FiguresRequestFails) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "x"}])");
  platform.Script("POST", "/authentication", {Answer(201)});
  ScriptRun(1, R"({"alpha": "A1"})");
  platform.Script("GET", "/alphas/A1", {Answer(404, "{}")});
  std::string out;
  EXPECT_EQ(Run(&out), 0);
  EXPECT_NE(
      out.find("生成的Alpha ID: A1\n警告: 获取Alpha指标失败: HTTP状态码: 404\n✓ 因子模拟成功: x\n"
               "  耗时: <T>，Alpha ID: A1\n\n"),
      std::string::npos)
      << out;
  json::Value results = Results();
  ASSERT_TRUE(results.IsArray());
  EXPECT_EQ(results.AsArray()->at(0).Find("metrics"), nullptr);
  EXPECT_EQ(*results.AsArray()->at(0).Find("status")->AsString(), "success");
}

TEST_F(E2ETest, ExampleEntryAndEntryWithOnlyRegular) {
  dir.Write("account.json", kAccount);
  std::string out;
  EXPECT_EQ(Run(&out), 1);  // creates the example
  platform.Script("POST", "/authentication", {Answer(201)});
  ScriptRun(1, R"({"status": "DONE"})");
  EXPECT_EQ(Run(&out), 0);
  EXPECT_NE(out.find("因子: map[expression:示例表达式 settings:map[] type:REGULAR]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("当前状态: map[status:DONE]\n✗ 因子模拟失败: 示例表达式\n  耗时: <T>，错误: "
                     "轮询超时或状态异常\n"),
            std::string::npos)
      << out;
  std::string body = platform.Requests()[1].body;
  EXPECT_EQ(
      body,
      R"({"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":"USA",)"
      R"("universe":"TOP3000","delay":1,"decay":12,"truncation":0.05,"neutralization":"FAST",)"
      R"("pasteurization":"ON","unitHandling":"VERIFY","nanHandling":"ON",)"
      R"("language":"FASTEXPR","visualization":false},"regular":"示例表达式"})");

  TempDir other;
  other.Write("account.json", kAccount);
  other.Write("alphas.json", R"([{"regular": "X"}, {"regular": 5, "settings": [1]}])");
  platform.Script("GET", "/progress/1", {Answer(200, R"({"status": "DONE"})")});
  std::string err;
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, other.path(), &out, &err, Env(), 90), 0);
  EXPECT_NE(out.find("因子: map[expression:X settings:<nil> type:<nil>]\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("因子: map[expression:5 settings:[1] type:<nil>]\n"), std::string::npos)
      << out;
  // A number as expression is submitted as the empty expression.
  std::string lastSubmission;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target == "/simulations") lastSubmission = r.body;
  }
  EXPECT_NE(lastSubmission.find(R"("regular":""})"), std::string::npos) << lastSubmission;
}

TEST_F(E2ETest, LoginRefusedAndPlatformUnreachable) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "x"}])");
  platform.Script("POST", "/authentication", {Answer(401, "")});
  std::string out;
  EXPECT_EQ(Run(&out), 1);
  EXPECT_EQ(out,
            "正在加载账号配置...\n正在加载Alpha表达式...\n\n正在登录Tavrin API...\n"
            "登录状态: 401\n登录失败: 登录失败，状态码: 401\n");
  EXPECT_FALSE(dir.Exists("result"));

  std::string err;
  int status = RunToEnd(
      TAVRIN_E2E_BINARY, dir.path(), &out, &err,
      {{"TAVRIN_API_ROOT", "https://127.0.0.1:1"}, {"TAVRIN_CA_FILE", TestPlatform::CaFile()}}, 90);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("正在加载账号配置...\n正在加载Alpha表达式...\n\n正在登录Tavrin API...\n"
                      "登录失败: 发送登录请求失败: Failed to connect to 127\\.0\\.0\\.1 port 1 "
                      "after [0-9]+ ms: Couldn't connect to server\n")))
      << out;
}

// The short pause of the end-to-end build: the line and the order are the
// program's, and the pause is still taken (the next submission comes at
// least that long after the entry before ended).
TEST_F(E2ETest, AShortPauseKeepsItsLine) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}])");
  platform.Script("POST", "/authentication", {Answer(201)});
  ScriptRun(1, R"({"alpha": "A1"})");
  ScriptRun(2, R"({"alpha": "A2"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  platform.Script("GET", "/alphas/A2", {Answer(200, "{}")});
  std::map<std::string, std::string> env = Env();
  env["TAVRIN_PAUSE_SECONDS"] = "0.25";  // many times what a request takes
  std::string out, err;
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, dir.path(), &out, &err, env, 90), 0);
  EXPECT_EQ(err, "");
  out = Mask(out);
  // Once, after the first entry's report, right before the second entry.
  const std::string pause =
      "\n\n等待 3.00 秒后开始下一个...\n"
      "\n============================================\n开始第 2 个因子模拟 (共 2 个)\n";
  const size_t at = out.find(pause);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(out.find("✓ 因子模拟成功: a\n  耗时: <T>，Alpha ID: A1\n"), at) << out;
  EXPECT_EQ(out.find("秒后开始下一个", at + pause.size()), std::string::npos) << out;
  double figures = -1, second = -1;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target == "/alphas/A1") figures = r.seconds;
    if (r.target == "/simulations" && r.body.find("\"regular\":\"b\"") != std::string::npos) {
      second = r.seconds;
    }
  }
  ASSERT_GE(figures, 0);
  EXPECT_GE(second - figures, 0.25);
}

// The product build (here with its root on a closed loopback port, so that
// no real host is looked up) reads none of the variables: it fails to log
// in where its own root is closed, and no product binary holds their names,
// which the end-to-end build asks its environment for.
// Stopped (SIGSTOP, as Ctrl-Z stops a job) while a submission's answer is
// on its way, for longer than the time limit, then continued: the time
// stopped does not count, so the answer that waited in the socket is read
// and the simulation followed.
TEST_F(E2ETest, StoppedWhileASubmissionIsAnswered) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "x"}])");
  platform.Script("POST", "/authentication", {Answer(201)});
  Exchange accepted = Answer(201, "", {{"Location", platform.Root() + "/progress/1"}});
  accepted.delaySeconds = 0.3;
  platform.Script("POST", "/simulations", {accepted});
  platform.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness":1})")});
  std::map<std::string, std::string> env = Env();
  env["TAVRIN_TIMEOUT_MS"] = "1000";
  Process proc(TAVRIN_E2E_BINARY, dir.path(), env);
  std::atomic<bool> stopped{false};
  platform.OnRequest([&](const RecordedRequest& r) {
    if (r.target == "/simulations" && !stopped.exchange(true)) proc.Signal(SIGSTOP);
  });
  for (int i = 0; i < 3000 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  proc.Signal(SIGCONT);
  const int status = proc.Wait(30);
  platform.OnRequest(nullptr);
  ASSERT_TRUE(stopped) << proc.out();
  EXPECT_EQ(status, 0) << proc.out();
  EXPECT_NE(proc.out().find("模拟提交状态: 201\n"), std::string::npos) << proc.out();
  EXPECT_NE(proc.out().find("生成的Alpha ID: A1\n"), std::string::npos) << proc.out();
  EXPECT_EQ(SavedRecords(dir), (std::vector<std::string>{"x:A1"}));
}

TEST_F(E2ETest, ProductBinaryIgnoresTheTestVariables) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "x"}])");
  platform.Script("POST", "/authentication", {Answer(201)});
  std::string out, err;
  int status = RunToEnd(TAVRIN_CLOSED_ROOT_BINARY, dir.path(), &out, &err, Env(), 90);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_NE(out.find("登录失败: 发送登录请求失败: Failed to connect to 127.0.0.1 port 1 "),
            std::string::npos)
      << out;
  // The binaries are tens of megabytes in the sanitizer builds: one read
  // each, and libc's search.
  auto bytes = [](const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string all(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(all.data(), static_cast<std::streamsize>(all.size()));
    return in ? all : std::string();
  };
  auto holds = [](const std::string& all, const std::string& name) {
    return ::memmem(all.data(), all.size(), name.data(), name.size()) != nullptr;
  };
  const std::string e2e = bytes(TAVRIN_E2E_BINARY);
  ASSERT_FALSE(e2e.empty());
  for (const char* binary : {TAVRIN_BINARY, TAVRIN_CLOSED_ROOT_BINARY}) {
    const std::string product = bytes(binary);
    ASSERT_FALSE(product.empty()) << binary;
    for (const auto& [name, value] : EnvFor(platform)) {
      EXPECT_TRUE(holds(e2e, name)) << name;
      EXPECT_FALSE(holds(product, name)) << binary << ": " << name;
    }
  }
}

// Interrupts by real signals: the entry in progress becomes a failed
// record, finished records are saved, the status tells the signal.
struct InterruptCase {
  const char* name;
  int sig;
  std::string waitFor;  // the output after which the signal is sent
  bool duringRequest;
  size_t records;
  bool duringFigures = false;
};

class InterruptE2ETest : public ::testing::TestWithParam<InterruptCase> {};

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptE2ETest,
    ::testing::Values(InterruptCase{"IntInWait", SIGINT, "等待 30.00 秒...\n", false, 2},
                      InterruptCase{"TermInWait", SIGTERM, "等待 30.00 秒...\n", false, 2},
                      InterruptCase{"HupInWait", SIGHUP, "等待 30.00 秒...\n", false, 2},
                      InterruptCase{"IntInRequest", SIGINT, "进度URL: ", true, 2},
                      InterruptCase{"IntInPause", SIGINT, "等待 3.00 秒后开始下一个...\n", false, 1},
                      InterruptCase{"IntInFigures", SIGINT, "生成的Alpha ID: A2\n", false, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(InterruptE2ETest, KeepsFinishedRecords) {
  const InterruptCase& c = GetParam();
  {
    TestPlatform p;
    TempDir d;
    d.Write("account.json", kAccount);
    d.Write("alphas.json",
            R"([{"regular": "first"}, {"regular": "second"}, {"regular": "third"}])");
    p.Script("POST", "/authentication", {Answer(201)});
    p.Script("POST", "/simulations",
             {Answer(201, "", {{"Location", p.Root() + "/progress/1"}}),
              Answer(201, "", {{"Location", p.Root() + "/progress/2"}})});
    p.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
    p.Script("GET", "/alphas/A1", {Answer(200, "{}")});
    Exchange slow = Answer(200, R"({"alpha":"A2"})");
    slow.delaySeconds = 30;
    p.Script("GET", "/progress/2", {c.duringRequest ? slow : Wait("30")});
    if (c.duringFigures) {
      p.Script("GET", "/progress/2", {Answer(200, R"({"alpha":"A2"})")});
      Exchange slowFigures = Answer(200, "{}");
      slowFigures.delaySeconds = 30;
      p.Script("GET", "/alphas/A2", {slowFigures});
    }
    // The pause is the real one where the signal comes during it.
    const bool inPause = c.waitFor.find("秒后开始下一个") != std::string::npos;
    Process proc(TAVRIN_E2E_BINARY, d.path(), EnvFor(p, inPause));
    std::string marker = c.waitFor;
    if (c.waitFor == "进度URL: ") marker = "进度URL: " + p.Root() + "/progress/2\n";
    ASSERT_TRUE(proc.WaitForOutput(marker, 30)) << proc.out();
    if (c.duringRequest) {
      // Give the progress request time to reach the platform.
      auto polled = [&] {
        for (const RecordedRequest& r : p.Requests()) {
          if (r.target == "/progress/2") return true;
        }
        return false;
      };
      for (int i = 0; i < 250 && !polled(); ++i) usleep(20000);
      EXPECT_TRUE(polled());
    }
    proc.Signal(c.sig);
    int status = proc.Wait(20);
    EXPECT_EQ(status, 128 + c.sig) << proc.out();
    EXPECT_EQ(proc.err(), "");
    std::string out = Mask(proc.out());
    const std::string tail =
        "\n已中断，正在保存已完成的结果...\n\n============================================"
        "\n模拟结果汇总\n";
    if (c.duringFigures) {
      // The alpha was made: its record keeps the identifier.
      EXPECT_NE(out.find("生成的Alpha ID: A2\n警告: 获取Alpha指标失败: 请求失败: 请求已中断\n"
                         "✓ 因子模拟成功: second\n  耗时: <T>，Alpha ID: A2\n" +
                         tail),
                std::string::npos)
          << out;
    } else if (c.records == 2) {
      EXPECT_NE(out.find("✗ 因子模拟失败: second\n  耗时: <T>，错误: 已中断\n" + tail),
                std::string::npos)
          << out;
    } else {
      EXPECT_NE(out.find("等待 3.00 秒后开始下一个...\n" + tail), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("开始第 3 个因子模拟"), std::string::npos) << out;
    EXPECT_NE(out.find("总模拟因子数: " + std::to_string(c.records) + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("结果已保存到 result/simulation_results-<N>.json\n"), std::string::npos)
        << out;
    // Nothing more was submitted.
    size_t submitted = 0;
    for (const RecordedRequest& r : p.Requests()) submitted += r.target == "/simulations";
    EXPECT_EQ(submitted, c.records);
  }
}

// A run killed outright (no chance to save) loses at most the entry in
// flight: --resume finishes the batch without submitting anything twice.
struct KillCase {
  const char* name;
  std::string marker;  // the output after which the process is killed
  bool inWait;         // entry 2 is in its progress wait then
};

class KillE2ETest : public ::testing::TestWithParam<KillCase> {};

INSTANTIATE_TEST_SUITE_P(Moments, KillE2ETest,
                         ::testing::Values(KillCase{"ProgressWait", "等待 30.00 秒...\n", true},
                                           KillCase{"Pause", "等待 3.00 秒后开始下一个...\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KillE2ETest, ResumeFinishesTheBatch) {
  TestPlatform p;
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  p.Script("POST", "/authentication", {Answer(201)});
  std::vector<Exchange> submissions;
  for (int i = 1; i <= 3; ++i) {
    submissions.push_back(
        Answer(201, "", {{"Location", p.Root() + "/progress/" + std::to_string(i)}}));
  }
  p.Script("POST", "/simulations", submissions);
  p.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
  std::vector<Exchange> second = {Answer(200, R"({"alpha":"A2"})")};
  if (GetParam().inWait) second.insert(second.begin(), Wait("30"));
  p.Script("GET", "/progress/2", second);
  p.Script("GET", "/progress/3", {Answer(200, R"({"alpha":"A3"})")});
  for (const char* id : {"A1", "A2", "A3"}) {
    p.Script("GET", std::string("/alphas/") + id, {Answer(200, R"({"fitness":1})")});
  }
  std::map<std::string, std::string> env = EnvFor(p);
  {
    // Killed during the pause: the real one, so that it is still on.
    Process first(TAVRIN_E2E_BINARY, d.path(), EnvFor(p, !GetParam().inWait));
    ASSERT_TRUE(first.WaitForOutput(GetParam().marker, 30)) << first.out();
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(20), 128 + SIGKILL);
  }
  std::string out, err;
  int status = RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, env, 60, {"--resume"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("已完成 1/3 个\n"), std::string::npos) << out;
  size_t submitted = 0;
  for (const RecordedRequest& r : p.Requests()) submitted += r.target == "/simulations";
  EXPECT_EQ(submitted, 3u) << "the entry in flight is not submitted again";
  // One results file, every record in order.
  EXPECT_EQ(SavedRecords(d), (std::vector<std::string>{"a:A1", "b:A2", "c:A3"}));
  // One batch in the history, finished, taken up once.
  History::Opening h =
      History::Open(d.File("result/history.sqlite"), HistorySettings(Env::Default()));
  ASSERT_TRUE(h.history) << h.failure;
  std::vector<BatchInfo> batches = h.history->Batches().value();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].endedAt);
  EXPECT_EQ(batches[0].runs, 2);
}

// The submissions of a run with --parallel, as the platform received them:
// their arrival times and bodies, in order.
void Submissions(const TestPlatform& p, std::vector<double>* times,
                 std::vector<std::string>* bodies) {
  for (const RecordedRequest& r : p.Requests()) {
    if (r.target == "/simulations") times->push_back(r.seconds), bodies->push_back(r.body);
  }
}

// --parallel against a platform that runs the simulations itself, in real
// time: no more than N in flight (the third entry waits for a simulation to
// end, though the short pause would let it go at once), submissions in
// list order with the pause's sleep between them, records in list order
// with their own figures.
TEST(ParallelE2ETest, AtMostNInFlight) {
  TestPlatform p;
  p.Script("POST", "/authentication", {Answer(201)});
  const double lasts = 0.5;  // ten times the short pause
  p.Simulate(10, lasts);
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  std::string out, err;
  int status = RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, EnvFor(p), 60,
                        {"--parallel", "2"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(p.MaxActive(), 2);
  std::vector<double> times;
  std::vector<std::string> bodies;
  Submissions(p, &times, &bodies);
  ASSERT_EQ(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], std::stod(kShortPause) - 1e-9) << i;
  }
  // The third went once the first had ended.
  EXPECT_GE(times[2] - times[0], lasts - 1e-9);
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_NE(bodies[i].find("\"regular\":\"" + std::string(1, 'a' + i) + "\""), std::string::npos);
  }
  EXPECT_NE(out.find("[3/3]     夏普比率: 3.0000\n"), std::string::npos) << out;
  EXPECT_EQ(SavedRecords(d), (std::vector<std::string>{"a:S1", "b:S2", "c:S3"}));
}

// The suite's test of the real spacing (the end-to-end build's short pause
// removed): submissions received at least 3 s apart, in list order. One
// real gap shows the rule (with two workers, the second entry is kept back
// by the spacing alone); the driver's tests check it over many entries on an
// injected clock.
TEST(ParallelE2ETest, SubmissionsArriveThreeSecondsApart) {
  TestPlatform p;
  p.Script("POST", "/authentication", {Answer(201)});
  p.Simulate(10, 0.2);
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}])");
  std::string out, err;
  int status = RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, EnvFor(p, true), 60,
                        {"--parallel", "2"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(err, "");
  std::vector<double> times;
  std::vector<std::string> bodies;
  Submissions(p, &times, &bodies);
  ASSERT_EQ(times.size(), 2u);
  // The spacing counts from the answer to the submission before, and the
  // platform answers a request after it has received it: on this one
  // clock the arrivals are 3 s apart with no slack, however long the
  // connections take to set up.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 3 - 1e-9) << i;
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_NE(bodies[i].find("\"regular\":\"" + std::string(1, 'a' + i) + "\""), std::string::npos);
  }
  EXPECT_EQ(SavedRecords(d), (std::vector<std::string>{"a:S1", "b:S2"}));
}

TEST(ParallelE2ETest, InterruptWithSeveralInFlight) {
  TestPlatform p;
  p.Script("POST", "/authentication", {Answer(201)});
  p.Simulate(10, 60);
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json",
          R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}, {"regular": "d"}])");
  Process proc(TAVRIN_E2E_BINARY, d.path(), EnvFor(p), {"--parallel", "3"});
  ASSERT_TRUE(proc.WaitForOutput("[3/4] 进度URL: ", 30)) << proc.out();
  proc.Signal(SIGINT);
  EXPECT_EQ(proc.Wait(20), 128 + SIGINT) << proc.out();
  std::string out = Mask(proc.out());
  for (const char* e : {"a", "b", "c"}) {
    EXPECT_NE(out.find("✗ 因子模拟失败: " + std::string(e) + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("[4/4]"), std::string::npos) << out;
  EXPECT_NE(out.find("总模拟因子数: 3\n"), std::string::npos) << out;
  size_t submitted = 0;
  for (const RecordedRequest& r : p.Requests()) submitted += r.target == "/simulations";
  EXPECT_EQ(submitted, 3u);
}

// On a terminal: a live status line while the batch waits, of which
// nothing remains; the screen holds exactly the lines of a pipe. The runs
// go at once, each with a platform of its own; the short pause (each wait,
// the entry's and the one between entries, takes half a second) is long
// enough for the status line's redraws (ten a second) to show it. On a
// terminal 38 columns wide the first four fields take 38: the line keeps
// three, one column short of the edge, for a line that reached it would
// wrap (the screen joins its rows back to show it).
TEST(TerminalE2ETest, StatusLineLeavesOnlyTheRegularLines) {
  auto run = [](int columns, std::string* text) {
    TestPlatform p;
    TempDir d;
    d.Write("account.json", kAccount);
    d.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}])");
    p.Script("POST", "/authentication", {Answer(201)});
    p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
    p.Script("GET", "/progress/1", {Wait("1"), Answer(200, R"({"status":"DONE"})")});
    std::map<std::string, std::string> env = EnvFor(p);
    env["TAVRIN_PAUSE_SECONDS"] = "0.5";
    int status;
    if (columns > 0) {
      status = RunInTerminal(TAVRIN_E2E_BINARY, d.path(), text, env, {}, 60, columns);
    } else {
      std::string err;
      status = RunToEnd(TAVRIN_E2E_BINARY, d.path(), text, &err, env);
    }
    *text = std::regex_replace(Mask(*text), std::regex("127\\.0\\.0\\.1:[0-9]+"), "<HOST>");
    return status;
  };
  std::string raw, narrow, piped;
  std::future<int> onTerminal = std::async(std::launch::async, run, 200, &raw);
  std::future<int> onNarrow = std::async(std::launch::async, run, 38, &narrow);
  EXPECT_EQ(run(0, &piped), 0);
  EXPECT_EQ(onTerminal.get(), 0);
  EXPECT_EQ(onNarrow.get(), 0);
  // The status line showed while the batch waited.
  EXPECT_NE(raw.find("进度 0/2 · 成功 0 · 失败 0 · 已用 "), std::string::npos) << raw;
  EXPECT_NE(raw.find(" · 等待 0:01"), std::string::npos) << raw;
  EXPECT_NE(raw.find("下一个 等待 0:0"), std::string::npos) << raw;
  EXPECT_NE(narrow.find("进度 0/2 · 成功 0 · 失败 0\r\x1b[K"), std::string::npos) << narrow;
  EXPECT_EQ(piped.find("进度 "), std::string::npos) << "never in a pipe";
  EXPECT_EQ(piped.find('\x1b'), std::string::npos);
  // The screen at the end: the pipe's lines, nothing else.
  const std::string lines = std::regex_replace(piped, std::regex("\r"), "");
  EXPECT_EQ(Screen(raw, 200), lines) << raw;
  EXPECT_EQ(Screen(narrow, 38), lines) << narrow;
}

// On a terminal a success's ✓ is green and a failure's lines red, also
// under --quiet; with NO_COLOR set (not empty) there is no colour; a pipe
// gets no escape byte. What each shows is the pipe's text.
TEST(TerminalE2ETest, ColoursOnATerminalOnly) {
  enum How { kPipe, kTerminal, kNoColour };
  auto run = [](How how, const std::vector<std::string>& args, std::string* text) {
    TestPlatform p;
    TempDir d;
    d.Write("account.json", kAccount);
    d.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}])");
    p.Script("POST", "/authentication", {Answer(201)});
    p.Script("POST", "/simulations",
             {Answer(201, "", {{"Location", p.Root() + "/progress/1"}}),
              Answer(400, R"({"detail":"bad"})")});
    p.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
    p.Script("GET", "/alphas/A1", {Answer(200, "{}")});
    std::map<std::string, std::string> env = EnvFor(p);
    env["NO_COLOR"] = how == kNoColour ? "1" : "";  // "" removes it
    int status;
    if (how == kPipe) {
      std::string err;
      status = RunToEnd(TAVRIN_E2E_BINARY, d.path(), text, &err, env, 60, args);
    } else {
      status = RunInTerminal(TAVRIN_E2E_BINARY, d.path(), text, env, args);
    }
    *text = std::regex_replace(Mask(*text), std::regex("127\\.0\\.0\\.1:[0-9]+"), "<HOST>");
    return status;
  };
  const std::string reason = "模拟请求失败: map[detail:bad]";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wanted;  // in the terminal's bytes
    bool sameOrder = true;  // a parallel batch's lines may come in another order each run
  } cases[] = {
      {{},
       {"\x1b[32m✓\x1b[0m 因子模拟成功: a\r\n", "\x1b[31m✗ 因子模拟失败: b\x1b[0m\r\n",
        "  \x1b[31m耗时: ", "，错误: " + reason + "\x1b[0m\r\n", "1. \x1b[32m✓\x1b[0m a\r\n",
        "2. \x1b[31m✗ b\x1b[0m\r\n", "   \x1b[31m原因: " + reason + "\x1b[0m\r\n"}},
      {{"--quiet"},
       {"[1/2] \x1b[32m✓\x1b[0m Alpha ID: A1", "[2/2] \x1b[31m✗ 错误: " + reason + "，耗时: "}},
      {{"-j", "2"},
       {"[1/2] \x1b[32m✓\x1b[0m 因子模拟成功: a\r\n", "[2/2] \x1b[31m✗ 因子模拟失败: b\x1b[0m\r\n",
        "2. \x1b[31m✗ b\x1b[0m\r\n"},
       false},
  };
  for (const Case& c : cases) {
    std::string piped, coloured, none;
    ASSERT_EQ(run(kPipe, c.args, &piped), 0);
    ASSERT_EQ(run(kTerminal, c.args, &coloured), 0);
    ASSERT_EQ(run(kNoColour, c.args, &none), 0);
    EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
    EXPECT_EQ(none.find("\x1b[3"), std::string::npos) << none;
    EXPECT_NE(piped.find("✗ "), std::string::npos) << piped;
    for (const std::string& w : c.wanted) {
      EXPECT_NE(coloured.find(w), std::string::npos) << w << coloured;
    }
    if (!c.sameOrder) continue;
    const std::string plain = std::regex_replace(piped, std::regex("\r"), "");
    EXPECT_EQ(Screen(coloured), plain) << coloured;
    EXPECT_EQ(Screen(none), plain) << none;
  }
}

// Platform texts cannot drive the terminal: shown escaped there, as the
// platform sent them in a pipe.
TEST(TerminalE2ETest, ControlCharactersFromThePlatform) {
  TestPlatform p;
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "a"}])");
  p.Script("POST", "/authentication",
           {Answer(401, "{\"detail\":\"\\u001b]52;c;cHduZWQ=\\u0007\\u001b[2Jgone\\r\"}")});
  std::map<std::string, std::string> env = {{"TAVRIN_API_ROOT", p.Root()},
                                            {"TAVRIN_CA_FILE", TestPlatform::CaFile()}};
  std::string raw, piped, err;
  EXPECT_EQ(RunInTerminal(TAVRIN_E2E_BINARY, d.path(), &raw, env), 1);
  EXPECT_NE(Screen(raw).find("登录失败: 登录失败: map[detail:\\x1b]52;c;cHduZWQ=\\x07\\x1b[2Jgone\\r]"),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.find('\x1b'), std::string::npos) << raw;
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.path(), &piped, &err, env), 1);
  EXPECT_NE(piped.find("登录失败: 登录失败: map[detail:\x1b]52;c;cHduZWQ=\a\x1b[2Jgone\r]\n"),
            std::string::npos);
}

// A trust store given as OpenSSL's hashed directory: the certificate is
// found through its hash link, as the system's roots are.
TEST(TrustStoreE2ETest, HashedDirectory) {
  TestPlatform p;
  p.Script("POST", "/authentication", {Answer(201)});
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "x"}])");
  p.Script("POST", "/simulations", {Answer(400, "{}")});
  FILE* f = std::fopen(TestPlatform::CaFile().c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(ca, nullptr);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::create_directory(d.File("certs"));
  std::filesystem::copy_file(TestPlatform::CaFile(), d.File("certs/test-ca.pem"));
  auto run = [&](std::string* out) {
    std::string err;
    return RunToEnd(TAVRIN_E2E_BINARY, d.path(), out, &err,
                    {{"TAVRIN_API_ROOT", p.Root()}, {"TAVRIN_CA_FILE", d.File("certs")}});
  };
  // Without the hash link the certificate is not found...
  std::string out;
  run(&out);
  EXPECT_NE(out.find("登录失败: 发送登录请求失败: SSL certificate problem"), std::string::npos) << out;
  // ... with it, it is.
  std::filesystem::create_symlink("test-ca.pem", d.File(std::string("certs/") + hash));
  run(&out);
  EXPECT_NE(out.find("登录状态: 201\n登录成功!\n"), std::string::npos) << out;
}

// A signal while the platform answers a submission: the answer is
// awaited and its progress address recorded, so --resume follows that
// simulation instead of submitting the entry again.
TEST(SubmissionE2ETest, InterruptDuringItsAnswer) {
  TestPlatform p;
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "a"}])");
  p.Script("POST", "/authentication", {Answer(201)});
  Exchange accepted = Answer(201, "", {{"Location", p.Root() + "/progress/1"}});
  // Many times the grace that any other transfer would get after the
  // signal: the short pause's.
  accepted.delaySeconds = 0.4;
  p.Script("POST", "/simulations", {accepted});
  p.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
  p.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness":1})")});
  const std::map<std::string, std::string> env = EnvFor(p);
  {
    std::promise<void> submitted;
    std::future<void> arrived = submitted.get_future();
    std::atomic<bool> told{false};
    p.OnRequest([&](const RecordedRequest& r) {
      if (r.target == "/simulations" && !told.exchange(true)) submitted.set_value();
    });
    Process proc(TAVRIN_E2E_BINARY, d.path(), env);
    // The signal comes while the platform holds the answer back.
    EXPECT_EQ(arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready) << proc.out();
    proc.Signal(SIGTERM);
    int status = proc.Wait(20);
    p.OnRequest(nullptr);
    EXPECT_EQ(status, 128 + SIGTERM) << proc.out();
    EXPECT_NE(proc.out().find("模拟提交状态: 201\n进度URL: " + p.Root() + "/progress/1\n✗ 因子模拟失败: a\n"),
              std::string::npos)
        << proc.out();
  }
  // The interrupted run's results file set aside: the resumed run's save
  // then takes this second's name at once instead of awaiting the next
  // (that rule has tests of its own, on an injected clock).
  std::vector<std::filesystem::path> saved;
  for (auto& e : std::filesystem::directory_iterator(d.File("result"))) {
    if (e.path().filename().string().rfind("simulation_results-", 0) == 0) saved.push_back(e.path());
  }
  ASSERT_EQ(saved.size(), 1u);
  std::filesystem::rename(saved[0], d.File("interrupted-run.json"));
  std::string out, err;
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, env, 60, {"--resume"}), 0) << out;
  EXPECT_NE(out.find("继续查询进度: " + p.Root() + "/progress/1\n生成的Alpha ID: A1\n"),
            std::string::npos)
      << out;
  size_t submitted = 0;
  for (const RecordedRequest& r : p.Requests()) submitted += r.target == "/simulations";
  EXPECT_EQ(submitted, 1u);
}

// One owner per batch: while a run is in flight, a second process cannot
// take its batch up: it says so in one line, exits 1 and sends nothing.
TEST(HistoryE2ETest, ASecondProcessCannotTakeUpALiveBatch) {
  TestPlatform p;
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "a"}])");
  p.Script("POST", "/authentication", {Answer(201)});
  p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
  p.Script("GET", "/progress/1", {Wait("30"), Answer(200, R"({"status":"DONE"})")});
  // The first run's wait is the real one, so that it is still on.
  const std::map<std::string, std::string> env = EnvFor(p, true);
  Process first(TAVRIN_E2E_BINARY, d.path(), env);
  ASSERT_TRUE(first.WaitForOutput("等待 30.00 秒...\n", 30)) << first.out();
  p.ClearRecords();
  std::string out, err;
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, env, 30, {"--resume"}), 1);
  EXPECT_EQ(out, "正在加载账号配置...\n正在加载Alpha表达式...\n无法继续: 批次 1 正由另一个进程运行\n");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(p.Requests().empty());
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(20), 128 + SIGINT) << first.out();
  // The first process let go: now it can be taken up. (The short pause
  // also settles at once the results file's name that the first run may
  // have taken this second.)
  p.Script("GET", "/progress/1", {Answer(200, R"({"status":"DONE"})")});
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, EnvFor(p), 30, {"--resume"}), 0)
      << out;
  EXPECT_NE(out.find("继续未完成的批次 result/history.sqlite 批次 1: 已完成 0/1 个\n"), std::string::npos)
      << out;
}

// The files beside the history cut short while a batch runs (during its
// progress wait, a real one): the batch never pays for it. A shrunken index
// (-shm) is never read, so no SIGBUS, and nothing is lost; a log (-wal)
// that lost committed frames keeps the history aside, in one warning, and
// the run ends as usual with its results file.
TEST(HistoryE2ETest, FilesBesideTheHistoryCutShortNeverCostTheBatch) {
  for (const std::string file : {"-shm", "-wal"}) {
    SCOPED_TRACE(file);
    TestPlatform p;
    TempDir d;
    d.Write("account.json", kAccount);
    d.Write("alphas.json", R"([{"regular": "a"}])");
    p.Script("POST", "/authentication", {Answer(201)});
    p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
    p.Script("GET", "/progress/1", {Wait("1"), Answer(200, R"({"alpha":"A1"})")});
    p.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness":1})")});
    const std::string history = d.File("result/history.sqlite");
    Process run(TAVRIN_E2E_BINARY, d.path(), EnvFor(p, true));
    ASSERT_TRUE(run.WaitForOutput("等待 1.00 秒...\n", 30)) << run.out();
    ASSERT_GT(std::filesystem::file_size(history + file), 0u);
    std::filesystem::resize_file(history + file, 0);
    EXPECT_EQ(run.Wait(30), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("\n结果已保存到 "), std::string::npos) << run.out();
    EXPECT_EQ(SavedRecords(d), std::vector<std::string>{"a:A1"});
    std::vector<std::string> aside;
    for (const std::string& name : NamesIn(d.File("result"), "history.sqlite.damaged-", "")) {
      if (name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) {
        aside.push_back(name);
      }
    }
    History::Opening h = History::Open(history, HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    EXPECT_EQ(h.keptAside, "");
    if (file == "-shm") {
      EXPECT_EQ(run.err(), "");
      EXPECT_TRUE(aside.empty());
      std::vector<BatchInfo> batches = h.history->Batches().value();
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_TRUE(batches[0].endedAt) << "every step recorded";
    } else {
      ASSERT_EQ(aside.size(), 1u);
      const std::string& err = run.err();
      EXPECT_EQ(err.rfind("警告: 无法写入历史记录，本批次的进度不再完整记录，中断后可能无法继续: write "
                              "result/history.sqlite: damaged (its write-ahead log holds 0 bytes "
                              "of the ",
                          0),
                0u)
          << err;
      EXPECT_EQ(err.substr(err.find(" committed)")),
                " committed), kept aside as result/" + aside[0] + "\n");
      EXPECT_TRUE(h.history->Batches().value().empty()) << "a fresh history";
    }
  }
}

// Five runs of different lists at once, their results in one folder: every
// run records its batch and all its rows.
TEST(HistoryE2ETest, FiveRunsAtOnceAllRecordTheirRows) {
  TestPlatform p;
  p.Script("POST", "/authentication", {Answer(201)});
  p.Simulate(10, 0.2);
  TempDir d;
  std::filesystem::create_directory(d.File("shared"));
  std::map<std::string, std::string> env = EnvFor(p);
  std::vector<std::unique_ptr<Process>> runs;
  for (int k = 0; k < 5; ++k) {
    const std::string w = "run" + std::to_string(k);
    std::filesystem::create_directory(d.File(w));
    d.Write(w + "/account.json", kAccount);
    d.Write(w + "/alphas.json", "[{\"regular\": \"x" + std::to_string(k) +
                                    "\"}, {\"regular\": \"y" + std::to_string(k) + "\"}]");
    std::filesystem::create_directory_symlink(d.File("shared"), d.File(w + "/result"));
    runs.push_back(std::make_unique<Process>(TAVRIN_E2E_BINARY, d.File(w), env));
  }
  for (auto& r : runs) {
    EXPECT_EQ(r->Wait(60), 0) << r->out();
    EXPECT_EQ(r->err(), "");
  }
  History::Opening h =
      History::Open(d.File("shared/history.sqlite"), HistorySettings(Env::Default()));
  ASSERT_TRUE(h.history) << h.failure;
  std::vector<BatchInfo> batches = h.history->Batches().value();
  ASSERT_EQ(batches.size(), 5u);
  std::set<std::string> digests;
  for (const BatchInfo& b : batches) {
    EXPECT_TRUE(b.endedAt) << b.id;
    digests.insert(b.listDigest);
  }
  EXPECT_EQ(digests.size(), 5u);
  std::multiset<std::string> rows;
  ASSERT_TRUE(h.history->ForEachRow([&](const HistoryRow& r) {
    rows.insert(r.record.Expression + ":" + r.record.State);
  }).ok());
  std::multiset<std::string> expected;
  for (int k = 0; k < 5; ++k) {
    expected.insert("x" + std::to_string(k) + ":success");
    expected.insert("y" + std::to_string(k) + ":success");
  }
  EXPECT_EQ(rows, expected);
}

// --quiet, --json and --fail-on-error, the forms of output for people in a
// hurry and for scripts, against the test platform.
class OutputFormE2ETest : public ::testing::Test {
 protected:
  // Two entries: "good" gives A1 with figures, "bad" ends without an alpha.
  void ScriptBatch() {
    dir.Write("account.json", kAccount);
    dir.Write("alphas.json", R"([{"regular": "good"}, {"regular": "bad\u007f"}])");
    platform.Script("POST", "/authentication", {Answer(201)});
    platform.Script("POST", "/simulations",
                    {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}}),
                     Answer(201, "", {{"Location", platform.Root() + "/progress/2"}})});
    platform.Script("GET", "/progress/1", {Wait("0.2"), Answer(200, R"({"alpha": "A1"})")});
    platform.Script("GET", "/progress/2", {Answer(200, R"({"status": "DONE"})")});
    platform.Script("GET", "/alphas/A1",
                    {Answer(200, R"({"returns": {"sharpe": 1.23456}, "fitness": 0.5})")});
  }

  int Run(const std::vector<std::string>& args, std::string* out, std::string* err) {
    return RunToEnd(TAVRIN_E2E_BINARY, dir.path(), out, err, EnvFor(platform), 60, args);
  }

  // The records of the results file (the one there is).
  std::vector<json::Value> Saved() const {
    std::vector<json::Value> records;
    for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
      if (e.path().filename().string().rfind("simulation_results-", 0) != 0) continue;
      std::ifstream in(e.path());
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Result<json::Value> v = json::ParseDocument(data);
      EXPECT_TRUE(v.ok() && v.value().IsArray()) << e.path();
      if (v.ok() && v.value().IsArray()) records = *v.value().AsArray();
    }
    return records;
  }

  TestPlatform platform;
  TempDir dir;
};

// Member `name` of `v`, null when missing; its text, or "<missing>".
const json::Value& At(const json::Value& v, const char* name) {
  static const json::Value kNull;
  const json::Value* m = v.Find(name);
  return m != nullptr ? *m : kNull;
}
std::string Text(const json::Value& v, const char* name) {
  const std::string* s = At(v, name).AsString();
  return s != nullptr ? *s : "<missing>";
}
double Number(const json::Value& v, const char* name) {
  const json::Value& m = At(v, name);
  return m.IsNumber() ? m.NumberValue() : -1;
}

// Each line of `out` read back as one JSON object.
std::vector<json::Value> JsonLines(const std::string& out) {
  std::vector<json::Value> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Result<json::Value> v = json::ParseDocument(line);
    EXPECT_TRUE(v.ok() && v.value().IsObject()) << line;
    if (v.ok()) events.push_back(v.value());
  }
  EXPECT_EQ(out.empty() || out.back() == '\n', true) << out;
  return events;
}

std::string EventName(const json::Value& v) {
  const json::Value* e = v.Find("event");
  return e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
}

TEST_F(OutputFormE2ETest, QuietPrintsOneLinePerEntryTheFileAndASummaryLine) {
  ScriptBatch();
  std::string out, err;
  EXPECT_EQ(Run({"--quiet"}, &out, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Mask(out),
            "[1/2] ✓ Alpha ID: A1，夏普比率: 1.2346，适应度: 0.5000，换手率: -，耗时: <T>\n"
            "[2/2] ✗ 错误: 轮询超时或状态异常，耗时: <T>\n"
            "结果已保存到 result/simulation_results-<N>.json\n"
            "模拟结果: 共 2 个，成功 1 个，失败 1 个，总耗时 <T>\n");
  EXPECT_EQ(Saved().size(), 2u);
}

TEST_F(OutputFormE2ETest, JsonLinesCarryTheResultsFilesRecords) {
  ScriptBatch();
  std::string out, err;
  EXPECT_EQ(Run({"--json"}, &out, &err), 0);
  EXPECT_EQ(err, "");
  std::vector<json::Value> events = JsonLines(out);
  std::vector<std::string> names;
  for (const json::Value& e : events) names.push_back(EventName(e));
  ASSERT_EQ(names, (std::vector<std::string>{"batch_started", "entry_submitted", "entry_finished",
                                             "entry_submitted", "entry_finished", "batch_ended"}))
      << out;
  const json::Value& started = events[0];
  EXPECT_EQ(Number(started, "entries"), 2);
  EXPECT_EQ(Text(started, "list"), "alphas.json");
  EXPECT_EQ(Text(started, "list_sha256").size(), 64u);
  EXPECT_EQ(Number(started, "parallel"), 1);
  EXPECT_EQ(At(started, "resume"), json::Value(false));
  EXPECT_EQ(Text(events[3], "expression"), "bad\x7f");
  EXPECT_EQ(Text(events[3], "location"), platform.Root() + "/progress/2");
  // The DEL of the expression travels as an escape: nothing raw in the line.
  EXPECT_EQ(out.find('\x7f'), std::string::npos) << out;

  std::vector<json::Value> saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const json::Value& finished = events[2 + 2 * k];
    EXPECT_EQ(Number(finished, "position"), k + 1.0);
    EXPECT_EQ(At(finished, "record"), saved[k]) << k;
  }
  const json::Value& ended = events[5];
  EXPECT_EQ(Number(ended, "count"), 2);
  EXPECT_EQ(Number(ended, "succeeded"), 1);
  EXPECT_EQ(Number(ended, "failed"), 1);
  EXPECT_GT(Number(ended, "total_seconds"), 3);  // the pause between entries
  EXPECT_TRUE(dir.Exists(Text(ended, "results_file")));
  EXPECT_TRUE(At(ended, "save_error").IsNull());
  EXPECT_TRUE(At(ended, "interrupted_by").IsNull());
}

TEST_F(OutputFormE2ETest, FailOnErrorTellsAFailedEntry) {
  ScriptBatch();
  std::string out, err, plain;
  EXPECT_EQ(Run({"--fail-on-error"}, &out, &err), kEntryFailedStatus);
  // The console text is the regular one.
  ScriptBatch();
  std::filesystem::remove_all(dir.File("result"));
  EXPECT_EQ(Run({}, &plain, &err), 0);
  EXPECT_EQ(Mask(out), Mask(plain));
  // Every entry a success: 0.
  ScriptBatch();
  dir.Write("alphas.json", R"([{"regular": "good"}])");
  EXPECT_EQ(Run({"--fail-on-error", "--json"}, &out, &err), 0) << out;
}

// A run stopped before its batch: its one line, as text or as an error
// object, and status 1 whatever --fail-on-error says.
TEST_F(OutputFormE2ETest, FailureBeforeTheBatch) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "x"}])");
  platform.Script("POST", "/authentication", {Answer(401, "")});
  std::string out, err;
  EXPECT_EQ(Run({"--quiet", "--fail-on-error"}, &out, &err), 1);
  EXPECT_EQ(out, "登录失败: 登录失败，状态码: 401\n");
  EXPECT_EQ(Run({"--json"}, &out, &err), 1);
  EXPECT_EQ(out, R"({"event":"error","message":"登录失败: 登录失败，状态码: 401","code":"refused"})"
                 "\n");
  std::filesystem::remove(dir.File("alphas.json"));
  EXPECT_EQ(Run({"--json"}, &out, &err), 1);
  std::vector<json::Value> events = JsonLines(out);
  ASSERT_EQ(events.size(), 1u) << out;
  EXPECT_EQ(Text(events[0], "message"),
            "Alpha文件不存在，已创建示例 alphas.json，请添加表达式后重试");
  EXPECT_EQ(Text(events[0], "code"), "input");
  EXPECT_FALSE(dir.Exists("result"));
}

// Several workers: every line whole; an interrupt keeps 128 + the signal,
// --fail-on-error or not, and the end tells the signal.
TEST_F(OutputFormE2ETest, JsonInParallelAndInterrupted) {
  platform.Script("POST", "/authentication", {Answer(201)});
  platform.Simulate(10, 60);
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "a"}, {"regular": "b"}, {"regular": "c"}])");
  // The short pause: the third entry waits for a worker all the same.
  Process proc(TAVRIN_E2E_BINARY, dir.path(), EnvFor(platform),
               {"--json", "--fail-on-error", "-j", "2"});
  ASSERT_TRUE(proc.WaitForOutput(R"("position":2,"entries":3,"expression":"b")", 30)) << proc.out();
  proc.Signal(SIGINT);
  EXPECT_EQ(proc.Wait(20), 128 + SIGINT) << proc.out();
  std::vector<json::Value> events = JsonLines(proc.out());
  ASSERT_FALSE(events.empty());
  std::vector<json::Value> finished;
  for (const json::Value& e : events) {
    if (EventName(e) == "entry_finished") finished.push_back(At(e, "record"));
  }
  const json::Value& ended = events.back();
  EXPECT_EQ(EventName(ended), "batch_ended");
  EXPECT_EQ(Number(ended, "interrupted_by"), SIGINT);
  EXPECT_EQ(Number(ended, "count"), 2);
  std::vector<json::Value> saved = Saved();
  EXPECT_EQ(finished.size(), saved.size());
  for (const json::Value& r : finished) {
    EXPECT_NE(std::find(saved.begin(), saved.end(), r), saved.end()) << json::WriteCompact(r);
  }
}

// --sweep through the program: each combination submitted, [i/n] over
// them, each record saved with its settings; a bad setting sends nothing.
TEST_F(E2ETest, ASweepFromTheCommandLine) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular": "a"}])");
  std::string out, err;
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, dir.path(), &out, &err, Env(), 30,
                     {"--set", "univrse=TOP500", "--sweep", "decay=4,8"}),
            2)
      << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "tavrin-batch: --set 的设置 \"univrse\" 未知；是否想写 universe？"
                 "（用 tavrin-batch --help 查看用法）\n");
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("result")));

  platform.Script("POST", "/authentication", {Answer(201)});
  ScriptRun(1, R"({"alpha": "A1"})");
  ScriptRun(2, R"({"alpha": "A2"})");
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  platform.Script("GET", "/alphas/A2", {Answer(200, "{}")});
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, dir.path(), &out, &err, Env(), 90,
                     {"--set", "universe=TOP500", "--sweep", "decay=4,8", "--quiet"}),
            0)
      << out << err;
  EXPECT_NE(out.find("[1/2] ✓ Alpha ID: A1，"), std::string::npos) << out;
  EXPECT_NE(out.find("[2/2] ✓ Alpha ID: A2，"), std::string::npos) << out;
  std::vector<std::string> sent;
  for (const RecordedRequest& r : platform.Requests()) {
    if (r.target != "/simulations") continue;
    const json::Value body = json::ParseDocument(r.body).value();
    sent.push_back(json::WriteCompact(*body.Find("settings")));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(R"("universe":"TOP500","delay":1,"decay":4,)"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("universe":"TOP500","delay":1,"decay":8,)"), std::string::npos);
  json::Value results = Results();
  ASSERT_TRUE(results.IsArray());
  ASSERT_EQ(results.AsArray()->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_NE((*results.AsArray())[i].Find("settings"), nullptr);
    EXPECT_EQ(json::WriteCompact(*(*results.AsArray())[i].Find("settings")), sent[i]);
  }

  // JSON Lines: each finished entry's record with its settings too.
  std::filesystem::remove_all(dir.File("result"));
  submissions.clear();
  platform.ClearRecords();
  ScriptRun(3, R"({"alpha": "A1"})");
  ScriptRun(4, R"({"alpha": "A2"})");
  EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, dir.path(), &out, &err, Env(), 90,
                     {"--set", "universe=TOP500", "--sweep", "decay=4,8", "--json"}),
            0)
      << out << err;
  std::vector<std::string> finished;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Result<json::Value> v = json::ParseDocument(line);
    ASSERT_TRUE(v.ok()) << line;
    if (*v.value().Find("event")->AsString() != "entry_finished") continue;
    const json::Value* settings = v.value().Find("record")->Find("settings");
    ASSERT_NE(settings, nullptr) << line;
    finished.push_back(json::WriteCompact(*v.value().Find("position")) + "/" +
                       json::WriteCompact(*v.value().Find("entries")) + " " +
                       json::WriteCompact(*settings));
  }
  EXPECT_EQ(finished, (std::vector<std::string>{"1/2 " + sent[0], "2/2 " + sent[1]}));
}

}  // namespace

// Where the run's credentials come from, in order: both variables, the
// folder's account.json, the config home's; the login carries them.
TEST(CredentialsE2ETest, SourcesInOrder) {
  struct Case {
    bool folderFile, homeFile, variables;
    std::string authorization;  // "u:p" from the variables, "h:q" from home, alice's otherwise
  } cases[] = {
      {true, true, true, "Basic dTpw"},
      {true, true, false, "Basic YWxpY2U6czNjcmV0"},
      {false, true, false, "Basic aDpx"},
      {false, false, true, "Basic dTpw"},
  };
  for (const Case& k : cases) {
    TestPlatform p;
    TempDir d;
    p.Script("POST", "/authentication", {Answer(401, "")});
    std::filesystem::create_directory(d.File("work"));
    d.Write("work/alphas.json", R"([{"regular": "x"}])");
    if (k.folderFile) d.Write("work/account.json", kAccount);
    if (k.homeFile) {
      std::filesystem::create_directories(d.File("config/tavrin-batch"));
      d.Write("config/tavrin-batch/account.json", R"({"username":"h","password":"q"})");
      std::filesystem::permissions(d.File("config/tavrin-batch/account.json"),
                                   std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write);
    }
    std::map<std::string, std::string> env = {{"TAVRIN_API_ROOT", p.Root()},
                                              {"TAVRIN_CA_FILE", TestPlatform::CaFile()},
                                              {"XDG_CONFIG_HOME", d.File("config")},
                                              {"HOME", d.path()}};
    if (k.variables) env["TAVRIN_USERNAME"] = "u", env["TAVRIN_PASSWORD"] = "p";
    std::string out, err;
    EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.File("work"), &out, &err, env, 30), 1) << out;
    ASSERT_EQ(p.Requests().size(), 1u) << out;
    EXPECT_EQ(p.Requests()[0].Header("authorization"), k.authorization) << out;
    EXPECT_EQ(std::filesystem::exists(d.File("work/account.json")), k.folderFile);
    EXPECT_EQ(err, "");
  }
}

// In English a whole batch writes no CJK character on either stream: the
// retries, the waits, a success with figures, one whose figures fail, an
// error answer, an answer without an alpha, the summary and a save that
// fails (a file where the results folder goes); under --quiet too, and
// --json's human texts. Then an interrupt, asked by TAVRIN_LANG.
TEST(LanguageE2ETest, EnglishBatchWritesNoCjk) {
  const std::vector<std::vector<std::string>> forms = {{}, {"--quiet"}, {"--json"}};
  for (const std::vector<std::string>& form : forms) {
    SCOPED_TRACE(form.empty() ? "text" : form[0]);
    TestPlatform p;
    TempDir d;
    d.Write("account.json", kAccount);
    d.Write("alphas.json", R"([{"regular": "good"}, {"regular": "nofigures"},
                               {"regular": "bad"}, {"regular": "odd"}])");
    d.Write("result", "in the way");
    p.Script("POST", "/authentication", {Answer(503), Answer(201)});
    std::vector<Exchange> submissions;
    for (int k = 1; k <= 4; ++k) {
      submissions.push_back(
          Answer(201, "", {{"Location", p.Root() + "/progress/" + std::to_string(k)}}));
    }
    p.Script("POST", "/simulations", submissions);
    p.Script("GET", "/progress/1", {Wait("0.2"), Answer(200, R"({"alpha": "A1"})")});
    p.Script("GET", "/alphas/A1",
             {Answer(503), Answer(200, R"({"returns": {"sharpe": 1.5}, "fitness": 0.5})")});
    p.Script("GET", "/progress/2", {Answer(200, R"({"alpha": "A2"})")});
    p.Script("GET", "/alphas/A2", {Answer(404, "{}")});
    p.Script("GET", "/progress/3", {Answer(200, R"({"status": "ERROR"})")});
    p.Script("GET", "/progress/4", {Answer(200, R"({"status": "DONE"})")});
    std::vector<std::string> args = {"--lang", "en", "--retries", "2"};
    args.insert(args.end(), form.begin(), form.end());
    std::map<std::string, std::string> env = EnvFor(p);
    env["TAVRIN_LANG"] = "zh";  // the option wins
    env["LANG"] = "zh_CN.UTF-8";
    std::string out, err;
    EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, env, 60, args), 0) << out << err;
    EXPECT_FALSE(ContainsCjk(err)) << err;
    if (form.empty()) {
      EXPECT_FALSE(ContainsCjk(out)) << out;
      for (const char* line :
           {"retry 1/2: sending the login request again in ", "Waiting 0.20 s...\n",
            "retry 1/2: sending the figures request again in ",
            "warning: fetching the alpha's figures failed: HTTP status: 404\n", "  Time: ",
            "error: the simulation failed: unknown error\n", "Current status: map[status:DONE]\n",
            "Reason: the progress timed out or ended in an unexpected state\n",
            "Summary of the simulations\n", "Succeeded: 2\nFailed: 2\n",
            "Saving the results failed: write result/simulation_results-"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
      }
    } else if (form[0] == "--quiet") {
      EXPECT_FALSE(ContainsCjk(out)) << out;
      EXPECT_NE(out.find("[3/4] ✗ error: the simulation failed: unknown error, time: "),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Results: 4 in all, 2 succeeded, 2 failed, total time "),
                std::string::npos)
          << out;
      EXPECT_NE(err.find("Saving the results failed: "), std::string::npos) << err;
    } else {
      // The human texts; the records keep the results file's own form
      // (its formatted_time).
      size_t texts = 0;
      for (const json::Value& e : JsonLines(out)) {
        for (const char* name : {"message", "reason", "save_error"}) {
          if (const json::Value* v = e.Find(name); v != nullptr && v->AsString() != nullptr) {
            EXPECT_FALSE(ContainsCjk(*v->AsString())) << json::WriteCompact(e);
            ++texts;
          }
        }
        if (const json::Value* r = e.Find("record"); r != nullptr && r->Find("message")) {
          EXPECT_FALSE(ContainsCjk(*r->Find("message")->AsString())) << json::WriteCompact(e);
          ++texts;
        }
      }
      EXPECT_GE(texts, 5u) << out;  // two retries' reasons, two failures, the save's
    }
  }

  // Cut short by SIGINT while the second entry waits.
  TestPlatform p;
  TempDir d;
  d.Write("account.json", kAccount);
  d.Write("alphas.json", R"([{"regular": "first"}, {"regular": "second"}, {"regular": "third"}])");
  p.Script("POST", "/authentication", {Answer(201)});
  p.Script("POST", "/simulations",
           {Answer(201, "", {{"Location", p.Root() + "/progress/1"}}),
            Answer(201, "", {{"Location", p.Root() + "/progress/2"}})});
  p.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
  p.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  p.Script("GET", "/progress/2", {Wait("30")});
  std::map<std::string, std::string> env = EnvFor(p);
  env["TAVRIN_LANG"] = "en";
  Process proc(TAVRIN_E2E_BINARY, d.path(), env);
  ASSERT_TRUE(proc.WaitForOutput("Waiting 30.00 s...\n", 30)) << proc.out();
  proc.Signal(SIGINT);
  EXPECT_EQ(proc.Wait(20), 128 + SIGINT) << proc.out();
  EXPECT_FALSE(ContainsCjk(proc.out())) << proc.out();
  EXPECT_FALSE(ContainsCjk(proc.err())) << proc.err();
  for (const char* line : {"✗ Simulation failed: second\n", ", error: interrupted\n",
                           "\nInterrupted; saving the finished results...\n",
                           "Expressions simulated: 2\n", "Results saved to result/"}) {
    EXPECT_NE(proc.out().find(line), std::string::npos) << line << "\n" << proc.out();
  }
}

// In English the run's failures before its batch and its warnings, and the
// report's about the files it imports, write no CJK character either.
TEST(LanguageE2ETest, EnglishFailuresAndWarnings) {
  std::string manyEntries = "[";
  for (int k = 0; k < 501; ++k) {
    manyEntries +=
        (k > 0 ? "," : "") + std::string("{\"regular\": \"x") + std::to_string(k) + "\"}";
  }
  manyEntries += "]";
  struct Case {
    const char* name;
    std::string alphas;
    std::vector<std::string> args;
    bool damagedHistory;
    int status;
    std::string outMark, errMark;
  } cases[] = {
      {"empty list", "[]", {}, false, 1, "alphas.json is empty\n", ""},
      {"login refused",
       R"([{"regular": "x"}])",
       {},
       false,
       1,
       "login failed: map[detail:no such user]\n",
       ""},
      {"nothing to resume",
       R"([{"regular": "x"}])",
       {"--resume"},
       false,
       1,
       "cannot resume: result/ holds no unfinished batch of this alphas.json\n",
       ""},
      {"sweep not confirmed",
       manyEntries,
       {"--sweep", "decay=1,2"},
       false,
       1,
       "Combinations of settings: 2 (--sweep decay=1,2), submissions: 1002\n"
       "not sent: 1002 submissions, more than 1000; run with --yes once sure\n",
       ""},
      {"damaged history",
       R"([{"regular": "x"}])",
       {},
       true,
       1,
       "login failed: ",
       "warning: result/history.sqlite is damaged, moved to result/history.sqlite."},
      // The submission's redirect elsewhere is refused (the run goes on).
      {"redirect refused",
       R"([{"regular": "x"}])",
       {},
       false,
       0,
       "error: sending the simulation request failed: a redirect off the platform's address, "
       "refused: https://elsewhere.invalid/x\n",
       ""},
      {"report of a file that is not one",
       "",
       {"report", "result/x.json", "result/simulation_results-1766300000.json"},
       true,
       0,
       "skipped result/x.json: not a results file: not a list of records\n",
       "warning: result/history.sqlite is damaged, moved to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform p;
    TempDir d;
    d.Write("account.json", kAccount);
    if (!c.alphas.empty()) d.Write("alphas.json", c.alphas);
    std::filesystem::create_directory(d.File("result"));
    d.Write("result/x.json", "{}");
    d.Write("result/simulation_results-1766300000.json",
            R"([{"status": "success", "expression": "x", "alpha_id": "A1", "time_cost": 1.5,)"
            R"( "formatted_time": "1.50秒", "timestamp": "2026-12-21 08:00:00"}])");
    if (c.damagedHistory) d.Write("result/history.sqlite", std::string(8192, 'x'));
    if (std::string(c.name) == "redirect refused") {
      p.Script("POST", "/authentication", {Answer(201)});
      p.Script("POST", "/simulations",
               {Answer(307, "", {{"Location", "https://elsewhere.invalid/x"}})});
    } else {
      p.Script("POST", "/authentication", {Answer(401, R"({"detail": "no such user"})")});
    }
    std::vector<std::string> args = {"--lang", "en"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(RunToEnd(TAVRIN_E2E_BINARY, d.path(), &out, &err, EnvFor(p), 60, args), c.status)
        << out << err;
    EXPECT_FALSE(ContainsCjk(out)) << out;
    EXPECT_FALSE(ContainsCjk(err)) << err;
    EXPECT_NE(out.find(c.outMark), std::string::npos) << out;
    EXPECT_NE(err.find(c.errMark), std::string::npos) << err;
  }
}
