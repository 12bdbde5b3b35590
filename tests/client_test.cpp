#include "client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <stdlib.h>

#include "fake_env.h"
#include "json_reader.h"
#include "json_writer.h"
#include "test_platform.h"
#include "text_to.h"
#include "url.h"

namespace {

const char kDefaultSubmission[] =
    R"({"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":"USA","universe":"TOP3000",)"
    R"("delay":1,"decay":12,"truncation":0.05,"neutralization":"FAST","pasteurization":"ON",)"
    R"("unitHandling":"VERIFY","nanHandling":"ON","language":"FASTEXPR","visualization":false},)"
    R"("regular":"X"})";

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<TavrinClient> Client(const std::string& user = "u",
                                       const std::string& password = "p", long timeoutMs = 5000) {
    ClientSettings o;
    o.baseURL = platform.Root();
    o.caFile = TestPlatform::CaFile();
    o.timeoutMs = timeoutMs;
    return NewTavrinClient(user, password, o, env, &text);
  }

  // A logged-in client whose submission leads to the progress script
  // `progress`; the output so far is cleared.
  std::unique_ptr<TavrinClient> Ready(std::vector<Exchange> progress) {
    platform.Script("POST", "/authentication", {Answer(201)});
    platform.Script("POST", "/simulations",
                    {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
    platform.Script("GET", "/progress/1", std::move(progress));
    auto c = Client();
    EXPECT_TRUE(c->Login().ok());
    out.str("");
    return c;
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> t;
    for (const RecordedRequest& r : platform.Requests()) t.push_back(r.method + " " + r.target);
    return t;
  }

  TestPlatform platform;
  std::ostringstream out;
  TextTo text{out};
  // Its clock moves only by the client's sleeps.
  FakeEnv fakeEnv{100};
  Env* env = &fakeEnv;
};

TEST_F(ClientTest, LoginOutcomes) {
  struct Case {
    Exchange answer;
    std::string failure;  // empty: success
  } cases[] = {
      {Answer(201, "not json at all"), ""},
      {Answer(201, ""), ""},
      {Answer(200, "{}"), "登录失败: map[]"},
      {Answer(401, R"({"detail":"T"})"), "登录失败: map[detail:T]"},
      {Answer(401, R"({"b":2,"a":"x"})"), "登录失败: map[a:x b:2]"},
      {Answer(401, "null"), "登录失败: map[]"},
      {Answer(401, ""), "登录失败，状态码: 401"},
      {Answer(500, "<html>oops</html>", {{"Content-Type", "text/html"}}), "登录失败，状态码: 500"},
      {Answer(403, "[1]"), "登录失败，状态码: 403"},
      {Answer(403, R"("text")"), "登录失败，状态码: 403"},
      {Answer(401, R"({"big": 1e999})"), "登录失败，状态码: 401"},
      {Answer(401, R"({"a":1} trailing)"), "登录失败: map[a:1]"},
  };
  for (const Case& c : cases) {
    platform.Script("POST", "/authentication", {c.answer});
    out.str("");
    auto client = Client();
    Status s = client->Login();
    std::string statusLine = "登录状态: " + std::to_string(c.answer.status) + "\n";
    if (c.failure.empty()) {
      EXPECT_TRUE(s.ok()) << s.failure();
      EXPECT_EQ(out.str(), statusLine + "登录成功!\n");
      EXPECT_TRUE(client->IsLoggedIn());
    } else {
      ASSERT_FALSE(s.ok()) << c.failure;
      EXPECT_EQ(s.failure(), c.failure);
      EXPECT_EQ(out.str(), statusLine);
      EXPECT_FALSE(client->IsLoggedIn());
    }
  }
}

TEST_F(ClientTest, LoginTimeLimits) {
  // No answer within the limit: a sending failure, no status line.
  Exchange slow = Answer(201);
  slow.delaySeconds = 3;
  platform.Script("POST", "/authentication", {slow});
  Status s = Client("u", "p", 300)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure().rfind("发送登录请求失败: Operation timed out", 0), 0u) << s.failure();
  EXPECT_EQ(out.str(), "");

  // A refusal whose body outlasts the limit cannot be decoded (its headers
  // come at once, its body over 10 seconds).
  Exchange trickle = Answer(401, R"({"detail":"slow body"})");
  trickle.trickleSeconds = 10;
  platform.Script("POST", "/authentication", {trickle});
  s = Client("u", "p", 300)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure(), "登录失败，状态码: 401");
}

TEST_F(ClientTest, RequestConventions) {
  auto c = Ready({Answer(200, R"({"alpha":"A1"})")});
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  ASSERT_TRUE(c->SimulateAlpha("X", nullptr).ok());
  std::vector<RecordedRequest> reqs = platform.Requests();
  ASSERT_EQ(Targets(), (std::vector<std::string>{"POST /authentication", "POST /simulations",
                                                 "GET /progress/1", "GET /alphas/A1"}));
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.Header("authorization"), "Basic dTpw") << r.target;
    EXPECT_FALSE(r.Has("expect")) << r.target;
    EXPECT_FALSE(r.Has("cookie")) << r.target;
    if (r.target != "/simulations") {
      EXPECT_FALSE(r.Has("content-type")) << r.target;
    }
  }
  EXPECT_EQ(reqs[0].Header("content-length"), "0");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, kDefaultSubmission);
  // The submission goes out on a connection of its own (it is never sent
  // twice); the progress and figures requests reuse a kept one.
  EXPECT_EQ(platform.Connections(), 2u);
  EXPECT_NE(reqs[1].remotePort, reqs[0].remotePort);
  EXPECT_EQ(reqs[2].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[3].remotePort, reqs[1].remotePort);
}

TEST_F(ClientTest, CredentialForms) {
  struct Case {
    std::string user, password, header;
  } cases[] = {{"u", "", "Basic dTo="},
               {"", "p", "Basic OnA="},
               {"", "", "Basic Og=="},
               {"用户", "p:w", "Basic 55So5oi3OnA6dw=="}};
  platform.Script("POST", "/authentication", {Answer(201)});
  for (const Case& c : cases) {
    ASSERT_TRUE(Client(c.user, c.password)->Login().ok());
    EXPECT_EQ(platform.Requests().back().Header("authorization"), c.header) << c.user;
  }
}

TEST_F(ClientTest, SubmissionBodies) {
  auto c = Ready({Answer(200, R"({"status":"DONE"})")});
  Result<json::Value> settings = json::ParseDocument(R"({"decay": 4, "region": "CHN"})");
  ASSERT_TRUE(c->SimulateAlpha("a<b>&c \"中\"", &settings.value()).ok());
  std::string body = platform.Requests()[1].body;
  EXPECT_NE(body.find(R"("region":"CHN")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("decay":4,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("regular":"a\u003cb\u003e\u0026c \"中\""})"), std::string::npos) << body;
}

