/*
 * Turns a run's events into text: the handlers word them through Say and hand the result to a
 * console. The events of an entry at work pass through Entry or Prefixed, which put the entry's
 * prefix before the text; run-wide events go to out_ as they are, and warnings go to errors_. The
 * prefix depends on entries_ and parallel_, which BatchStarted stores, so that call has to come
 * before any entry's events. The free line functions only build text and write nothing, so another
 * form of output can share the wording.
 */
#include "text_view.h"

#include "format.h"
#include "outcome_lines.h"
#include "status_line.h"
#include "value_text.h"

// The switch has no default: a kind that no case names drops out of it and gets the general name
// below.
std::string RequestName(RequestKind kind, Language lang) {
  switch (kind) {
    case RequestKind::kLogin:
      return Say(lang, Msg::kRequestLogin);
    case RequestKind::kSubmission:
      return Say(lang, Msg::kRequestSubmission);
    case RequestKind::kProgress:
      return Say(lang, Msg::kRequestProgress);
    case RequestKind::kFigures:
      return Say(lang, Msg::kRequestFigures);
  }
  return Say(lang, Msg::kRequestOther);
}

std::string ResumingLine(const std::string& batch, size_t done, size_t n, Language lang) {
  return Say(lang, Msg::kResuming, {batch, std::to_string(done), std::to_string(n)});
}

// The positions are printed as given, without the + 1 that entry indexes get elsewhere, so they
// must arrive as the user is to read them.
std::string SubmittedTwiceLine(const std::vector<size_t>& positions, Language lang) {
  std::string which;
  for (size_t i : positions) {
    // The joiner goes before every position but the first. Testing the text built so far is
    // enough, because a number never gives an empty text.
    which += (which.empty() ? "" : Say(lang, Msg::kListJoin)) + std::to_string(i);
  }
  return Say(lang, Msg::kSubmittedTwice, {which});
}

std::string SavedLine(const std::string& name, Language lang) {
  return Say(lang, Msg::kSaved, {name});
}

// An empty recordsKeptAt means there is no place to name, and the cause then stands alone.
std::string SaveFailure(const std::string& cause, const std::string& recordsKeptAt, Language lang) {
  return cause + (recordsKeptAt.empty() ? "" : Say(lang, Msg::kRecordsKeptAt, {recordsKeptAt}));
}

std::string SaveFailedLine(const std::string& cause, const std::string& recordsKeptAt,
                           Language lang) {
  return Say(lang, Msg::kSaveFailed, {SaveFailure(cause, recordsKeptAt, lang)});
}

std::string HaltedLine(const std::string& haltedBy, Language lang) {
  return Say(lang, Msg::kHalted, {haltedBy});
}

namespace {

// The entry as the user sees it: one expanded by --set or --sweep shows
// the settings it is sent with, not the internal member that holds them.
json::Value Shown(const json::Value& item) {
  const json::Value* submitted = item.Find("submitted");
  const json::Object* members = item.AsObject();
  // A plain run's entry has no "submitted" member and is shown whole, as is a value that is not an
  // object.
  if (submitted == nullptr || members == nullptr) return item;
  json::Value shown(json::Object{});
  for (const auto& [name, value] : *members) {
    if (name == "submitted") continue;
    // The swap happens where "settings" stands, so the members keep their order:
    // {"expression":E,"settings":A,"submitted":B} is shown as {"expression":E,"settings":B}.
    shown.Append(name, name == "settings" ? *submitted : value);
  }
  return shown;
}

// Indexes count from 0 and the text from 1, so i = 0 with n = 5 is announced as 1 and 5.
std::string EntryHeader(size_t i, size_t n, const json::Value& item, Language lang) {
  return "\n" + std::string(kSeparator) + "\n" +
         Say(lang, Msg::kEntryBegins, {std::to_string(i + 1), std::to_string(n)}) + "\n" +
         Say(lang, Msg::kEntryShown, {ValueText(Shown(item))}) + "\n" + kSeparator + "\n";
}

std::string Earlier(const SimulationResult& r, Language lang) {
  return Say(lang, Msg::kEarlier, {r.AlphaID, r.Timestamp});
}

}  // namespace

