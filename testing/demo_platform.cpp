// A test platform with a plausible answer set, for the demo: three
// expressions, the first and the third producing alphas with figures after
// a few waits, the second failing on the platform.
//
//   tavrin-demo-platform INFO_FILE
//
// Once it serves, it writes
//   root=<https address>
//   ca=<PEM file to trust>
// to INFO_FILE.tmp and renames that to INFO_FILE, so that INFO_FILE, once
// it exists, is whole. It serves until SIGINT or SIGTERM, until the process
// that started it ends, or for ten minutes at most; then it stops and
// removes its PEM file. Exit status 1 when the info cannot be written.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Writes the info to path.tmp and renames it to path.
bool WriteInfo(const std::string& path, const std::string& info) {
  const std::string part = path + ".tmp";
  std::FILE* f = std::fopen(part.c_str(), "w");
  bool ok = f != nullptr && std::fputs(info.c_str(), f) >= 0;
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(part.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "tavrin-demo-platform: cannot write %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::remove(part.c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-demo-platform INFO_FILE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  // A starter killed outright must not leave the platform behind.
  const pid_t starter = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != starter) return 0;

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

  if (!WriteInfo(argv[1], "root=" + root + "\nca=" + TestPlatform::CaFile() + "\n")) return 1;

  timespec limit = {600, 0};
  sigtimedwait(&set, nullptr, &limit);
  return 0;
}