TEST_F(ClientTest, SubmissionRefusals) {
  struct Case {
    Exchange answer;
    std::string failure;
  } cases[] = {
      {Answer(202, "{}", {{"Location", "https://127.0.0.1:1/p"}}), "模拟请求失败: map[]"},
      {Answer(400, R"({"detail":"T"})"), "模拟请求失败: map[detail:T]"},
      {Answer(500, "not json"), "模拟请求失败: map[]"},
      {Answer(400, "[1,2]"), "模拟请求失败: map[]"},
      {Answer(201, ""), "未获取到模拟进度URL"},
      {Answer(200, "", {{"Location", ""}}), "未获取到模拟进度URL"},
  };
  platform.Script("POST", "/authentication", {Answer(201)});
  auto c = Client();
  ASSERT_TRUE(c->Login().ok());
  for (const Case& k : cases) {
    platform.Script("POST", "/simulations", {k.answer});
    out.str("");
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), k.failure);
    EXPECT_EQ(out.str(), "模拟提交状态: " + std::to_string(k.answer.status) + "\n");
  }
  EXPECT_EQ(Targets().size(), 1u + std::size(cases)) << "no progress request was sent";
}

// Every run refuses to start before a successful login, sending nothing.
TEST_F(ClientTest, NotLoggedIn) {
  std::function<Result<SimulationResult>(TavrinClient&)> runs[] = {
      [](TavrinClient& c) { return c.SimulateAlpha("X", nullptr); },
      [&](TavrinClient& c) { return c.ContinueSimulation("X", platform.Root() + "/progress/1"); },
      [](TavrinClient& c) { return c.FinishAlpha("X", "A1"); },
  };
  for (const auto& run : runs) {
    Result<SimulationResult> r = run(*Client());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), "请先调用Login()登录");
  }
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClientTest, ProgressWaits) {
  auto c = Ready({Wait("2.5"), Wait("0"), Wait("Wed, 21 Oct 2015 07:28:00 GMT"), Wait("1e999"),
                  Answer(503, "busy", {{"Retry-After", "1.25"}}), Wait("inf"),
                  Answer(404, R"({"status":"DONE"})")});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(out.str(),
            "模拟提交状态: 201\n"
            "进度URL: " +
                platform.Root() +
                "/progress/1\n"
                "等待 2.50 秒...\n"
                "等待 0.00 秒...\n"
                "等待 1.00 秒...\n"
                "等待 1.00 秒...\n"
                "等待 1.25 秒...\n"
                "等待 +Inf 秒...\n"
                "当前状态: map[status:DONE]\n");
  EXPECT_EQ(fakeEnv.Sleeps(), (std::vector<double>{2.5, 1, 1, 1.25, 1}));
  EXPECT_EQ(r.value().State, "failed");
  EXPECT_EQ(r.value().Message, "轮询超时或状态异常");
  EXPECT_DOUBLE_EQ(r.value().TimeCost, 6.75);
  EXPECT_EQ(r.value().FormattedTime, "6.75秒");
  EXPECT_EQ(platform.Connections(), 2u);  // the login's, and the submission's
}

TEST_F(ClientTest, FinalAnswers) {
  struct Case {
    std::string body;
    std::string failure;   // when the run fails
    std::string alphaID;   // for a success
    std::string lastLine;  // the last line printed
  } cases[] = {
      {R"({"status":"ERROR","message":"bad","alpha":"A1"})", "因子模拟失败: bad", "", "进度URL: *"},
      {R"({"status":"ERROR"})", "因子模拟失败: 未知错误", "", "进度URL: *"},
      {R"({"status":"ERROR","message":5})", "因子模拟失败: 未知错误", "", "进度URL: *"},
      {R"({"status":"ERROR","message":""})", "因子模拟失败: ", "", "进度URL: *"},
      {R"({"status":"error"})", "", "", "当前状态: map[status:error]"},
      {R"({"status":"RUNNING","progress":0.5})", "", "",
       "当前状态: map[progress:0.5 status:RUNNING]"},
      {R"({"alpha":null})", "", "", "当前状态: map[alpha:<nil>]"},
      {"null", "", "", "当前状态: map[]"},
      {R"({"alpha":"A1"})", "", "A1", "生成的Alpha ID: A1"},
      {R"({"alpha":12})", "", "12", "生成的Alpha ID: 12"},
      {R"({"alpha":1e6})", "", "1e+06", "生成的Alpha ID: 1e+06"},
      {R"({"alpha":false})", "", "false", "生成的Alpha ID: false"},
      {R"({"alpha":""})", "", "", "生成的Alpha ID: "},
      {"", "解析轮询响应失败: *", "", "进度URL: *"},
      {"[1]", "解析轮询响应失败: *", "", "进度URL: *"},
      {"<html>", "解析轮询响应失败: *", "", "进度URL: *"},
  };
  auto matches = [](const std::string& text, const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*') {
      return text.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    }
    return text == pattern;
  };
  for (const Case& k : cases) {
    auto c = Ready({Answer(200, k.body)});
    platform.Script("GET", "/alphas/" + EncodePathSegment(k.alphaID), {Answer(200, "{}")});
    size_t before = platform.Requests().size();
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    std::string printed = out.str();
    printed.pop_back();
    std::string lastLine = printed.substr(printed.rfind('\n') + 1);
    EXPECT_TRUE(matches(lastLine, k.lastLine)) << k.body << ": " << out.str();
    size_t sent = platform.Requests().size() - before;
    if (!k.failure.empty()) {
      ASSERT_FALSE(r.ok()) << k.body;
      EXPECT_TRUE(matches(r.failure(), k.failure)) << k.body << ": " << r.failure();
      EXPECT_EQ(sent, 2u) << "no figures fetched: " << k.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << k.body << ": " << r.failure();
    const SimulationResult& rec = r.value();
    EXPECT_EQ(rec.Expression, "X");
    EXPECT_FALSE(rec.Timestamp.empty());
    if (lastLine.rfind("生成的Alpha ID", 0) == 0) {
      EXPECT_EQ(rec.State, "success");
      EXPECT_EQ(rec.AlphaID, k.alphaID);
      EXPECT_TRUE(rec.Message.empty());
      EXPECT_TRUE(rec.Metrics.has_value());
      EXPECT_EQ(sent, 3u);
    } else {
      EXPECT_EQ(rec.State, "failed");
      EXPECT_EQ(rec.AlphaID, "");
      EXPECT_EQ(rec.Message, "轮询超时或状态异常");
      EXPECT_FALSE(rec.Metrics.has_value());
      EXPECT_EQ(sent, 2u);
    }
  }
}

