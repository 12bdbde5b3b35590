// What a run tells as it goes: one typed event per thing that happened,
// told to a RunReporter. The client, the batch, the results file and the
// driver return values and tell the reporter; none of them prints. The
// views are reporters: the regular text (text_view.h), --quiet's lines
// and --json's objects (run_events.h), each in the language it was made
// with.
//
// Threads. The driver's calls come from the thread that runs RunProgram.
// The calls about an entry that runs (EntryBegun to EntryFinished, and the
// client's calls with that entry's position) come from the thread that
// runs it: in parallel mode several workers at once. Warning and Warned
// may come from any of them. No lock of the batch or of the client is held during any
// call, so an implementation may take its own lock (a leaf: taken with
// nothing else held, calling only the console) and must be thread-safe.
//
// Positions `i` count from 0; `n` is the number of entries of the list;
// `entry` is kNoEntry for what belongs to no entry (the login).
#ifndef TAVRIN_RUN_REPORTER_H_
#define TAVRIN_RUN_REPORTER_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json_value.h"
#include "messages.h"
#include "models.h"
#include "result.h"
#include "retry_policy.h"
#include "status_line.h"

constexpr size_t kNoEntry = static_cast<size_t>(-1);

// The machine-readable name of a failure's code: "interrupted", "busy",
// "transport" (kConnectFailed and kTransport), "refused", "platform",
// "parse", "io", "failed". Pure.
const char* CodeName(Code code);

// Names of the failures that have no Code of a lower unit.
extern const char kInputCode[];    // "input": the account or the alpha list
extern const char kHistoryCode[];  // "history": the history cannot be used
extern const char kResumeCode[];   // "resume": no batch to take up
extern const char kSaveCode[];     // "save": the results file not saved

// What the driver does before the batch.
enum class Stage {
  kLoadingAccount,  // the account is read
  kLoadingAlphas,   // the alpha list is read
  kLoggingIn,       // the login is sent
};

struct BatchBegin {
  size_t entries = 0;
  std::string list, listSha256;  // the alpha list's path and SHA-256 (hex)
  bool resume = false;
  int parallel = 1;
  bool failOnError = false;
  // Whether anything is simulated (a resumed batch with every entry done
  // only saves its file).
  bool simulating = true;
};

struct BatchEnd {
  // Every record, those of an earlier run that --resume took up included.
  const std::vector<SimulationResult>* results = nullptr;
  double totalSeconds = 0;
  // The results file's name once saved; otherwise why not (`saveFailure`)
  // and, when the history holds the records, the batch that does.
  std::optional<std::string> resultsFile;
  std::string saveFailure;
  std::string recordsKeptAt;
  // The signal that cut the batch short (0: none), or why it stopped
  // submitting when a submitting mark could not be written ("": it did
  // not).
  int signal = 0;
  std::string haltedBy;
};

// How an entry that ran ended.
struct EntryEnd {
  const SimulationResult* record = nullptr;  // the one the results file gets
  // The failure's code for a failed record (CodeName, kHistoryCode), ""
  // for a success.
  std::string code;
  // The later entries that repeat this one and take its record (--skip-done).
  std::vector<size_t> repeats;
};

// A 429 waited on before the submission is sent again.
struct BusyWait {
  double seconds = 0;
  // The first such wait while the batch has none of its own in flight: the
  // platform's message and the most that is waited.
  bool first = false;
  std::string platformMessage;
  double limit = 0;
};

// A failed request sent again (--retries).
struct RetryNote {
  RequestKind request = RequestKind::kLogin;
  int retry = 0, retries = 0;  // this retry of how many
  double seconds = 0;          // its wait
  std::string reason;
};

// A warning as a message of the table (messages.h) and its parameters:
// each view says it in its own language.
struct Notice {
  Msg id;
  std::vector<std::string> args;
};

// The status line's fields, asked of the batch while it runs: from any
// thread (a view's redraw thread too), with no lock held; thread-safe.
using ProgressSource = std::function<StatusFields()>;

