// Faults of the platform and of the disk: each gives a clear message, no
// crash, and no finished record is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "client.h"
#include "digest.h"
#include "driver.h"
#include "fake_env.h"
#include "history.h"
#include "json_reader.h"
#include "json_source.h"
#include "process.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "text_to.h"
#include "value_text.h"

namespace {

const char kAccount[] = R"({"username":"alice","password":"s3cret"})";

std::string BigBody(size_t bytes) {
  std::string body = R"({"alpha":"A1","padding":")";
  body.append(bytes, 'x');
  return body + "\"}";
}

class FaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<TavrinClient> Ready(std::vector<Exchange> progress, long timeoutMs = 5000) {
    platform.Script("POST", "/authentication", {Answer(201)});
    platform.Script("POST", "/simulations",
                    {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
    platform.Script("GET", "/progress/1", std::move(progress));
    ClientSettings o;
    o.baseURL = platform.Root();
    o.caFile = TestPlatform::CaFile();
    o.timeoutMs = timeoutMs;
    auto c = NewTavrinClient("u", "p", o, &env, &text);
    EXPECT_TRUE(c->Login().ok());
    return c;
  }

  TestPlatform platform;
  FakeEnv env;
  std::ostringstream out;
  TextTo text{out};
};

TEST_F(FaultTest, BrokenFinalAnswers) {
  Exchange closed = Answer(200, BigBody(4000));
  closed.closeMidBody = true;
  Exchange trickled = Answer(200, R"({"alpha":"A1"})");
  trickled.trickleSeconds = 10;
  struct Case {
    Exchange answer;
    long timeoutMs;
    std::string failure;
  } cases[] = {
      {closed, 5000, "解析轮询响应失败: transfer closed with "},
      {trickled, 300, "解析轮询响应失败: Operation timed out after "},
  };
  for (const Case& c : cases) {
    Result<SimulationResult> r = Ready({c.answer}, c.timeoutMs)->SimulateAlpha("X", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().rfind(c.failure, 0), 0u) << r.failure();
  }
}

TEST_F(FaultTest, BodiesThatAreNotReadDoNotMatter) {
  // A login answered 201 with a huge body, and waits with broken or huge
  // bodies, still lead to the alpha.
  Exchange closedWait = Wait("0");
  closedWait.body = std::string(200000, 'w');
  closedWait.closeMidBody = true;
  Exchange hugeWait = Wait("0");
  hugeWait.body = std::string(50u << 20, 'w');
  auto c = Ready({closedWait, hugeWait, Answer(200, R"({"alpha":"A1"})")}, 20000);
  platform.Script("POST", "/authentication", {Answer(201, std::string(50u << 20, 'x'))});
  EXPECT_TRUE(c->Login().ok());
  platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness":1})")});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.value().AlphaID, "A1");
}

// The final answer and the figures are read as they arrive: answers just
// under the 16 MiB cap give their alpha and figures.
TEST_F(FaultTest, HugeAnswersAreReadWhole) {
  const size_t under = HttpClient::kMaxBodyBytes - 100;
  std::string figures = R"({"ignored":")" + std::string(under, 'x') +
                        R"(","returns":{"sharpe":1.5,"big":[1,2,3]},"fitness":2})";
  auto c = Ready({Answer(200, BigBody(under))}, 20000);
  platform.Script("GET", "/alphas/A1", {Answer(200, figures)});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.value().AlphaID, "A1");
  ASSERT_TRUE(r.value().Metrics.has_value()) << out.str();
  EXPECT_EQ(r.value().Metrics->SharpeRatio, 1.5);
  EXPECT_EQ(r.value().Metrics->Fitness, 2);
}

// Only the members that the figures come from are kept of a description.
TEST(FiguresKeep, IgnoredMembersAreReadNotKept) {
  json::Keep keep;
  for (const auto& [group, members] : FigureMembers()) {
    json::Keep* g = group.empty() ? &keep : &keep.members[group];
    for (const std::string& m : members) g->members[m];
  }
  json::ByteSource src(
      R"({"returns":{"sharpe":1,"noise":[1,2]},"other":{"x":1},"fitness":3,"startDate":"d"})");
  Result<json::Value> v = json::ParseFirstValue(src, &keep);
  ASSERT_TRUE(v.ok()) << v.failure();
  EXPECT_EQ(ValueText(v.value()), "map[fitness:3 returns:map[sharpe:1] startDate:d]");
  // An ignored member is still checked: 1e999 fails as everywhere.
  json::ByteSource bad(R"({"other":[1e999],"fitness":3})");
  EXPECT_FALSE(json::ParseFirstValue(bad, &keep).ok());
}