TEST_F(ClientTest, Figures) {
  const std::string all = R"({
    "returns": {"sharpe": 1.5, "annualReturn": 0.1, "annualVolatility": 0.2, "maxDrawdown": -0.3,
                "informationRatio": 0.4, "tailRatio": 1.1, "commonRatio": 0.6},
    "riskAdjustment": {"score": 7, "turnover": 0.25, "specificReturn": 0.01, "specificRisk": 0.02},
    "quantiles": {"topMinusBottom": 0.03, "topDecileReturn": 0.04, "bottomDecileReturn": -0.05,
                  "ic": 0.06, "icDecay": 0.07},
    "totalReturn": 2.5, "capacity": 1e9, "fitness": 1.2, "instrumentCount": 3000,
    "startDate": "2020-01-01", "endDate": "2024-12-31", "other": {"x": 1}})";
  struct Case {
    Exchange answer;
    std::string failure;  // or the figures as written in the results file
    std::string figures;
  } cases[] = {
      {Answer(200, all), "",
       R"({"sharpe_ratio":1.5,"annual_return":0.1,"annual_volatility":0.2,"max_drawdown":-0.3,)"
       R"("information_ratio":0.4,"tail_ratio":1.1,"common_ratio":0.6,"score":7,"turnover":0.25,)"
       R"("specific_return":0.01,"specific_risk":0.02,"top_minus_bottom":0.03,)"
       R"("top_decile_return":0.04,"bottom_decile_return":-0.05,"ic":0.06,"ic_decay":0.07,)"
       R"("total_return":2.5,"capacity":1000000000,"fitness":1.2,"instrument_count":3000,)"
       R"("start_date":"2020-01-01","end_date":"2024-12-31"})"},
      {Answer(200, R"({"fitness": 1.2})"), "", R"({"fitness":1.2})"},
      {Answer(200, R"({"sharpe": 1, "returns": {"fitness": 2, "Sharpe": 3, "sharpe": null}})"), "",
       "{}"},
      {Answer(200, R"({"returns": [1], "riskAdjustment": {"score": 0}, "quantiles": "x"})"), "",
       R"({"score":0})"},
      {Answer(200, R"({"instrumentCount": "3000", "startDate": 5, "endDate": ""})"), "",
       R"({"end_date":""})"},
      {Answer(200, "{}"), "", "{}"},
      {Answer(200, "null"), "", "{}"},
      {Answer(200, R"({"fitness": 1} and more)"), "", R"({"fitness":1})"},
      {Answer(404, "{}"), "HTTP状态码: 404", ""},
      {Answer(201, "{}"), "HTTP状态码: 201", ""},
      {Answer(200, R"({"ignored": 1e999, "fitness": 1})"), "解析JSON失败: *", ""},
      {Answer(200, "[]"), "解析JSON失败: *", ""},
      {Answer(200, ""), "解析JSON失败: *", ""},
  };
  auto c = Client();
  for (const Case& k : cases) {
    platform.Script("GET", "/alphas/A1", {k.answer});
    Result<PerformanceMetrics> m = c->GetAlphaMetrics("A1");
    if (k.failure.empty()) {
      ASSERT_TRUE(m.ok()) << k.answer.body << ": " << m.failure();
      EXPECT_EQ(json::WriteCompact(ToJson(m.value())), k.figures) << k.answer.body;
    } else if (k.failure.back() == '*') {
      ASSERT_FALSE(m.ok()) << k.answer.body;
      EXPECT_EQ(m.failure().rfind(k.failure.substr(0, k.failure.size() - 1), 0), 0u) << m.failure();
      EXPECT_GT(m.failure().size(), k.failure.size());
    } else {
      ASSERT_FALSE(m.ok()) << k.answer.body;
      EXPECT_EQ(m.failure(), k.failure);
    }
  }
}

TEST_F(ClientTest, FailedFiguresAreAWarning) {
  auto c = Ready({Wait("2"), Answer(200, R"({"alpha":"A1"})")});
  platform.Script("GET", "/alphas/A1", {Answer(500, "{}")});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(out.str().find("生成的Alpha ID: A1\n警告: 获取Alpha指标失败: HTTP状态码: 500\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(r.value().State, "success");
  EXPECT_FALSE(r.value().Metrics.has_value());
  EXPECT_DOUBLE_EQ(r.value().TimeCost, 2);
}

TEST_F(ClientTest, AlphaIdentifierIsOnePathSegment) {
  struct Case {
    std::string id, target;
  } cases[] = {
      {"A1-b_c.d~", "/alphas/A1-b_c.d~"}, {"a/b?c#d", "/alphas/a%2Fb%3Fc%23d"},
      {"50%zz", "/alphas/50%25zz"},       {"..", "/alphas/%2E%2E"},
      {"../x", "/alphas/..%2Fx"},         {"中 x", "/alphas/%E4%B8%AD%20x"},
  };
  auto c = Client();
  for (const Case& k : cases) {
    (void)c->GetAlphaMetrics(k.id);
    EXPECT_EQ(platform.Requests().back().target, k.target) << k.id;
  }
}

TEST_F(ClientTest, ProgressAddressStaysOnThePlatform) {
  TestPlatform other;
  other.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"A1"})")});
  const std::string root = platform.Root();
  struct Case {
    std::string location, failure;
  } cases[] = {
      {other.Root() + "/progress/1", "轮询请求失败: 进度地址不在平台的 https 地址上，已拒绝访问: "},
      {"http://127.0.0.1:" + std::to_string(platform.Port()) + "/progress/1",
       "轮询请求失败: 进度地址不在平台的 https 地址上，已拒绝访问: "},
      {"https://localhost:" + std::to_string(platform.Port()) + "/progress/1",
       "轮询请求失败: 进度地址不在平台的 https 地址上，已拒绝访问: "},
      {"/progress/1", "轮询请求失败: 进度地址不是完整的 https 地址: "},
  };
  platform.Script("POST", "/authentication", {Answer(201)});
  auto c = Client();
  ASSERT_TRUE(c->Login().ok());
  for (const Case& k : cases) {
    platform.Script("POST", "/simulations", {Answer(201, "", {{"Location", k.location}})});
    out.str("");
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    ASSERT_FALSE(r.ok()) << k.location;
    EXPECT_EQ(r.failure(), k.failure + k.location);
    EXPECT_EQ(out.str(), "模拟提交状态: 201\n进度URL: " + k.location + "\n");
  }
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(Targets().back(), "POST /simulations");
}

TEST_F(ClientTest, RedirectsKeepCredentialsHome) {
  TestPlatform other;
  other.Script("GET", "/elsewhere", {Answer(200, R"({"alpha":"R1"})")});
  auto c = Ready({Answer(302, "", {{"Location", other.Root() + "/elsewhere"}})});
  platform.Script("GET", "/alphas/R1", {Answer(200, "{}")});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.value().AlphaID, "R1");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Has("authorization"));
  EXPECT_EQ(platform.Requests().back().Header("authorization"), "Basic dTpw");

  // A redirect away from https is not followed.
  auto d = Ready({Answer(302, "", {{"Location", "http://127.0.0.1:9/x"}})});
  Result<SimulationResult> plain = d->SimulateAlpha("X", nullptr);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.failure().rfind("轮询请求失败: ", 0), 0u) << plain.failure();
}