TextView::TextView(Console* out, Console* errors, Language lang)
    : out_(out), errors_(errors), lang_(lang) {}

// Entry 0 of 12 gives "[1/12] " in parallel mode. The kNoEntry test keeps an event that belongs to
// no entry from being numbered.
std::string TextView::Prefix(size_t entry) const {
  if (entry == kNoEntry || !parallel_) return "";
  return "[" + std::to_string(entry + 1) + "/" + std::to_string(entries_) + "] ";
}

void TextView::Entry(size_t entry, const std::string& text) {
  out_->Write(Prefixed(text, Prefix(entry)));
}

// A stage that no case names prints nothing.
void TextView::StageBegun(Stage stage) {
  switch (stage) {
    case Stage::kLoadingAccount:
      out_->Write(Say(lang_, Msg::kLoadingAccount));
      break;
    case Stage::kLoadingAlphas:
      out_->Write(Say(lang_, Msg::kLoadingAlphas));
      break;
    case Stage::kLoggingIn:
      out_->Write(Say(lang_, Msg::kLoggingIn));
      break;
  }
}

// The second parameter, the failure's code, stays unnamed because this form shows only the
// message.
void TextView::StartFailed(const std::string& message, const std::string&) {
  out_->Write(message + "\n");
}

void TextView::Resuming(const std::string& batch, size_t done, size_t n) {
  out_->Write(ResumingLine(batch, done, n, lang_));
}

void TextView::MaybeSubmittedTwice(const std::vector<size_t>& positions) {
  out_->Write(SubmittedTwiceLine(positions, lang_));
}

void TextView::UnfinishedHint(const std::string& batch) {
  out_->Write(Say(lang_, Msg::kUnfinishedHint, {batch}));
}

void TextView::PlanTold(size_t combinations, const std::string& options, size_t submissions) {
  out_->Write(Say(lang_, Msg::kDryRunCombinations,
                  {std::to_string(combinations), options, std::to_string(submissions)}) +
              "\n");
}

// Only 201 adds the logged-in text; for any other status the line gives the number alone.
void TextView::LoginAnswered(long status) {
  out_->Write(Say(lang_, Msg::kLoginStatus, {std::to_string(status)}) +
              (status == 201 ? Say(lang_, Msg::kLoggedIn) : ""));
}

// The size and the mode are stored even when nothing is to be simulated. One worker counts as
// sequential, so its lines get no prefix.
void TextView::BatchStarted(const BatchBegin& start) {
  entries_ = start.entries;
  parallel_ = start.parallel > 1;
  if (start.simulating) out_->Write(Say(lang_, Msg::kBatchBegins));
}

// The line names the entry by its number itself, so it is written without the prefix, in parallel
// mode too.
void TextView::EntrySkipped(size_t i, size_t, const SimulationResult& earlier) {
  out_->Write(Say(lang_, Msg::kEntrySkipped, {std::to_string(i + 1), Earlier(earlier, lang_)}));
}

void TextView::EntryRefetching(size_t i, size_t, const SimulationResult& earlier) {
  out_->Write(Say(lang_, Msg::kEntryRefetching, {std::to_string(i + 1), Earlier(earlier, lang_)}));
}

// An empty source is the signal to take the status line down.
void TextView::ShowProgress(ProgressSource progress) {
  if (!progress) {
    out_->StopStatus();
    return;
  }
  const Language lang = lang_;
  // The closure holds copies of the source and the language instead of `this`, so it does not
  // depend on the view. It calls progress() each time it is asked for a line, so the figures are
  // those of that moment, fitted to the given columns.
  out_->SetStatus([progress, lang](int columns) { return StatusLine(progress(), columns, lang); });
}

void TextView::Pausing(double seconds) {
  out_->Write(Say(lang_, Msg::kPausing, {FormatFixed(seconds, 2)}));
}

void TextView::FewerWorkers(size_t running) {
  out_->Write(Say(lang_, Msg::kFewerWorkers, {std::to_string(running)}));
}

