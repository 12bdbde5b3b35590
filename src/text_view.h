// The regular text of a run, drawn from its events (run_reporter.h) in
// Chinese (the default) or English, every line from the messages'
// table: the lines of standard output, with "[i/n] " before every line
// of an entry that runs in parallel mode, the outcomes' colours
// (StyledText), the status line while the batch runs, and the warnings on
// standard error. A plain run's output is this view's.
//
// Thread-safe: each event's lines go to the console in one write, and the
// view's own state (the list's size, the mode) is set by BatchStarted
// before any worker runs and only read afterwards.
#ifndef TAVRIN_TEXT_VIEW_H_
#define TAVRIN_TEXT_VIEW_H_

#include <atomic>
#include <string>

#include "console.h"
#include "messages.h"
#include "run_reporter.h"
#include "styled_text.h"

// The name of a request in the retry line: "登录请求", "模拟请求",
// "轮询请求", "指标请求" (in English "the login request", ...).
std::string RequestName(RequestKind kind, Language lang = Language::kZh);

// The regular text of events that the quiet form shows too (with their
// line breaks), in `lang`.
std::string ResumingLine(const std::string& batch, size_t done, size_t n,
                         Language lang = Language::kZh);
std::string SubmittedTwiceLine(const std::vector<size_t>& positions, Language lang = Language::kZh);
std::string SavedLine(const std::string& name, Language lang = Language::kZh);
// The save's failure as --json's save_error gives it: the cause and where
// the records are kept; SaveFailedLine puts it in its line.
std::string SaveFailure(const std::string& cause, const std::string& recordsKeptAt,
                        Language lang = Language::kZh);
std::string SaveFailedLine(const std::string& cause, const std::string& recordsKeptAt,
                           Language lang = Language::kZh);
std::string HaltedLine(const std::string& haltedBy,
                       Language lang = Language::kZh);  // without the break before it

class TextView : public RunReporter {
 public:
  // Lines go to `out` (standard output) and warnings to `errors` (standard
  // error), in `lang`; both must outlive the view.
  TextView(Console* out, Console* errors, Language lang = Language::kZh);

  void StageBegun(Stage stage) override;
  void StartFailed(const std::string& message, const std::string& code) override;
  void Resuming(const std::string& batch, size_t done, size_t n) override;
  void MaybeSubmittedTwice(const std::vector<size_t>& positions) override;
  void UnfinishedHint(const std::string& batch) override;
  void PlanTold(size_t combinations, const std::string& options, size_t submissions) override;
  void LoginAnswered(long status) override;
  void BatchStarted(const BatchBegin& start) override;
  void EntrySkipped(size_t i, size_t n, const SimulationResult& earlier) override;
  void EntryRefetching(size_t i, size_t n, const SimulationResult& earlier) override;
  void ShowProgress(ProgressSource progress) override;
  void Pausing(double seconds) override;
  void FewerWorkers(size_t running) override;
  void BatchStopping(const std::string& haltedBy) override;
  void BatchEnded(const BatchEnd& end) override;
  void UnfinishedKept(const std::string& batch) override;
  void Warning(const std::string& line) override;
  void Warned(const Notice& notice) override;
  void EntryBegun(size_t i, size_t n, const json::Value& entry) override;
  void EntryFinished(size_t i, size_t n, const EntryEnd& end) override;
  void Retrying(size_t entry, const RetryNote& retry) override;
  void Busy(size_t entry, const BusyWait& wait) override;
  void SubmissionAnswered(size_t entry, long status, std::optional<double> gaveUpAfter) override;
  void Following(size_t entry, const std::string& location, bool resumed) override;
  void Waiting(size_t entry, double seconds) override;
  void UnexpectedAnswer(size_t entry, const std::string& text) override;
  void AlphaMade(size_t entry, const std::string& alphaID) override;
  void FiguresFailed(size_t entry, const std::string& failure) override;

 private:
  // "[i/n] " for entry i's lines in parallel mode; "" otherwise.
  std::string Prefix(size_t entry) const;
  // `text` to standard output, each line behind entry's prefix.
  void Entry(size_t entry, const std::string& text);

  Console* const out_;
  Console* const errors_;
  const Language lang_;
  std::atomic<size_t> entries_{0};
  std::atomic<bool> parallel_{false};
};

#endif  // TAVRIN_TEXT_VIEW_H_