TEST_F(ClientTest, TransportFailures) {
  TestPlatform untrusted(TestPlatform::Options{true});
  ClientSettings o;
  o.baseURL = untrusted.Root();
  o.caFile = TestPlatform::CaFile();
  Status s = NewTavrinClient("u", "p", o, env, &text)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure().rfind("发送登录请求失败: SSL certificate problem", 0), 0u) << s.failure();
  EXPECT_TRUE(untrusted.Requests().empty());

  o.baseURL = "https://127.0.0.1:1";
  s = NewTavrinClient("u", "p", o, env, &text)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure().rfind("发送登录请求失败: Failed to connect to 127.0.0.1 port 1", 0), 0u)
      << s.failure();

  o.baseURL = "https://exa mple";
  s = NewTavrinClient("u", "p", o, env, &text)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure().rfind("创建登录请求失败: ", 0), 0u) << s.failure();
  EXPECT_EQ(out.str(), "");
}

// A platform that accepts the login and closes the connection after
// reading a submission, without any answer; it counts the submissions.
class SilentAfterSubmission {
 public:
  SilentAfterSubmission()
      : raw_([this](RawConnection& conn) {
          std::string head, body;
          while (conn.ReadRequest(&head, &body)) {
            if (head.rfind("POST /authentication ", 0) == 0) {
              conn.Write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
              continue;
            }
            if (head.rfind("POST /simulations ", 0) == 0) {
              std::lock_guard<std::mutex> lock(mu_);
              ++submissions_;
            }
            return;  // closed without an answer
          }
        }) {}
  std::string Root() const { return raw_.Root(); }
  int Submissions() {
    std::lock_guard<std::mutex> lock(mu_);
    return submissions_;
  }

 private:
  std::mutex mu_;
  int submissions_ = 0;
  RawPlatform raw_;  // last: its threads stop before the counter goes
};

// A kept connection that closes after reading the submission, before any
// answer: the transport must not send the submission again.
TEST(Submission, SentAtMostOnce) {
  SilentAfterSubmission raw;
  std::ostringstream out;
  TextTo text(out);
  ClientSettings o;
  o.baseURL = raw.Root();
  o.caFile = TestPlatform::CaFile();
  o.timeoutMs = 5000;
  FakeEnv env;
  auto c = NewTavrinClient("u", "p", o, &env, &text);
  ASSERT_TRUE(c->Login().ok());
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().rfind("发送模拟请求失败: ", 0), 0u) << r.failure();
  EXPECT_EQ(raw.Submissions(), 1);
}

// Bodies that nothing reads get about a second to arrive; a trickled one
// costs the connection, not the 30-second limit.
TEST_F(ClientTest, UnwantedBodiesDoNotStall) {
  // The drain's second is measured on the Env's clock: here the real one
  // running ten times as fast, so that each trickled body below takes 20
  // of its seconds.
  struct FastClock : EnvWrapper {
    FastClock() : EnvWrapper(Env::Default()) {}
    double NowSeconds() override { return 10 * target()->NowSeconds(); }
  } fastClock;
  Exchange login = Answer(201, std::string(100, 'x'));
  login.trickleSeconds = 2;
  Exchange wait = Answer(200, std::string(100, 'x'), {{"Retry-After", "0"}});
  wait.trickleSeconds = 2;
  platform.Script("POST", "/authentication", {login});
  platform.Script("POST", "/simulations",
                  {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
  platform.Script("GET", "/progress/1", {wait, Answer(200, R"({"status":"DONE"})")});
  env = &fastClock;
  auto c = Client("u", "p", 30000);
  double start = env->NowSeconds();
  ASSERT_TRUE(c->Login().ok());
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  double took = env->NowSeconds() - start;
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.value().Message, "轮询超时或状态异常");
  EXPECT_LT(took, 15) << "each trickled body took its 20 seconds";
  // The login's and the wait's connections were dropped.
  EXPECT_EQ(platform.Connections(), 3u);
}

// The exact bytes of the credentials, or nothing at all.
TEST_F(ClientTest, CredentialsThatCannotBeSentAsWritten) {
  platform.Script("POST", "/authentication", {Answer(201)});
  struct Case {
    std::string user, password, failure;
  } cases[] = {
      {std::string("ad\0min", 6), "pw", "创建登录请求失败: 用户名含有 NUL 字符，无法按原样发送"},
      {"admin", std::string("p\0w", 3), "创建登录请求失败: 密码含有 NUL 字符，无法按原样发送"},
      {"admin", std::string(8000001, 'p'), "创建登录请求失败: 密码超过 8000000 字节，无法发送"},
  };
  for (const Case& k : cases) {
    auto c = Client(k.user, k.password);
    Status s = c->Login();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.failure(), k.failure);
  }
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_EQ(out.str(), "");
}