// The end-to-end build: finished records survive a broken answer, and a
// results directory that cannot be written.
class FaultE2ETest : public ::testing::Test {
 protected:
  int Run(const std::string& root, std::string* out) {
    std::string err;
    int status =
        RunToEnd(TAVRIN_E2E_BINARY, dir.path(), out, &err,
                 {{"TAVRIN_API_ROOT", root},
                  {"TAVRIN_CA_FILE", TestPlatform::CaFile()},
                  {"TAVRIN_PAUSE_SECONDS", "0.05"}},  // the pause line, a short wait
                 90);
    EXPECT_EQ(err, "");
    return status;
  }
  void ScriptTwo(const Exchange& second) {
    platform.Script("POST", "/authentication", {Answer(201)});
    platform.Script("POST", "/simulations",
                    {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}}),
                     Answer(201, "", {{"Location", platform.Root() + "/progress/2"}})});
    platform.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
    platform.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness":1})")});
    platform.Script("GET", "/progress/2", {second});
  }

  TestPlatform platform;
  TempDir dir;
};

TEST_F(FaultE2ETest, BrokenAnswerKeepsEarlierRecord) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular":"one"},{"regular":"two"}])");
  Exchange closed = Answer(200, BigBody(4000));
  closed.closeMidBody = true;
  ScriptTwo(closed);
  std::string out;
  EXPECT_EQ(Run(platform.Root(), &out), 0);
  EXPECT_NE(
      out.find("✗ 因子模拟失败: two\n  耗时: 0秒，错误: 解析轮询响应失败: transfer closed with "),
      std::string::npos)
      << out;
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
    if (e.path().filename().string().rfind("simulation_results-", 0) == 0) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::string data = dir.Read("result/" + files[0].filename().string());
  EXPECT_NE(data.find(R"("alpha_id": "A1")"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("expression": "two")"), std::string::npos) << data;
}

TEST_F(FaultE2ETest, ResultsDirectoryCannotBeWritten) {
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular":"one"}])");
  dir.Write("result", "in the way");
  ScriptTwo(Answer(200, "{}"));
  std::string out;
  EXPECT_EQ(Run(platform.Root(), &out), 0);
  // Without a history the batch runs as it always has: the save's failure
  // at the end says it all (and nothing goes to standard error).
  EXPECT_NE(out.find("\n\n开始Alpha因子模拟...\n\n===="), std::string::npos) << out;
  EXPECT_NE(out.find("模拟结果汇总\n"), std::string::npos) << out;
  std::string tail = out.substr(out.rfind("\n\n") + 2);
  EXPECT_TRUE(std::regex_match(
      tail,
      std::regex("保存结果失败: write result/simulation_results-[0-9]+\\.json: Not a directory\n")))
      << tail;
  EXPECT_EQ(dir.Read("result"), "in the way");
}

TEST_F(FaultE2ETest, RedirectToAnotherHostGetsNoCredentials) {
  TestPlatform other;
  other.Script("GET", "/steal", {Answer(200, R"({"status":"DONE"})")});
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular":"one"}])");
  platform.Script("POST", "/authentication", {Answer(201)});
  platform.Script("POST", "/simulations",
                  {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
  platform.Script("GET", "/progress/1", {Answer(307, "", {{"Location", other.Root() + "/steal"}})});
  std::string out;
  EXPECT_EQ(Run(platform.Root(), &out), 0);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Has("authorization"));
  EXPECT_NE(out.find("当前状态: map[status:DONE]\n"), std::string::npos) << out;
}

TEST_F(FaultE2ETest, CertificateThatDoesNotVerify) {
  TestPlatform untrusted(TestPlatform::Options{true});
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular":"one"}])");
  std::string out;
  EXPECT_EQ(Run(untrusted.Root(), &out), 1);
  EXPECT_EQ(out.substr(out.rfind("正在登录Tavrin API...\n")),
            "正在登录Tavrin API...\n"
            "登录失败: 发送登录请求失败: SSL certificate problem: unable to get local issuer "
            "certificate\n");
  EXPECT_TRUE(untrusted.Requests().empty());
}

// The whole run in-process, its saving's system calls replaced.
class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("account.json", kAccount);
    dir.Write("alphas.json", kAlphas);
    platform.Script("POST", "/authentication", {Answer(201)});
    platform.Script("POST", "/simulations",
                    {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
    platform.Script("GET", "/progress/1", {Answer(200, R"({"status":"DONE"})")});
  }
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
  int Run(const RunSettings& o, Env* e) {
    TextTo text(out, errors, e);
    return RunProgram(o, e, &text);
  }
  std::string HistoryPath() const { return dir.File("result") + "/history.sqlite"; }
  std::vector<std::string> Results(const std::string& prefix) const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(dir.File("result/" + name));
    }
    return names;
  }
  size_t Submitted() const {
    size_t n = 0;
    for (const RecordedRequest& r : platform.Requests()) n += r.target == "/simulations";
    return n;
  }

  static constexpr char kAlphas[] = R"([{"regular":"one"}])";
  TestPlatform platform;
  TempDir dir;
  std::ostringstream out;
  std::ostringstream errors;
};

