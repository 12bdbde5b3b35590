/*
 * Reports a batch's course as it runs, either as short lines for people or as one JSON object per
 * line for scripts. Calls arrive in the order of the run; for the JSON form, At builds the head
 * shared by entry events, the method adds its own members, and Line escapes and writes the object.
 * BatchStarted has to come before the entry events, since it stores the entry count that At puts
 * into them. Warnings and halts go to the separate error console, so that they do not mix with the
 * objects.
 */
#include "run_events.h"

#include <cstdint>
#include <cstdio>

#include "format.h"
#include "json_writer.h"
#include "outcome_lines.h"
#include "text_view.h"
#include "utf8.h"

namespace {

// Gives "-" both for a record without figures and for one that lacks this figure. The test is for
// presence, not value, so a figure of 0 is still shown as a number.
std::string FigureText(const std::optional<PerformanceMetrics>& m,
                       std::optional<double> PerformanceMetrics::*field) {
  if (!m || !(*m.*field)) return "-";
  return FormatFixed(*(*m.*field), 4);
}

const char* RequestWord(RequestKind kind) {
  switch (kind) {
    case RequestKind::kLogin: return "login";
    case RequestKind::kSubmission: return "submission";
    case RequestKind::kProgress: return "progress";
    case RequestKind::kFigures: return "figures";
  }
  return "request";
}

// Lets a script test for null instead of for an empty string.
json::Value TextOrNull(const std::string& s) { return s.empty() ? json::Value() : json::Value(s); }

}  // namespace

StyledText QuietLine(size_t i, size_t n, const SimulationResult& r, Language lang) {
  StyledText line;
  line.Plain("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] ");
  if (!IsSuccess(r)) {
    // The newline is added as plain text after the red part, so the colour ends before the line
    // does.
    return line.In(Colour::kRed, Say(lang, Msg::kQuietFailed, {r.Message, ShownTime(r, lang)}))
        .Plain("\n");
  }
  return line.In(Colour::kGreen, "✓")
      .Plain(Say(lang, Msg::kQuietSucceeded,
                 {r.AlphaID, FigureText(r.Metrics, &PerformanceMetrics::SharpeRatio),
                  FigureText(r.Metrics, &PerformanceMetrics::Fitness),
                  FigureText(r.Metrics, &PerformanceMetrics::Turnover), ShownTime(r, lang)}));
}

std::string QuietSummaryLine(const std::vector<SimulationResult>& results, double totalSeconds,
                             Language lang) {
  size_t succeeded = 0;
  for (const SimulationResult& r : results) succeeded += IsSuccess(r) ? 1 : 0;
  // Failures are the total less the successes, so the two counts add up to the number of results.
  return Say(lang, Msg::kQuietSummary,
             {std::to_string(results.size()), std::to_string(succeeded),
              std::to_string(results.size() - succeeded), DurationText(totalSeconds, lang)});
}

std::string TerminalSafeJson(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  char buf[8];
  for (size_t i = 0; i < json.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(json, i, &cp);
    if (len == 0) len = 1, cp = 0xFFFD;  // never from the writer: kept as it is
    if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(json, i, len);
    }
    i += len;
  }
  return out;
}

EventOutput::EventOutput(OutputForm form, Console* console, Console* errors, Language lang)
    : form_(form), console_(console), errors_(errors), lang_(lang) {}

// The object and its newline go out in one Write, so an event is one line.
void EventOutput::Line(const json::Value& event) {
  console_->Write(TerminalSafeJson(json::WriteCompact(event)) + "\n");
}

// Entries count from 0 inside the program and from 1 in the output: entry 0 of 12 gives position
// 1, entries 12. An event that belongs to no entry has a null position and no "entries" member;
// kNoEntry must be caught before 1 is added.
json::Value EventOutput::At(const char* event, size_t entry) const {
  json::Value v(json::Object{});
  v.Append("event", event);
  if (entry == kNoEntry) {
    v.Append("position", json::Value());
    return v;
  }
  v.Append("position", static_cast<int64_t>(entry + 1));
  v.Append("entries", static_cast<int64_t>(entries_));
  return v;
}

// Goes to the main console, not the error one, as the run's only event of this kind. The quiet
// form shows the message without its code; forms other than quiet and JSON print nothing here.
void EventOutput::StartFailed(const std::string& message, const std::string& code) {
  if (form_ == OutputForm::kQuiet) {
    console_->Write(message + "\n");
  } else if (form_ == OutputForm::kJson) {
    json::Value v(json::Object{});
    v.Append("event", "error");
    v.Append("message", message);
    v.Append("code", code);
    Line(v);
  }
}

void EventOutput::Resuming(const std::string& batch, size_t done, size_t n) {
  if (form_ == OutputForm::kQuiet) {
    console_->Write(ResumingLine(batch, done, n, lang_));
  } else if (form_ == OutputForm::kJson) {
    json::Value v(json::Object{});
    v.Append("event", "batch_resumed");
    v.Append("batch", batch);
    v.Append("done", static_cast<int64_t>(done));
    v.Append("entries", static_cast<int64_t>(n));
    Line(v);
  }
}

void EventOutput::MaybeSubmittedTwice(const std::vector<size_t>& positions) {
  if (form_ == OutputForm::kQuiet) {
    console_->Write(SubmittedTwiceLine(positions, lang_));
    return;
  }
  json::Value v(json::Object{});
  v.Append("event", "maybe_submitted_twice");
  std::vector<json::Value> list;
  list.reserve(positions.size());
  // Written as given, without the 1 that At adds, so the caller passes positions that already
  // count from 1.
  for (size_t p : positions) list.emplace_back(static_cast<int64_t>(p));
  v.Append("positions", json::Value(std::move(list)));
  Line(v);
  // A script that reads only standard output's objects must not miss it.
  errors_->Write(SubmittedTwiceLine(positions, lang_));
}