// The submission (the researcher's expression) is redirected only within
// the platform's origin.
TEST_F(ClientTest, SubmissionRedirectsStayOnTheOrigin) {
  TestPlatform other;
  other.Script("POST", "/simulations", {Answer(201, "", {{"Location", other.Root() + "/p"}})});
  platform.Script("POST", "/authentication", {Answer(201)});
  auto c = Client();
  ASSERT_TRUE(c->Login().ok());
  for (int code : {307, 308}) {
    platform.Script("POST", "/simulations",
                    {Answer(code, "", {{"Location", other.Root() + "/simulations"}})});
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), "发送模拟请求失败: 重定向到平台之外的地址，已拒绝: " + other.Root() +
                               "/simulations");
  }
  EXPECT_TRUE(other.Requests().empty());

  // Within the origin the redirect is followed, the body with it.
  platform.Script("POST", "/simulations", {Answer(307, "", {{"Location", "/simulations/v2"}})});
  platform.Script("POST", "/simulations/v2",
                  {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
  platform.Script("GET", "/progress/1", {Answer(200, R"({"status":"DONE"})")});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(platform.Requests().back().target, "/progress/1");
  EXPECT_EQ(platform.Requests()[platform.Requests().size() - 2].body, kDefaultSubmission);
}

// An interrupt while the final answer is on its way: an answer that comes
// within the grace is judged (and the figures request is what the
// interrupt cuts short), even when the interrupt was seen before its
// headers; one still arriving after the grace is cut, and the entry is
// left to a resumed run (its progress address was told). The grace is
// measured on the injected clock: frozen, or running half a second per
// reading once the interrupt came.
TEST_F(ClientTest, InterruptGivesTheFinalAnswerAGrace) {
  struct Case {
    const char* name;
    // The answer's headers wait until the transfer has seen the interrupt
    // (curl looks at least once a second).
    bool headersAfterTheInterruptIsSeen;
    double trickleSeconds;  // the body
    double interruptAfter;  // seconds after the request arrived
    bool clockRuns;
    bool kept;
  } cases[] = {{"within the grace", true, 0.2, 0, false, true},
               {"past the grace", false, 1, 0.05, true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestPlatform p;
    Exchange final = Answer(200, R"({"alpha":"A1","pad":")" + std::string(200, 'x') + "\"}");
    final.trickleSeconds = k.trickleSeconds;
    p.Script("POST", "/authentication", {Answer(201)});
    p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
    p.Script("GET", "/progress/1", {final});
    p.Script("GET", "/alphas/A1", {Answer(200, R"({"fitness":1})")});
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> asked{false};
    std::atomic<Clock::rep> askedAt{0};
    auto interrupt = [&] {
      return asked && Clock::now() - Clock::time_point(Clock::duration(askedAt.load())) >=
                          std::chrono::duration<double>(k.interruptAfter);
    };
    struct GraceEnv : FakeEnv {
      std::function<bool()> interrupt;
      bool clockRuns = false;
      std::mutex clockMu;
      std::condition_variable seen;
      bool told = false;  // the client was told of the interrupt
      double now = 100;
      double NowSeconds() override {
        std::lock_guard<std::mutex> lock(clockMu);
        if (clockRuns && interrupt()) now += 0.5;
        return now;
      }
      int InterruptSignal() override {
        if (!interrupt()) return 0;
        std::lock_guard<std::mutex> lock(clockMu);
        told = true;
        seen.notify_all();
        return SIGINT;
      }
    } graceEnv;
    graceEnv.interrupt = interrupt;
    graceEnv.clockRuns = k.clockRuns;
    p.OnRequest([&](const RecordedRequest& r) {
      if (r.target != "/progress/1") return;
      askedAt = Clock::now().time_since_epoch().count();
      asked = true;
      if (!k.headersAfterTheInterruptIsSeen) return;
      std::unique_lock<std::mutex> lock(graceEnv.clockMu);
      graceEnv.seen.wait_for(lock, std::chrono::seconds(10), [&] { return graceEnv.told; });
    });
    ClientSettings o;
    o.baseURL = p.Root();
    o.caFile = TestPlatform::CaFile();
    auto c = NewTavrinClient("u", "p", o, &graceEnv, &text);
    ASSERT_TRUE(c->Login().ok());
    out.str("");
    std::vector<std::string> told;
    RunContext run;
    run.observer.locationKnown = [&](const std::string& l) { told.push_back(l); };
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr, run);
    EXPECT_EQ(told, (std::vector<std::string>{p.Root() + "/progress/1"}));
    size_t figuresAsked = 0;
    for (const RecordedRequest& q : p.Requests()) figuresAsked += q.target == "/alphas/A1";
    EXPECT_EQ(figuresAsked, 0u);
    p.OnRequest(nullptr);
    if (k.headersAfterTheInterruptIsSeen) {
      std::lock_guard<std::mutex> lock(graceEnv.clockMu);
      EXPECT_TRUE(graceEnv.told);
    }
    if (k.kept) {
      EXPECT_TRUE(r.ok()) << r.failure();
      if (!r.ok()) continue;
      EXPECT_EQ(r.value().State, "success");
      EXPECT_EQ(r.value().AlphaID, "A1");
      EXPECT_FALSE(r.value().Metrics.has_value());
      EXPECT_NE(out.str().find("生成的Alpha ID: A1\n警告: 获取Alpha指标失败: 请求失败: 请求已中断\n"),
                std::string::npos)
          << out.str();
    } else {
      EXPECT_FALSE(r.ok());
      if (r.ok()) continue;
      EXPECT_EQ(r.failure(), kInterruptedText);
      EXPECT_EQ(r.code(), Code::kInterrupted);
      EXPECT_EQ(out.str(), "模拟提交状态: 201\n进度URL: " + p.Root() + "/progress/1\n");
    }
  }
}

// Ill-formed text where nothing looks costs nothing: a lone surrogate
// escape (a text cut in the middle of an emoji) or a stray byte.
TEST_F(ClientTest, IllFormedTextInIgnoredMembers) {
  auto c = Ready({Answer(200, R"({"alpha":"A1","note":"cut \ud83d"})")});
  platform.Script("GET", "/alphas/A1",
                  {Answer(200, "{\"returns\":{\"sharpe\":1.5},\"name\":\"\xff\"}")});
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.value().AlphaID, "A1");
  ASSERT_TRUE(r.value().Metrics.has_value()) << out.str();
  EXPECT_EQ(r.value().Metrics->SharpeRatio, 1.5);
}

// The final answer and the figures are read as they arrive, but no more
// than 16 MiB of either: the reader may keep all of a final answer, and of
// the figures whatever their members hold.
TEST_F(ClientTest, AnswersStopAt16MiB) {
  const size_t cap = HttpClient::kMaxBodyBytes;
  // A final answer naming A1, padded to `size` bytes.
  auto padded = [](size_t size) {
    std::string head = R"({"alpha":"A1","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  platform.Script("GET", "/alphas/A1", {Answer(200, "{}")});
  auto c = Ready({Answer(200, padded(cap))});
  Result<SimulationResult> whole = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(whole.ok()) << whole.failure();
  EXPECT_EQ(whole.value().AlphaID, "A1");

  platform.Script("GET", "/progress/1", {Answer(200, padded(cap + 1))});
  Result<SimulationResult> over = c->SimulateAlpha("X", nullptr);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.failure(), "解析轮询响应失败: 响应体超过 16 MiB 上限");

  // A figure that holds more than the cap.
  platform.Script("GET", "/alphas/A1",
                  {Answer(200, R"({"returns":{"sharpe":")" + std::string(cap, '1') + "\"}}")});
  Result<PerformanceMetrics> m = c->GetAlphaMetrics("A1");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.failure(), "解析JSON失败: 响应体超过 16 MiB 上限");
}

