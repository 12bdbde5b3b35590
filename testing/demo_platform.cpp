// A test platform with a plausible answer set, for the demo: three
// expressions, the first and the third producing alphas with figures after
// a few waits, the second failing on the platform. Prints
//   root=<https address>
//   ca=<PEM file to trust>
// and serves until SIGINT or SIGTERM, or for ten minutes at most.
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "test_platform.h"

namespace {

std::string Figures(double sharpe, double annualReturn, double fitness) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                R"({"id":"x","returns":{"sharpe":%g,"annualReturn":%g,"annualVolatility":0.12,)"
                R"("maxDrawdown":0.08,"informationRatio":0.9,"tailRatio":1.05,"commonRatio":0.3},)"
                R"("riskAdjustment":{"score":72,"turnover":0.41,"specificReturn":0.05,)"
                R"("specificRisk":0.09},"quantiles":{"topMinusBottom":0.14,"topDecileReturn":0.11,)"
                R"("bottomDecileReturn":-0.03,"ic":0.031,"icDecay":0.6},"totalReturn":0.95,)"
                R"("capacity":25000000,"fitness":%g,"instrumentCount":2987,)"
                R"("startDate":"2019-01-02","endDate":"2024-12-31"})",
                sharpe, annualReturn, fitness);
  return buf;
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  TestPlatform p;
  const std::string root = p.Root();
  p.Script("POST", "/authentication", {Answer(201, R"({"user":{"id":"demo"}})")});
  p.Script("POST", "/simulations",
           {Answer(201, "", {{"Location", root + "/simulations/progress/1"}}),
            Answer(201, "", {{"Location", root + "/simulations/progress/2"}}),
            Answer(201, "", {{"Location", root + "/simulations/progress/3"}}),
            Answer(429, R"({"detail":"演示平台只接受三个表达式"})")});
  p.Script("GET", "/simulations/progress/1",
           {Wait("1.5"), Wait("1"), Answer(200, R"({"status":"COMPLETE","alpha":"DemoA1"})")});
  p.Script("GET", "/simulations/progress/2",
           {Wait("1"), Answer(200, R"({"status":"ERROR","message":"未知函数: ts_foo"})")});
  p.Script("GET", "/simulations/progress/3",
           {Wait("0.5"), Answer(200, R"({"status":"COMPLETE","alpha":"DemoA3"})")});
  p.Script("GET", "/alphas/DemoA1", {Answer(200, Figures(1.8734, 0.1526, 1.21))});
  p.Script("GET", "/alphas/DemoA3", {Answer(200, Figures(-0.4211, -0.0387, 0.12))});

  std::printf("root=%s\nca=%s\n", root.c_str(), TestPlatform::CaFile().c_str());
  std::fflush(stdout);

  timespec limit = {600, 0};
  sigtimedwait(&set, nullptr, &limit);
  return 0;
}