void EventOutput::BatchStarted(const BatchBegin& start) {
  // Stored ahead of the early return, whatever the form.
  entries_ = start.entries;
  if (form_ != OutputForm::kJson) return;
  json::Value v(json::Object{});
  v.Append("event", "batch_started");
  v.Append("entries", static_cast<int64_t>(start.entries));
  v.Append("list", start.list);
  v.Append("list_sha256", start.listSha256);
  v.Append("resume", start.resume);
  v.Append("parallel", start.parallel);
  v.Append("fail_on_error", start.failOnError);
  Line(v);
}

void EventOutput::EntrySkipped(size_t i, size_t, const SimulationResult& earlier) {
  if (form_ != OutputForm::kJson) return;
  json::Value v = At("entry_skipped", i);
  // "done" marks an entry whose outcome an earlier record already holds; EntryFinished uses
  // "repeat" for entries that share a new one.
  v.Append("reason", "done");
  v.Append("record", ToJson(earlier));
  Line(v);
}

// An empty `haltedBy` prints nothing. The JSON form tells of the halt again through the "code" of
// batch_ended.
void EventOutput::BatchStopping(const std::string& haltedBy) {
  // Not to be missed by a script either.
  if (!haltedBy.empty()) errors_->Write(HaltedLine(haltedBy, lang_));
}

void EventOutput::BatchEnded(const BatchEnd& end) {
  // `results` must point to a list even when saving failed, because the counts are taken from it
  // in both forms.
  const std::vector<SimulationResult>& results = *end.results;
  if (form_ == OutputForm::kQuiet) {
    if (end.resultsFile) {
      console_->Write(SavedLine(*end.resultsFile, lang_));
    } else {
      // Only the failure line goes to the error console; the summary still follows on the main
      // one.
      errors_->Write(SaveFailedLine(end.saveFailure, end.recordsKeptAt, lang_));
    }
    console_->Write(QuietSummaryLine(results, end.totalSeconds, lang_));
    return;
  }
  size_t failed = 0;
  for (const SimulationResult& r : results) failed += IsSuccess(r) ? 0 : 1;
  // Left empty after a successful save, which TextOrNull turns into null, so save_error and
  // save_code are then both null.
  const std::string saveError =
      end.resultsFile ? "" : SaveFailure(end.saveFailure, end.recordsKeptAt, lang_);
  json::Value v(json::Object{});
  v.Append("event", "batch_ended");
  v.Append("count", static_cast<int64_t>(results.size()));
  v.Append("succeeded", static_cast<int64_t>(results.size() - failed));
  v.Append("failed", static_cast<int64_t>(failed));
  v.Append("total_seconds", end.totalSeconds);
  v.Append("results_file", end.resultsFile ? json::Value(*end.resultsFile) : json::Value());
  v.Append("save_error", TextOrNull(saveError));
  v.Append("save_code", end.resultsFile ? json::Value() : json::Value(kSaveCode));
  v.Append("interrupted_by", end.signal != 0 ? json::Value(end.signal) : json::Value());
  // An interrupt outranks a halt: with both present, the code is the one for the interrupt. With
  // neither it is null, even if some entries failed.
  v.Append("code", end.signal != 0          ? json::Value(CodeName(Code::kInterrupted))
                   : !end.haltedBy.empty() ? json::Value(kHistoryCode)
                                           : json::Value());
  Line(v);
}

void EventOutput::Warning(const std::string& line) { errors_->Write(line + "\n"); }

void EventOutput::Warned(const Notice& notice) { Warning(Say(lang_, notice.id, notice.args)); }

void EventOutput::EntrySubmitted(size_t i, size_t, const std::string& expression,
                                 const std::string& location) {
  if (form_ != OutputForm::kJson) return;
  json::Value v = At("entry_submitted", i);
  v.Append("expression", expression);
  v.Append("location", location);
  Line(v);
}

// One finished simulation can settle several entries. With i = 2 and repeats 4 and 6, the object
// for position 3 is followed by skipped ones for positions 5 and 7, both with same_as 3 and the
// same record. The quiet form prints one line, for entry i alone.
void EventOutput::EntryFinished(size_t i, size_t n, const EntryEnd& end) {
  if (form_ == OutputForm::kQuiet) {
    console_->Write(QuietLine(i, n, *end.record, lang_));
    return;
  }
  json::Value v = At("entry_finished", i);
  v.Append("record", ToJson(*end.record));
  v.Append("code", TextOrNull(end.code));
  Line(v);
  for (size_t k : end.repeats) {
    json::Value r = At("entry_skipped", k);
    r.Append("reason", "repeat");
    r.Append("same_as", static_cast<int64_t>(i + 1));
    r.Append("record", ToJson(*end.record));
    Line(r);
  }
}

void EventOutput::Retrying(size_t entry, const RetryNote& retry) {
  if (form_ != OutputForm::kJson) return;
  json::Value v = At("retry", entry);
  v.Append("request", RequestWord(retry.request));
  v.Append("retry", retry.retry);
  v.Append("retries", retry.retries);
  v.Append("wait_seconds", retry.seconds);
  v.Append("reason", retry.reason);
  Line(v);
}

void EventOutput::Busy(size_t entry, const BusyWait& wait) {
  if (form_ != OutputForm::kJson) return;
  json::Value v = At("busy", entry);
  v.Append("wait_seconds", wait.seconds);
  v.Append("code", CodeName(Code::kBusy));
  // Only the first wait carries the platform's message; later ones have null, so the same text is
  // not repeated at each wait.
  v.Append("message", wait.first ? json::Value(wait.platformMessage) : json::Value());
  Line(v);
}