// https_proxy set to `proxy` for as long as it lives, as a user sets it,
// with nothing that would keep 127.0.0.1 off the proxy; the variables are
// restored afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Behind a proxy the whole run goes through its tunnels, and the proxy's
// own answer to CONNECT is never taken for a response of the platform.
TEST_F(ClientTest, WholeRunThroughAProxy) {
  ConnectProxy proxy;
  ProxyEnvironment env(proxy.Address());
  platform.Script("POST", "/authentication", {Answer(201)});
  platform.Script("POST", "/simulations",
                  {Answer(307, "moved", {{"Location", "/simulations/v2"}})});
  platform.Script("POST", "/simulations/v2",
                  {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
  platform.Script("GET", "/progress/1", {Wait("1"), Answer(200, R"({"alpha":"A1"})")});
  platform.Script("GET", "/alphas/A1",
                  {Answer(200, R"({"returns":{"sharpe":1.5},"fitness":1.2,"other":[1]})")});
  auto c = Client();
  ASSERT_TRUE(c->Login().ok()) << out.str();
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(out.str(), "登录状态: 201\n登录成功!\n模拟提交状态: 201\n进度URL: " + platform.Root() +
                           "/progress/1\n等待 1.00 秒...\n生成的Alpha ID: A1\n");
  EXPECT_EQ(r.value().AlphaID, "A1");
  ASSERT_TRUE(r.value().Metrics.has_value());
  EXPECT_EQ(json::WriteCompact(ToJson(*r.value().Metrics)), R"({"sharpe_ratio":1.5,"fitness":1.2})");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"POST /authentication", "POST /simulations",
                                                 "POST /simulations/v2", "GET /progress/1",
                                                 "GET /progress/1", "GET /alphas/A1"}));
  // Each connection (the login's, the submission's) is one tunnel.
  const std::string target = "127.0.0.1:" + std::to_string(platform.Port());
  EXPECT_EQ(proxy.Connects(), (std::vector<std::string>{target, target}));
  EXPECT_EQ(platform.Connections(), 2u);
}

// Through a proxy, an exchange that fails after the tunnel is open fails
// as it would without one: the proxy's "200 Connection established" is no
// answer of the platform.
TEST_F(ClientTest, FailuresBehindAProxy) {
  ConnectProxy proxy;
  ProxyEnvironment env(proxy.Address());
  TestPlatform untrusted(TestPlatform::Options{true});
  Exchange slow = Answer(201);
  slow.delaySeconds = 3;
  platform.Script("POST", "/authentication", {slow});
  struct Case {
    std::string root;
    std::string failure;  // its beginning
  } cases[] = {
      {untrusted.Root(), "发送登录请求失败: SSL certificate problem"},
      {platform.Root(), "发送登录请求失败: Operation timed out"},
  };
  for (const Case& k : cases) {
    ClientSettings o;
    o.baseURL = k.root;
    o.caFile = TestPlatform::CaFile();
    o.timeoutMs = 300;
    Status s = NewTavrinClient("u", "p", o, &fakeEnv, &text)->Login();
    ASSERT_FALSE(s.ok()) << k.root;
    EXPECT_EQ(s.failure().rfind(k.failure, 0), 0u) << s.failure();
  }
  EXPECT_EQ(out.str(), "") << "no status line";
  EXPECT_EQ(proxy.Connects().size(), 2u);
}

// An interrupt while a submission's answer is on its way: the answer is
// awaited, an accepted submission's progress address is told before the
// run ends, and a refusal stands; a 429 made nothing, so the interrupt
// stops the next attempt.
TEST_F(ClientTest, InterruptNeverCutsASentSubmission) {
  struct Case {
    Exchange answer;
    std::string failure;
    std::vector<std::string> told;
  } cases[] = {
      {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}}), kInterruptedText,
       {platform.Root() + "/progress/1"}},
      {Answer(400, R"({"detail":"T"})"), "模拟请求失败: map[detail:T]", {}},
      {Answer(429, "{}", {{"Retry-After", "1"}}), kInterruptedText, {}},
  };
  platform.Script("POST", "/authentication", {Answer(201)});
  platform.OnRequest([&](const RecordedRequest& r) {
    if (r.target == "/simulations") fakeEnv.SetInterrupt(SIGINT);
  });
  ClientSettings o;
  o.baseURL = platform.Root();
  o.caFile = TestPlatform::CaFile();
  auto c = NewTavrinClient("u", "p", o, env, &text);
  ASSERT_TRUE(c->Login().ok());
  for (Case& k : cases) {
    // The answer comes well after the interrupt.
    k.answer.delaySeconds = 0.05;
    platform.Script("POST", "/simulations", {k.answer});
    platform.ClearRecords();
    fakeEnv.SetInterrupt(0);
    std::vector<std::string> told;
    int attempts = 0;
    RunContext run;
    run.observer.locationKnown = [&](const std::string& l) { told.push_back(l); };
    run.gate.attemptAnswered = [&] { ++attempts; };
    run.gate.retryWhenBusy = true;
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr, run);
    EXPECT_EQ(r.ok() ? "" : r.failure(), k.failure) << k.answer.status;
    EXPECT_EQ(told, k.told);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(Targets(), (std::vector<std::string>{"POST /simulations"})) << k.answer.status;
  }
  platform.OnRequest(nullptr);
}

// --retries: failed requests sent again after a back-off on the Env's clock
// (the jitter fixed at none, so the waits are 1, 2, 4 ... seconds).
class RetryTest : public ClientTest {
 protected:
  ClientSettings Retrying(int retries, const std::string& root) {
    ClientSettings o;
    o.baseURL = root;
    o.caFile = TestPlatform::CaFile();
    o.timeoutMs = 5000;
    o.retries = retries;
    o.jitter = [] { return 0.5; };
    return o;
  }
  std::unique_ptr<TavrinClient> LoggedIn(int retries) {
    platform.Script("POST", "/authentication", {Answer(201)});
    auto c = NewTavrinClient("u", "p", Retrying(retries, platform.Root()), env, &text);
    EXPECT_TRUE(c->Login().ok());
    platform.ClearRecords();
    out.str("");
    return c;
  }
  void ScriptSubmission() {
    platform.Script("POST", "/simulations",
                    {Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})});
  }
  size_t Count(const std::string& target) const {
    size_t n = 0;
    for (const std::string& t : Targets()) n += t == target;
    return n;
  }
};

// Gateway failures of the progress and the figures requests are sent again;
// a progress answer with a Retry-After stays a wait, not a retry.
TEST_F(RetryTest, GatewayFailuresOfPollsAndFigures) {
  for (int status : {500, 502, 503, 504}) {
    auto c = LoggedIn(2);
    ScriptSubmission();
    platform.Script("GET", "/progress/1",
                    {Wait("0.5"), Answer(status, "<html>gateway</html>"), Wait("0"),
                     Answer(status, "{}"), Answer(200, R"({"alpha":"A1"})")});
    platform.Script("GET", "/alphas/A1", {Answer(status), Answer(200, R"({"returns":{"sharpe":2}})")});
    size_t sleeps = fakeEnv.Sleeps().size();
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    ASSERT_TRUE(r.ok()) << r.failure();
    EXPECT_EQ(r.value().State, "success");
    EXPECT_EQ(r.value().AlphaID, "A1");
    ASSERT_TRUE(r.value().Metrics);
    EXPECT_EQ(r.value().Metrics->SharpeRatio, 2);
    const std::string why = " (原因: 状态码 " + std::to_string(status) + ")\n";
    EXPECT_EQ(out.str(), "模拟提交状态: 201\n进度URL: " + platform.Root() +
                             "/progress/1\n"
                             "等待 0.50 秒...\n"
                             "重试 1/2: 1.00 秒后重新发送轮询请求" + why +
                             "等待 0.00 秒...\n"
                             // an answer in between starts the count afresh
                             "重试 1/2: 1.00 秒后重新发送轮询请求" + why +
                             "生成的Alpha ID: A1\n"
                             "重试 1/2: 1.00 秒后重新发送指标请求" + why);
    std::vector<double> got = fakeEnv.Sleeps();
    EXPECT_EQ(std::vector<double>(got.begin() + sleeps, got.end()),
              (std::vector<double>{0.5, 1, 1, 1})) << status;
    EXPECT_EQ(Count("GET /progress/1"), 5u);
    EXPECT_EQ(Count("GET /alphas/A1"), 2u);
  }
}