class RunReporter {
 public:
  virtual ~RunReporter();

  // The driver, before the batch.
  virtual void StageBegun(Stage stage);
  // The run ends before its batch with `message` (one line); `code` as
  // CodeName or the k*Code names above.
  virtual void StartFailed(const std::string& message, const std::string& code);
  // --resume took up `batch` (its name as HistoryBatchName gives it) with
  // `done` of `n` entries done.
  virtual void Resuming(const std::string& batch, size_t done, size_t n);
  // Entries (from 1) whose submission was under way when the last run
  // ended: the platform may have them, and they are sent again.
  virtual void MaybeSubmittedTwice(const std::vector<size_t>& positions);
  // Without --resume: `batch` is an unfinished one of this list.
  virtual void UnfinishedHint(const std::string& batch);
  // --set, --sweep: the list runs under `combinations` combinations of
  // settings (`options`, as given), `submissions` in all.
  virtual void PlanTold(size_t combinations, const std::string& options, size_t submissions);
  // The login's answer (not told for an attempt that is retried).
  virtual void LoginAnswered(long status);
  virtual void BatchStarted(const BatchBegin& start);
  // --skip-done: entry i is not run; `earlier` (a success) stands for it.
  virtual void EntrySkipped(size_t i, size_t n, const SimulationResult& earlier);
  // --skip-done: entry i succeeded before without figures: only they are
  // fetched.
  virtual void EntryRefetching(size_t i, size_t n, const SimulationResult& earlier);
  // The batch runs: `progress` gives the status line's fields until it is
  // told again with an empty source.
  virtual void ShowProgress(ProgressSource progress);
  // The pause before the next entry (one at a time).
  virtual void Pausing(double seconds);
  // Parallel mode: only `running` workers could be started.
  virtual void FewerWorkers(size_t running);
  // The batch stops before its end (`haltedBy` empty: an interrupt).
  virtual void BatchStopping(const std::string& haltedBy);
  // The batch is over, its file saved or not.
  virtual void BatchEnded(const BatchEnd& end);
  // Saved, and the batch unfinished in the history as `batch` (cut short).
  virtual void UnfinishedKept(const std::string& batch);
  // A warning line for standard error (the history cannot be used or
  // written, a credentials file's mode, ...). Any thread.
  virtual void Warning(const std::string& line);
  // A warning of the table; by default Warning of its Chinese form. Any
  // thread.
  virtual void Warned(const Notice& notice);

  // An entry that runs, on its thread.
  virtual void EntryBegun(size_t i, size_t n, const json::Value& entry);
  // The platform accepted entry i's submission and its progress address is
  // recorded. Not told for an entry that a resumed batch only follows.
  virtual void EntrySubmitted(size_t i, size_t n, const std::string& expression,
                              const std::string& location);
  virtual void EntryFinished(size_t i, size_t n, const EntryEnd& end);

  // The client, on the thread of the run, for `entry`.
  virtual void Retrying(size_t entry, const RetryNote& retry);
  virtual void Busy(size_t entry, const BusyWait& wait);
  // The submission's final answer; `gaveUpAfter`: the seconds waited on a
  // full platform before giving up.
  virtual void SubmissionAnswered(size_t entry, long status,
                                  std::optional<double> gaveUpAfter);
  // The progress address followed (`resumed`: taken up, not submitted).
  virtual void Following(size_t entry, const std::string& location, bool resumed);
  // A progress answer asks to wait `seconds` (told when the client shows
  // waits: ClientSettings::showWaits).
  virtual void Waiting(size_t entry, double seconds);
  // The final answer named no alpha and no error: its text.
  virtual void UnexpectedAnswer(size_t entry, const std::string& text);
  virtual void AlphaMade(size_t entry, const std::string& alphaID);
  // The alpha's figures could not be fetched: `failure`.
  virtual void FiguresFailed(size_t entry, const std::string& failure);
};

// A reporter that tells nobody; thread-safe.
RunReporter* NoReporter();

#endif  // TAVRIN_RUN_REPORTER_H_
