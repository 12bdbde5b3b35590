// The program's run: start-up, login, the batch loop, the summary and the
// results file.
#ifndef TAVRIN_DRIVER_H_
#define TAVRIN_DRIVER_H_

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "console.h"
#include "json_value.h"
#include "results_file.h"

struct DriverOptions {
  std::ostream* out = nullptr;  // nullptr: standard output
  // Whether `out` is a terminal: then a live status line is kept at the
  // bottom and control characters are shown escaped.
  Console::Terminal terminal;
  ClientOptions client;         // the platform client's settings
  // The pause between entries; returns false when cut short.
  std::function<bool(double)> pause;
  // Monotonic seconds.
  std::function<double()> now;
  // Called once when the batch loop begins (signals are caught from then).
  std::function<void()> armInterrupts;
  // The signal that interrupted the run, or 0.
  std::function<int()> interruptSignal;
  // Finish the unfinished batch of this alpha list (--resume).
  bool resume = false;
  // Simulations in flight at once (--parallel).
  int parallel = 1;
  // Starts one of parallel mode's worker threads; may throw as std::thread's
  // constructor does (tests make it fail). Empty: std::thread.
  std::function<std::thread(std::function<void()>)> startThread;
  // How the results file is saved (tests replace the clock and the calls).
  SaveOptions save;
  std::string accountFile = "account.json";
  std::string alphaFile = "alphas.json";
  std::string resultDir = "result";
};

// The pause between entries, in seconds.
constexpr double kPauseSeconds = 3;

// The entries of `expressions`: for each alpha entry an object with exactly
// "expression", "settings" and "type" (its "regular", "settings" and "type"
// values, null where missing). Consumes the list.
std::vector<json::Value> BuildExpressions(std::vector<json::Value> alphaList);

// Runs the whole program and returns the exit status: 1 after a start-up
// failure, 0 after a batch, 128 + the signal after an interrupted batch.
int RunProgram(DriverOptions options);

#endif  // TAVRIN_DRIVER_H_