// When the retries run out the request fails as without them; without
// --retries nothing is sent again.
TEST_F(RetryTest, RetriesRunOut) {
  for (int retries : {0, 3}) {
    auto c = LoggedIn(retries);
    ScriptSubmission();
    platform.Script("GET", "/progress/1", {Answer(503, R"({"detail":"down"})")});
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    ASSERT_TRUE(r.ok()) << r.failure();
    EXPECT_EQ(r.value().Message, "轮询超时或状态异常");
    EXPECT_EQ(Count("GET /progress/1"), static_cast<size_t>(retries + 1));
    std::string lines = out.str();
    EXPECT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1), "当前状态: map[detail:down]\n");
    EXPECT_EQ(lines.find("重试 4/"), std::string::npos);
    EXPECT_EQ(lines.find("重试 ") != std::string::npos, retries > 0) << lines;
  }
}

// A submission answered 503 or 429 was not taken: it is sent again (with
// the answer's Retry-After when longer than the back-off). Each attempt
// goes through the gate; the submission is settled once.
TEST_F(RetryTest, RefusedSubmissionsAreSentAgain) {
  struct Case {
    std::vector<Exchange> answers;
    std::string lines;
    std::vector<double> sleeps;
  } cases[] = {
      {{Answer(503, "{}"), Answer(429, "{}", {{"Retry-After", "5"}}),
        Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})},
       "重试 1/3: 1.00 秒后重新发送模拟请求 (原因: 状态码 503)\n"
       "重试 2/3: 5.00 秒后重新发送模拟请求 (原因: 状态码 429)\n"
       "模拟提交状态: 201\n",
       {1, 5}},
      // Once out of retries, the refusal as always.
      {{Answer(503, "{}")},
       "重试 1/3: 1.00 秒后重新发送模拟请求 (原因: 状态码 503)\n"
       "重试 2/3: 2.00 秒后重新发送模拟请求 (原因: 状态码 503)\n"
       "重试 3/3: 4.00 秒后重新发送模拟请求 (原因: 状态码 503)\n"
       "模拟提交状态: 503\n",
       {1, 2, 4}},
      // Other refusals stand.
      {{Answer(400, R"({"detail":"T"})")}, "模拟提交状态: 400\n", {}},
      {{Answer(500, "{}")}, "模拟提交状态: 500\n", {}},
  };
  for (const Case& k : cases) {
    auto c = LoggedIn(3);
    platform.Script("POST", "/simulations", k.answers);
    platform.Script("GET", "/progress/1", {Answer(200, R"({"status":"DONE"})")});
    size_t sleeps = fakeEnv.Sleeps().size();
    int connects = 0, sends = 0, answered = 0, settled = 0;
    RunContext run;
    run.gate.mayConnect = [&] { return ++connects, true; };
    run.gate.maySend = [&] { return ++sends, true; };
    run.gate.attemptAnswered = [&] { ++answered; };
    run.gate.settled = [&] { ++settled; };
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr, run);
    std::string lines = out.str();
    EXPECT_EQ(lines.substr(0, k.lines.size()), k.lines);
    std::vector<double> got = fakeEnv.Sleeps();
    EXPECT_EQ(std::vector<double>(got.begin() + sleeps, got.end()), k.sleeps) << k.lines;
    size_t attempts = k.sleeps.size() + 1;
    EXPECT_EQ(Count("POST /simulations"), attempts);
    EXPECT_EQ(connects, static_cast<int>(attempts));
    EXPECT_EQ(sends, static_cast<int>(attempts));
    EXPECT_EQ(answered, static_cast<int>(attempts));
    EXPECT_EQ(settled, 1);
    if (k.answers.back().status == 201) {
      EXPECT_TRUE(r.ok()) << r.failure();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().rfind("模拟请求失败: map[", 0), 0u) << r.failure();
    }
  }
}

// The 429s a parallel batch waits on are no retries, and they do not start
// the count afresh: a submission has --retries in all.
TEST_F(RetryTest, BusyWaitsNeitherCountNorRestartTheRetries) {
  auto c = LoggedIn(2);
  platform.Script("POST", "/simulations",
                  {Answer(503, "{}"), Answer(429, "{}", {{"Retry-After", "3"}}), Answer(503, "{}")});
  size_t sleeps = fakeEnv.Sleeps().size();
  RunContext run;
  run.gate.retryWhenBusy = true;
  run.gate.othersInFlight = [] { return true; };
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr, run);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Is(Code::kRefused)) << r.failure();
  EXPECT_EQ(Count("POST /simulations"), 4u);
  std::vector<double> got = fakeEnv.Sleeps();
  EXPECT_EQ(std::vector<double>(got.begin() + sleeps, got.end()), (std::vector<double>{1, 3, 2}));
  EXPECT_NE(out.str().find("重试 2/2: 2.00 秒后重新发送模拟请求 (原因: 状态码 503)\n模拟提交状态: 503\n"),
            std::string::npos)
      << out.str();
}

// A submission whose connection closes once it was sent may have been
// taken: it is never sent again, whatever the retries.
TEST_F(RetryTest, SubmissionSentWithoutAnAnswerIsNotSentAgain) {
  SilentAfterSubmission raw;
  auto c = NewTavrinClient("u", "p", Retrying(5, raw.Root()), env, &text);
  ASSERT_TRUE(c->Login().ok());
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().rfind("发送模拟请求失败: ", 0), 0u) << r.failure();
  EXPECT_EQ(out.str().find("重试"), std::string::npos) << out.str();
  EXPECT_TRUE(fakeEnv.Sleeps().empty());
  EXPECT_EQ(raw.Submissions(), 1);
}