// The results file is named but its directory cannot be synced: the save
// fails, the batch stays unfinished in the history, and --resume saves it
// again without logging in or running anything.
TEST_F(DiskFaultTest, UnsyncedResultsDirectoryKeepsTheBatchForResume) {
  // The Env's fsyncs of the run: result/'s parent (result/ made), result/
  // (the history's mark made), the results file, result/ (the file named).
  // The history's own are SQLite's.
  FakeEnv env;
  env.Fail(FakeEnv::Call::kSync, 4, EIO);
  RunSettings o = Options();
  EXPECT_EQ(Run(o, &env), 0);
  EXPECT_EQ(env.Calls(FakeEnv::Call::kSync), 4);
  env.ClearFaults();
  const std::string batch = HistoryBatchName(HistoryPath(), 1);
  ASSERT_EQ(Results("simulation_results-").size(), 1u);
  const std::string first = Results("simulation_results-")[0];
  EXPECT_NE(out.str().find("\n保存结果失败: sync " + first + ": Input/output error（已完成的记录保存在 " +
                           batch + "）\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("结果已保存到"), std::string::npos) << out.str();

  out.str("");
  platform.ClearRecords();
  o = Options();
  o.resume = true;
  EXPECT_EQ(Run(o, &env), 0);
  EXPECT_EQ(out.str().rfind("正在加载账号配置...\n正在加载Alpha表达式...\n继续未完成的批次 " + batch +
                                ": 已完成 1/1 个\n\n===",
                            0),
            0u)
      << out.str();
  EXPECT_NE(out.str().find("\n结果已保存到 "), std::string::npos) << out.str();
  EXPECT_TRUE(platform.Requests().empty()) << "no login: every entry was done";
  ASSERT_EQ(Results("simulation_results-").size(), 2u);
  std::string again = Results("simulation_results-")[0] == first ? Results("simulation_results-")[1]
                                                                   : Results("simulation_results-")[0];
  EXPECT_EQ(dir.Read(again.substr(dir.path().size() + 1)),
            dir.Read(first.substr(dir.path().size() + 1)));
  // Finished: offered no more.
  out.str("");
  EXPECT_EQ(Run(o, &env), 1);
  EXPECT_NE(out.str().find("无法继续: " + dir.File("result") + "/ 下没有这份 alphas.json 未完成的批次\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(errors.str(), "");
}

// A batch that this process cannot own (here its lock cannot be made: a
// directory has its name) is not resumed: one line says why, before
// anything is sent.
TEST_F(DiskFaultTest, ABatchThatCannotBeRecordedIsNotResumed) {
  int64_t id = 0;
  {
    History::Opening h = History::Open(HistoryPath(), HistorySettings(Env::Default()));
    ASSERT_TRUE(h.history) << h.failure;
    auto b = h.history->Begin({"alphas.json", Sha256Hex(kAlphas), ""}, 1,
                              [](size_t) { return SimulationRequest(); });
    ASSERT_TRUE(b.ok());
    id = b.value()->id();
  }
  std::filesystem::remove(HistoryPath() + ".lock-" + std::to_string(id));
  std::filesystem::create_directory(HistoryPath() + ".lock-" + std::to_string(id));
  RunSettings o = Options();
  o.resume = true;
  FakeEnv env;
  EXPECT_EQ(Run(o, &env), 1);
  EXPECT_EQ(out.str(), "正在加载账号配置...\n正在加载Alpha表达式...\n无法继续: 批次 " +
                           std::to_string(id) + " 无法由本进程接管: lock " + HistoryPath() +
                           ".lock-" + std::to_string(id) + ": Is a directory\n");
  EXPECT_TRUE(platform.Requests().empty());
}

// A damaged history is kept aside, a fresh one made, and the batch runs and
// is saved; standard error says so in one line.
TEST_F(DiskFaultTest, ADamagedHistoryIsKeptAsideAndTheBatchSaved) {
  std::filesystem::create_directory(dir.File("result"));
  dir.Write("result/history.sqlite", std::string(8192, 'x'));
  FakeEnv env;
  EXPECT_EQ(Run(Options(), &env), 0);
  const std::string aside = HistoryPath() + ".damaged-1700000000";
  EXPECT_EQ(errors.str(), "警告: " + HistoryPath() + " 已损坏，已移至 " + aside + "，新建了历史记录\n");
  EXPECT_EQ(dir.Read("result/history.sqlite.damaged-1700000000"), std::string(8192, 'x'));
  EXPECT_NE(out.str().find("\n结果已保存到 "), std::string::npos) << out.str();
  History::Opening h = History::Open(HistoryPath(), HistorySettings(Env::Default()));
  ASSERT_TRUE(h.history);
  ASSERT_EQ(h.history->Batches().value().size(), 1u);
  EXPECT_TRUE(h.history->Batches().value()[0].endedAt);
}

}  // namespace