// An empty haltedBy means that the run was interrupted, not halted by a cause. HaltedLine leaves
// out the break before it, so it is added here.
void TextView::BatchStopping(const std::string& haltedBy) {
  out_->Write(haltedBy.empty()
                  ? Say(lang_, Msg::kInterruptedSaving)
                  : "\n" + HaltedLine(haltedBy, lang_) + Say(lang_, Msg::kSavingFinished));
}

// The results are read whether or not the save succeeded, so end.results must never be null. A set
// resultsFile means the save worked; otherwise saveFailure and recordsKeptAt explain what
// happened.
void TextView::BatchEnded(const BatchEnd& end) {
  out_->Write(SummaryLines(*end.results, end.totalSeconds, lang_));
  out_->Write(end.resultsFile ? SavedLine(*end.resultsFile, lang_)
                              : SaveFailedLine(end.saveFailure, end.recordsKeptAt, lang_));
}

void TextView::UnfinishedKept(const std::string& batch) {
  out_->Write(Say(lang_, Msg::kUnfinishedKept, {batch}));
}

void TextView::Warning(const std::string& line) { errors_->Write(line + "\n"); }

// Goes through Warning, so that the line break is added in one place.
void TextView::Warned(const Notice& notice) { Warning(Say(lang_, notice.id, notice.args)); }

void TextView::EntryBegun(size_t i, size_t n, const json::Value& entry) {
  Entry(i, EntryHeader(i, n, entry, lang_));
}

// The entries in `repeats` get no result of their own, just a line that points to entry i, each
// behind its own prefix. With i = 0 and repeats 3 and 5, the messages are given 4 and 1, then 6
// and 1. All of it is gathered in `shown` first and written once, so another worker's lines cannot
// come between.
void TextView::EntryFinished(size_t i, size_t, const EntryEnd& end) {
  StyledText shown = Prefixed(ResultLines(*end.record, lang_), Prefix(i));
  for (size_t k : end.repeats) {
    shown.Plain(Prefix(k) +
                Say(lang_, Msg::kRepeatSkipped, {std::to_string(k + 1), std::to_string(i + 1)}));
  }
  out_->Write(shown);
}

void TextView::Retrying(size_t entry, const RetryNote& r) {
  Entry(entry,
        RetryLine(r.retry, r.retries, r.seconds, RequestName(r.request, lang_), r.reason, lang_));
}

// The platform's message and the limit are told with the first wait only; later waits repeat just
// the seconds.
void TextView::Busy(size_t entry, const BusyWait& w) {
  std::string text = Say(lang_, Msg::kBusy, {FormatFixed(w.seconds, 2)});
  if (w.first) {
    text += Say(lang_, Msg::kBusyFirst, {w.platformMessage, FormatFixed(w.limit, 0)});
  }
  Entry(entry, text);
}

// gaveUpAfter has a value only when the submission was given up, and then its seconds are added to
// the same text.
void TextView::SubmissionAnswered(size_t entry, long status, std::optional<double> gaveUpAfter) {
  std::string text = Say(lang_, Msg::kSubmissionStatus, {std::to_string(status)});
  if (gaveUpAfter) text += Say(lang_, Msg::kGaveUpFull, {FormatFixed(*gaveUpAfter, 2)});
  Entry(entry, text);
}

// `resumed` changes the wording only; the location is shown either way.
void TextView::Following(size_t entry, const std::string& location, bool resumed) {
  Entry(entry, Say(lang_, resumed ? Msg::kFollowingAgain : Msg::kFollowing, {location}));
}

void TextView::Waiting(size_t entry, double seconds) {
  Entry(entry, Say(lang_, Msg::kWaiting, {FormatFixed(seconds, 2)}));
}

void TextView::UnexpectedAnswer(size_t entry, const std::string& text) {
  Entry(entry, Say(lang_, Msg::kUnexpectedAnswer, {text}));
}

void TextView::AlphaMade(size_t entry, const std::string& alphaID) {
  Entry(entry, Say(lang_, Msg::kAlphaMade, {alphaID}));
}

void TextView::FiguresFailed(size_t entry, const std::string& failure) {
  Entry(entry, Say(lang_, Msg::kFiguresFailed, {failure}));
}
