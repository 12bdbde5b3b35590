/*
 * Gives a run's events empty default handlers and turns failure codes into the names a script
 * reads. A view derives from RunReporter and overrides just the events it shows; the others end in
 * the bodies here. Warned is the exception: it makes its notice into a line and passes that to
 * Warning.
 */
#include "run_reporter.h"

const char kInputCode[] = "input";
const char kHistoryCode[] = "history";
const char kResumeCode[] = "resume";
const char kSaveCode[] = "save";

// Some codes share a name, so the code cannot be told back from it. Without a default label,
// kFailed and a value not listed both leave the switch and end as "failed".
const char* CodeName(Code code) {
  switch (code) {
    case Code::kInterrupted: return "interrupted";
    case Code::kBusy:
    case Code::kLocked: return "busy";
    case Code::kConnectFailed:
    case Code::kTransport: return "transport";
    case Code::kRefused: return "refused";
    case Code::kPlatform: return "platform";
    case Code::kParse: return "parse";
    case Code::kIO: return "io";
    case Code::kFailed: break;
  }
  return "failed";
}

RunReporter::~RunReporter() = default;

void RunReporter::StageBegun(Stage) {}
void RunReporter::StartFailed(const std::string&, const std::string&) {}
void RunReporter::Resuming(const std::string&, size_t, size_t) {}
void RunReporter::MaybeSubmittedTwice(const std::vector<size_t>&) {}
void RunReporter::UnfinishedHint(const std::string&) {}
void RunReporter::PlanTold(size_t, const std::string&, size_t) {}
void RunReporter::LoginAnswered(long) {}
void RunReporter::BatchStarted(const BatchBegin&) {}
void RunReporter::EntrySkipped(size_t, size_t, const SimulationResult&) {}
void RunReporter::EntryRefetching(size_t, size_t, const SimulationResult&) {}
void RunReporter::ShowProgress(ProgressSource) {}
void RunReporter::Pausing(double) {}
void RunReporter::FewerWorkers(size_t) {}
void RunReporter::BatchStopping(const std::string&) {}
void RunReporter::BatchEnded(const BatchEnd&) {}
void RunReporter::UnfinishedKept(const std::string&) {}
void RunReporter::Warning(const std::string&) {}
// The call is virtual, so a view that overrides Warning alone still gets these notices, in
// Chinese; one in another language must override Warned too.
void RunReporter::Warned(const Notice& n) { Warning(Say(Language::kZh, n.id, n.args)); }
void RunReporter::EntryBegun(size_t, size_t, const json::Value&) {}
void RunReporter::EntrySubmitted(size_t, size_t, const std::string&, const std::string&) {}
void RunReporter::EntryFinished(size_t, size_t, const EntryEnd&) {}
void RunReporter::Retrying(size_t, const RetryNote&) {}
void RunReporter::Busy(size_t, const BusyWait&) {}
void RunReporter::SubmissionAnswered(size_t, long, std::optional<double>) {}
void RunReporter::Following(size_t, const std::string&, bool) {}
void RunReporter::Waiting(size_t, double) {}
void RunReporter::UnexpectedAnswer(size_t, const std::string&) {}
void RunReporter::AlphaMade(size_t, const std::string&) {}
void RunReporter::FiguresFailed(size_t, const std::string&) {}

// One shared object, made once even when several threads make the first call together. The caller
// must not delete it.
RunReporter* NoReporter() {
  static RunReporter nobody;
  return &nobody;
}
