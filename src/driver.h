// The program's run, in sequence: start-up (the account, the alpha list),
// the history's search (--resume, or the hint), login, the batch (batch.h)
// recorded in the history (history.h), the summary, the results file and
// the batch marked finished.
#ifndef TAVRIN_DRIVER_H_
#define TAVRIN_DRIVER_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "client.h"
#include "console.h"
#include "env.h"
#include "config.h"
#include "json_value.h"
#include "messages.h"
#include "run_events.h"

// What the user and the build chose for a run.
struct RunSettings {
  ClientSettings client;  // the platform's address, trusted roots, time limit
  // Finish the unfinished batch of this alpha list (--resume).
  bool resume = false;
  // Entries whose expression and settings already succeeded in the history
  // are not run: their earlier record stands for them (--skip-done).
  bool skipDone = false;
  // Simulations in flight at once (--parallel).
  int parallel = 1;
  // The environment, for the credentials (TAVRIN_USERNAME and
  // TAVRIN_PASSWORD, the config home's account.json); empty: no variable
  // is set.
  GetEnv getenv;
  std::string accountFile = "account.json";
  std::string alphaFile = "alphas.json";
  std::string resultDir = "result";
  // How long a history step waits for another process's write before it
  // fails (HistoryOptions::busyTimeoutMs).
  int historyBusyTimeoutMs = 10000;
  // The language asked for (--lang, TAVRIN_LANG). The run's own lines are
  // Chinese in both for now.
  Language language = Language::kZh;
  // Told the batch's events (--quiet, --json, --fail-on-error); nullptr:
  // nobody. Must outlive the run.
  RunEvents* events = nullptr;
};

// The entries of `expressions`: for each alpha entry an object with exactly
// "expression", "settings" and "type" (its "regular", "settings" and "type"
// values, null where missing). Consumes the list.
std::vector<json::Value> BuildExpressions(std::vector<json::Value> alphaList);

// Runs the whole program with `env` (clocks, sleeps, the interrupt, the
// system calls of durable files, threads) and writes to `console`; returns
// the exit status: 1 after a start-up failure or a batch stopped because
// the history could not mark a submission, 0 after a batch, 128 + the
// signal after an interrupted batch. The interrupts are armed
// (Env::ArmInterrupts) when the batch loop begins. Warnings about the
// history go to `errors` (nullptr: standard error).
int RunProgram(const RunSettings& settings, Env* env, Console* console,
               std::ostream* errors = nullptr);

// How the console names a batch of the history: "<history> 批次 <id>".
std::string HistoryBatchName(const std::string& historyPath, int64_t id);

#endif  // TAVRIN_DRIVER_H_
