// The two forms of output that leave standard output to a few lines or to
// a script's reader, drawn from the run's events (run_reporter.h) as the
// regular text is (text_view.h): --quiet (one line per finished entry, the
// resume line and the notices, the results file's name, a one-line
// summary) and --json (JSON Lines, one object per event). Warnings, and
// what a script must not miss, go to standard error in both.
//
// Thread-safe: each line goes to its console in one write; the view's
// state (the list's size) is set by BatchStarted before any worker runs
// and only read afterwards.
#ifndef TAVRIN_RUN_EVENTS_H_
#define TAVRIN_RUN_EVENTS_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "console.h"
#include "models.h"
#include "run_reporter.h"

// The form of standard output.
enum class OutputForm {
  kText,   // the regular text, as always (TextView)
  kQuiet,  // --quiet
  kJson,   // --json
};

// The line of a finished entry under --quiet (with its line break):
//   "[i/n] ✓ Alpha ID: A1，夏普比率: 1.2346，适应度: 0.5000，换手率: 0.0300，耗时: 1.20秒"
//   "[i/n] ✗ 错误: <message>，耗时: 0秒"
// with "-" for an absent figure; ✓ in green, a failure from ✗ on in red.
// In English "[i/n] ✓ Alpha ID: A1, Sharpe: 1.2346, fitness: 0.5000,
// turnover: 0.0300, time: 1.20 s", "[i/n] ✗ error: <message>, time: 0 s".
// Pure.
StyledText QuietLine(size_t i, size_t n, const SimulationResult& record,
                     Language lang = Language::kZh);

// The last line under --quiet (with its line break):
//   "模拟结果: 共 3 个，成功 2 个，失败 1 个，总耗时 7.50秒"
// (in English "Results: 3 in all, 2 succeeded, 1 failed, total time
// 7.50 s"). Pure.
std::string QuietSummaryLine(const std::vector<SimulationResult>& results, double totalSeconds,
                             Language lang = Language::kZh);

// `json` (compact JSON text) with DEL and the C1 controls, which the JSON
// writer leaves as they are, written as \u escapes: the same value, and
// nothing in it that a terminal would act on or that the console would
// show escaped. Pure.
std::string TerminalSafeJson(const std::string& json);

// The events shown in kQuiet or kJson, over `console` (standard output)
// and `errors` (standard error), their human texts in `lang` (--json's
// names and codes are the same in both). Both must outlive it.
class EventOutput : public RunReporter {
 public:
  EventOutput(OutputForm form, Console* console, Console* errors, Language lang = Language::kZh);

  void StartFailed(const std::string& message, const std::string& code) override;
  void Resuming(const std::string& batch, size_t done, size_t n) override;
  void MaybeSubmittedTwice(const std::vector<size_t>& positions) override;
  void BatchStarted(const BatchBegin& start) override;
  void EntrySkipped(size_t i, size_t n, const SimulationResult& earlier) override;
  void BatchStopping(const std::string& haltedBy) override;
  void BatchEnded(const BatchEnd& end) override;
  void Warning(const std::string& line) override;
  void Warned(const Notice& notice) override;
  void EntrySubmitted(size_t i, size_t n, const std::string& expression,
                      const std::string& location) override;
  void EntryFinished(size_t i, size_t n, const EntryEnd& end) override;
  void Retrying(size_t entry, const RetryNote& retry) override;
  void Busy(size_t entry, const BusyWait& wait) override;

 private:
  void Line(const json::Value& event);
  // {"event": event, "position": entry + 1, "entries": n}, or
  // {"event": event, "position": null} for what belongs to no entry.
  json::Value At(const char* event, size_t entry) const;

  const OutputForm form_;
  Console* const console_;
  Console* const errors_;
  const Language lang_;
  std::atomic<size_t> entries_{0};
};

#endif  // TAVRIN_RUN_EVENTS_H_
