// What a batch tells as it runs (RunEvents), and the two forms of output
// built on it besides the regular console text: the short one of --quiet
// (one line per finished entry, then the summary) and the JSON Lines of
// --json (one object per event). The exit status of --fail-on-error comes
// from what was told too.
//
// Threads. The driver tells BatchStarted and BatchEnded on its thread; the
// batch tells EntrySubmitted and EntryFinished on the thread that runs the
// entry (in parallel mode several workers at once), with no lock of the
// batch held. Every implementation is thread-safe; EventOutput's lock is a
// leaf (taken with nothing else held, and it calls only the console, whose
// lock is a leaf too), and each of its lines goes to the console in one
// write.
#ifndef TAVRIN_RUN_EVENTS_H_
#define TAVRIN_RUN_EVENTS_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "models.h"

// The events of a run. The base tells nobody (the regular console text
// needs none of them). Positions `i` count from 0, `n` is the number of
// entries of the list.
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // The batch begins (after the login): `entries` of the list at
  // `listPath`, whose bytes have the SHA-256 `listSha256` (hexadecimal).
  virtual void BatchStarted(size_t entries, const std::string& listPath,
                            const std::string& listSha256);
  // The platform accepted entry i's submission and gave its progress
  // address. Not told for an entry that a resumed batch only follows.
  virtual void EntrySubmitted(size_t i, size_t n, const std::string& expression,
                              const std::string& location);
  // Entry i has its record (the one the results file gets).
  virtual void EntryFinished(size_t i, size_t n, const SimulationResult& record);
  // The batch is over: its records (those of an earlier run that --resume
  // took up included), the seconds it took, the line that saveResults
  // printed ("结果已保存到 <name>" or "保存结果失败: <cause>", with or
  // without its line break), and the signal that cut it short (0: none).
  virtual void BatchEnded(const std::vector<SimulationResult>& results, double totalSeconds,
                          const std::string& saveLine, int signal);
};

// The form of standard output.
enum class OutputForm {
  kText,   // the regular Chinese text, as always
  kQuiet,  // --quiet
  kJson,   // --json
};

// What the batch-started event shows of the command line.
struct EventOptions {
  bool resume = false;
  int parallel = 1;
  bool failOnError = false;
};

// The line of a finished entry under --quiet (with its line break):
//   "[i/n] ✓ Alpha ID: A1，夏普比率: 1.2346，适应度: 0.5000，换手率: 0.0300，耗时: 1.20秒"
//   "[i/n] ✗ 错误: <message>，耗时: 0秒"
// with "-" for an absent figure; ✓ in green, a failure from ✗ on in red.
// Pure.
StyledText QuietLine(size_t i, size_t n, const SimulationResult& record);

// `json` (compact JSON text) with DEL and the C1 controls, which the JSON
// writer leaves as they are, written as \u escapes: the same value, and
// nothing in it that a terminal would act on or that the console would
// show escaped. Pure.
std::string TerminalSafeJson(const std::string& json);

// Reads the line that saveResults printed: true with the results file's
// name in `*name`, or false with the failure's cause in `*cause`. Pure.
bool ReadSaveLine(const std::string& line, std::string* name, std::string* cause);

// The exit status of a run that ended with `runStatus` (RunProgram's):
// kEntryFailedStatus when `failOnError` is set, the batch ran to its end
// (runStatus 0) and `failed` records failed; otherwise runStatus. Pure.
int FinalExitStatus(int runStatus, bool failOnError, size_t failed);

// The events shown in one of the output forms, over `console` (standard
// output; muted by the caller for kQuiet and kJson) and `errors` (standard
// error, for a failed save under kQuiet). Both must outlive it. Keeps the
// count of failed records for FinalExitStatus. Thread-safe.
class EventOutput : public RunEvents {
 public:
  EventOutput(OutputForm form, EventOptions options, Console* console, Console* errors);

  void BatchStarted(size_t entries, const std::string& listPath,
                    const std::string& listSha256) override;
  void EntrySubmitted(size_t i, size_t n, const std::string& expression,
                      const std::string& location) override;
  void EntryFinished(size_t i, size_t n, const SimulationResult& record) override;
  void BatchEnded(const std::vector<SimulationResult>& results, double totalSeconds,
                  const std::string& saveLine, int signal) override;

  // The run stopped before the batch with `message` (its one line): under
  // kQuiet that line, under kJson an "error" object; nothing under kText
  // (the console printed it already).
  void StartFailed(const std::string& message);
  // Whether BatchStarted was told.
  bool Started();
  // The failed records of the ended batch (0 before BatchEnded).
  size_t Failed();

 private:
  void Line(const json::Value& event);

  const OutputForm form_;
  const EventOptions options_;
  Console* const console_;
  Console* const errors_;

  std::mutex mu_;  // a leaf; guards the rest
  bool started_ = false;
  size_t failed_ = 0;
};

#endif  // TAVRIN_RUN_EVENTS_H_