// A submission that found no platform to connect to sent nothing: it goes
// again, and fails as always when the retries run out.
TEST_F(RetryTest, SubmissionThatNeverConnectedIsSentAgain) {
  auto gone = std::make_unique<TestPlatform>();
  gone->Script("POST", "/authentication", {Answer(201)});
  auto login = NewTavrinClient("u", "p", Retrying(2, gone->Root()), env, &text);
  ASSERT_TRUE(login->Login().ok());
  // Logged in, without the login's kept connection.
  std::unique_ptr<TavrinClient> c = login->Twin();
  login.reset();
  gone.reset();  // its port is closed now
  out.str("");
  Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().rfind("发送模拟请求失败: Failed to connect", 0), 0u) << r.failure();
  EXPECT_EQ(out.str().rfind("重试 1/2: 1.00 秒后重新发送模拟请求 (原因: Failed to connect", 0), 0u)
      << out.str();
  EXPECT_NE(out.str().find("重试 2/2: 2.00 秒后"), std::string::npos) << out.str();
  EXPECT_EQ(fakeEnv.Sleeps(), (std::vector<double>{1, 2}));
}

// A connection dropped in the middle of a progress wait: the poll is sent
// again on a new connection, the run goes on, and the alpha is kept. (The
// transport itself sends a request once more on a fresh connection when a
// kept one dies: the platform drops every poll until the retry's wait.)
TEST_F(RetryTest, ConnectionDroppedDuringTheProgressWait) {
  for (int retries : {0, 1}) {
    std::mutex mu;
    int polls = 0;
    bool retryWaited = false;
    fakeEnv.onSleep = [&](double seconds) {
      std::lock_guard<std::mutex> lock(mu);
      if (seconds == 1) retryWaited = true;
    };
    RawPlatform raw([&](RawConnection& conn) {
      std::string head, body;
      while (conn.ReadRequest(&head, &body)) {
        if (head.rfind("POST /authentication ", 0) == 0) {
          conn.Write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        } else if (head.rfind("POST /simulations ", 0) == 0) {
          conn.Write("HTTP/1.1 201 Created\r\nLocation: " + raw.Root() +
                     "/progress/1\r\nContent-Length: 0\r\n\r\n");
        } else if (head.rfind("GET /progress/1 ", 0) == 0) {
          int n;
          bool dropped;
          {
            std::lock_guard<std::mutex> lock(mu);
            n = ++polls;
            dropped = n > 1 && !retryWaited;
          }
          if (dropped) return;  // closed without an answer
          conn.Write(n == 1 ? "HTTP/1.1 200 OK\r\nRetry-After: 0.5\r\nContent-Length: 0\r\n\r\n"
                            : "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"alpha\":\"A7\"}");
        } else if (head.rfind("GET /alphas/A7 ", 0) == 0) {
          conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        } else {
          return;
        }
      }
    });
    out.str("");
    auto c = NewTavrinClient("u", "p", Retrying(retries, raw.Root()), env, &text);
    ASSERT_TRUE(c->Login().ok());
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    fakeEnv.onSleep = nullptr;
    ASSERT_TRUE(r.ok() || retries == 0) << r.failure();
    if (retries == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().rfind("轮询请求失败: ", 0), 0u) << r.failure();
      continue;
    }
    EXPECT_EQ(r.value().State, "success");
    EXPECT_EQ(r.value().AlphaID, "A7");
    EXPECT_NE(out.str().find("等待 0.50 秒...\n重试 1/1: 1.00 秒后重新发送轮询请求 (原因: "),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("生成的Alpha ID: A7\n"), std::string::npos) << out.str();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_GE(polls, 3);
  }
}

// The login goes again when the platform cannot be reached or answers 5xx;
// the waits double on the Env's clock, and the jitter moves them.
TEST_F(RetryTest, Login) {
  ClientSettings refused = Retrying(3, "https://127.0.0.1:1");
  refused.jitter = [] { return 0.0; };  // the shortest waits: 80%
  Status s = NewTavrinClient("u", "p", refused, env, &text)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure().rfind("发送登录请求失败: Failed to connect to 127.0.0.1 port 1", 0), 0u)
      << s.failure();
  EXPECT_EQ(fakeEnv.Sleeps(), (std::vector<double>{0.8, 1.6, 3.2}));
  EXPECT_EQ(out.str().rfind("重试 1/3: 0.80 秒后重新发送登录请求 (原因: Failed to connect", 0), 0u)
      << out.str();
  EXPECT_NE(out.str().find("重试 3/3: 3.20 秒后"), std::string::npos) << out.str();

  out.str("");
  platform.Script("POST", "/authentication", {Answer(500, "oops"), Answer(401, "{}"), Answer(201)});
  s = NewTavrinClient("u", "p", Retrying(3, platform.Root()), env, &text)->Login();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure(), "登录失败: map[]");  // a 401 is not sent again
  EXPECT_EQ(out.str(), "重试 1/3: 1.00 秒后重新发送登录请求 (原因: 状态码 500)\n登录状态: 401\n");
}

// An interrupt during a retry's wait ends it at once, and nothing more is
// sent: the run is cut short (a resumed batch polls its address again), or
// the figures are missing.
TEST_F(RetryTest, InterruptDuringTheRetryWait) {
  fakeEnv.onSleep = [&](double) { fakeEnv.SetInterrupt(SIGINT); };
  struct Case {
    std::vector<Exchange> submission, progress, figures;
    std::string result;  // the failure, or the warning line's text
    std::vector<std::string> targets;
  } cases[] = {
      {{Answer(503, "{}")}, {}, {}, kInterruptedText, {"POST /simulations"}},
      {{Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})},
       {Answer(502, "")}, {}, kInterruptedText, {"POST /simulations", "GET /progress/1"}},
      {{Answer(201, "", {{"Location", platform.Root() + "/progress/1"}})},
       {Answer(200, R"({"alpha":"A1"})")}, {Answer(504)}, "警告: 获取Alpha指标失败: 请求失败: 请求已中断",
       {"POST /simulations", "GET /progress/1", "GET /alphas/A1"}},
  };
  for (const Case& k : cases) {
    fakeEnv.SetInterrupt(0);
    auto c = LoggedIn(5);
    platform.Script("POST", "/simulations", k.submission);
    platform.Script("GET", "/progress/1", k.progress);
    platform.Script("GET", "/alphas/A1", k.figures);
    size_t sleeps = fakeEnv.Sleeps().size();
    Result<SimulationResult> r = c->SimulateAlpha("X", nullptr);
    if (k.figures.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure(), k.result);
      EXPECT_TRUE(r.Is(Code::kInterrupted));
    } else {
      ASSERT_TRUE(r.ok()) << r.failure();
      EXPECT_EQ(r.value().AlphaID, "A1");
      EXPECT_FALSE(r.value().Metrics);
      EXPECT_NE(out.str().find(k.result + "\n"), std::string::npos) << out.str();
    }
    EXPECT_EQ(fakeEnv.Sleeps().size(), sleeps + 1);
    EXPECT_EQ(Targets(), k.targets);
  }
  fakeEnv.onSleep = nullptr;
  fakeEnv.SetInterrupt(0);
}

}  // namespace
