// The program's run, in its phases: load the inputs (the account, the
// alpha list), find the batch (the history's search: --resume, or the
// hint), look up what is done (--skip-done), log in, open the batch (in
// the history, history.h), run it (batch.h), publish (the results file,
// the batch marked finished). What happens is told to a RunReporter; the
// driver prints nothing.
#ifndef TAVRIN_DRIVER_H_
#define TAVRIN_DRIVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "config.h"
#include "env.h"
#include "json_value.h"
#include "messages.h"
#include "run_reporter.h"
#include "sweep.h"

// What the user and the build chose for a run.
struct RunSettings {
  // The platform's address, trusted roots, time limit, --retries and
  // --max-wait-full; its language is `language`'s, whatever it holds.
  ClientSettings client;
  // Finish the unfinished batch of this alpha list (--resume).
  bool resume = false;
  // Entries whose expression and settings already succeeded in the history
  // are not run: their earlier record stands for them (--skip-done).
  bool skipDone = false;
  // Simulations in flight at once (--parallel).
  int parallel = 1;
  // --set and --sweep: the batch's entries are the list's, expanded
  // (sweep.h). A resumed batch keeps the plan it began with (kept in the
  // history's options); one given now that differs is warned about and
  // ignored.
  SettingsPlan plan;
  // A sweep of more than kMostUnconfirmedSubmissions submissions is begun
  // only when `yes` (--yes) or `confirm` (nullptr: no one to ask) is asked
  // the question and answers true; otherwise the run ends with status 1
  // before logging in, as it does for more than kMostSubmissions. A resumed
  // batch is not asked about again.
  bool yes = false;
  std::function<bool(const std::string& question)> confirm;
  // The environment, for the credentials (TAVRIN_USERNAME and
  // TAVRIN_PASSWORD, the config home's account.json); empty: no variable
  // is set.
  GetEnv getenv;
  std::string accountFile = "account.json";
  std::string alphaFile = "alphas.json";
  std::string resultDir = "result";
  // How long a history step waits for another process's write before it
  // fails (HistorySettings::busyTimeoutMs).
  int historyBusyTimeoutMs = 10000;
  // --fail-on-error: kEntryFailedStatus when a record of a batch run to
  // its end failed.
  bool failOnError = false;
  // The language asked for (--lang, TAVRIN_LANG): of the failures and
  // warnings the run makes (the records' messages included; the client's
  // is this one). The view given to RunProgram speaks its own.
  Language language = Language::kZh;
};

// The entries of `alphaList`: for each alpha entry an object with exactly
// "expression", "settings" and "type" (its "regular", "settings" and "type"
// values, null where missing). Consumes the list.
std::vector<json::Value> BuildExpressions(std::vector<json::Value> alphaList);

// The exit status of a run that ended with `runStatus`: kEntryFailedStatus
// when `failOnError` is set, the batch ran to its end (runStatus 0) and
// `failed` records failed; otherwise runStatus. Pure.
int FinalExitStatus(int runStatus, bool failOnError, size_t failed);

// Runs the whole program with `env` (clocks, sleeps, the interrupt, the
// system calls of durable files, threads), telling `reporter` (nullptr:
// nobody) what happens, on this thread and on the batch's workers
// (run_reporter.h); returns the exit status: 1 after a start-up failure
// (told as StartFailed) or a batch stopped because the history could not
// mark a submission, 0 after a batch (kEntryFailedStatus under
// failOnError), 128 + the signal after an interrupted batch. The
// interrupts are armed (Env::ArmInterrupts) when the batch loop begins.
int RunProgram(const RunSettings& settings, Env* env, RunReporter* reporter);

// How the console names a batch of the history: "<history> 批次 <id>"
// ("<history> batch <id>").
std::string HistoryBatchName(const std::string& historyPath, int64_t id,
                             Language lang = Language::kZh);

#endif  // TAVRIN_DRIVER_H_
