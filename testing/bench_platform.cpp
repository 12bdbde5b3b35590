// The test platform driven over standard input, for the benchmark. Prints
//   root=<https address>
//   ca=<PEM file to trust>
// then answers one line per command:
//   script N   one expression answered by N waits (Retry-After: 0), then an
//              alpha with figures; records cleared          -> "ok"
//   simulate K S  the platform runs the simulations itself: K at once (429
//              beyond), each S seconds; records cleared     -> "ok"
//   bigfigures M  one expression whose figures answer carries M MiB of a
//              member nothing reads; records cleared         -> "ok"
//   stats      -> "connections=C requests=R maxactive=M refused=F"
// and ends at the end of its input (or after an hour).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "test_platform.h"

int main() {
  ::alarm(3600);
  TestPlatform p;
  std::cout << "root=" << p.Root() << "\nca=" << TestPlatform::CaFile() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "script") {
      int polls = 0;
      in >> polls;
      p.Simulate(0, 0);
      std::vector<Exchange> progress(static_cast<size_t>(polls), Wait("0"));
      progress.push_back(Answer(200, R"({"status":"COMPLETE","alpha":"B1"})"));
      p.Script("POST", "/authentication", {Answer(201)});
      p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
      p.Script("GET", "/progress/1", progress);
      p.Script("GET", "/alphas/B1",
               {Answer(200, R"({"returns":{"sharpe":1.5,"annualReturn":0.12},"fitness":1.1,)"
                            R"("startDate":"2019-01-02","endDate":"2024-12-31"})")});
      p.ClearRecords();
      std::cout << "ok" << std::endl;
    } else if (command == "bigfigures") {
      size_t mib = 1;
      in >> mib;
      p.Simulate(0, 0);
      p.Script("POST", "/authentication", {Answer(201)});
      p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
      p.Script("GET", "/progress/1", {Answer(200, R"({"alpha":"B1"})")});
      p.Script("GET", "/alphas/B1",
               {Answer(200, R"({"history":")" + std::string(mib << 20, 'h') +
                                R"(","returns":{"sharpe":1.5},"fitness":1.1})")});
      p.ClearRecords();
      std::cout << "ok" << std::endl;
    } else if (command == "simulate") {
      int capacity = 1;
      double seconds = 1;
      in >> capacity >> seconds;
      p.Script("POST", "/authentication", {Answer(201)});
      p.Simulate(capacity, seconds);
      p.ClearRecords();
      std::cout << "ok" << std::endl;
    } else if (command == "stats") {
      std::cout << "connections=" << p.Connections() << " requests=" << p.Requests().size()
                << " maxactive=" << p.MaxActive() << " refused=" << p.Refused() << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
