#include "run_events.h"

#include <cstdint>
#include <cstdio>

#include "command_line.h"
#include "format.h"
#include "json_writer.h"
#include "outcome_lines.h"
#include "utf8.h"

void RunEvents::BatchStarted(size_t, const std::string&, const std::string&) {}
void RunEvents::EntrySubmitted(size_t, size_t, const std::string&, const std::string&) {}
void RunEvents::EntryFinished(size_t, size_t, const SimulationResult&) {}
void RunEvents::BatchEnded(const std::vector<SimulationResult>&, double, const std::string&,
                           int) {}

namespace {

constexpr char kSavedPrefix[] = "结果已保存到 ";
constexpr char kSaveFailedPrefix[] = "保存结果失败: ";

std::string FigureText(const std::optional<PerformanceMetrics>& m,
                   std::optional<double> PerformanceMetrics::*field) {
  if (!m || !(*m.*field)) return "-";
  return FormatFixed(*(*m.*field), 4);
}

json::Value Position(const char* event, size_t i, size_t n) {
  json::Value v(json::Object{});
  v.Append("event", event);
  v.Append("position", static_cast<int64_t>(i + 1));
  v.Append("entries", static_cast<int64_t>(n));
  return v;
}

json::Value TextOrNull(const std::string& s, bool present) {
  return present ? json::Value(s) : json::Value();
}

}  // namespace

StyledText QuietLine(size_t i, size_t n, const SimulationResult& r) {
  StyledText line;
  line.Plain("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] ");
  if (!IsSuccess(r)) {
    return line.In(Colour::kRed, "✗ 错误: " + r.Message + "，耗时: " + r.FormattedTime).Plain("\n");
  }
  return line.In(Colour::kGreen, "✓")
      .Plain(" Alpha ID: " + r.AlphaID +
             "，夏普比率: " + FigureText(r.Metrics, &PerformanceMetrics::SharpeRatio) +
             "，适应度: " + FigureText(r.Metrics, &PerformanceMetrics::Fitness) +
             "，换手率: " + FigureText(r.Metrics, &PerformanceMetrics::Turnover) +
             "，耗时: " + r.FormattedTime + "\n");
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

bool ReadSaveLine(const std::string& line, std::string* name, std::string* cause) {
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string saved = kSavedPrefix;
  if (text.compare(0, saved.size(), saved) == 0) {
    *name = text.substr(saved.size());
    return true;
  }
  const std::string failed = kSaveFailedPrefix;
  *cause = text.compare(0, failed.size(), failed) == 0 ? text.substr(failed.size()) : text;
  return false;
}

int FinalExitStatus(int runStatus, bool failOnError, size_t failed) {
  return runStatus == 0 && failOnError && failed > 0 ? kEntryFailedStatus : runStatus;
}

EventOutput::EventOutput(OutputForm form, EventOptions options, Console* console,
                         Console* errors)
    : form_(form), options_(options), console_(console), errors_(errors) {}

void EventOutput::Line(const json::Value& event) {
  console_->WriteEvent(TerminalSafeJson(json::WriteCompact(event)) + "\n");
}

void EventOutput::BatchStarted(size_t entries, const std::string& listPath,
                               const std::string& listSha256) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  if (form_ != OutputForm::kJson) return;
  json::Value v(json::Object{});
  v.Append("event", "batch_started");
  v.Append("entries", static_cast<int64_t>(entries));
  v.Append("list", listPath);
  v.Append("list_sha256", listSha256);
  v.Append("resume", options_.resume);
  v.Append("parallel", options_.parallel);
  v.Append("fail_on_error", options_.failOnError);
  Line(v);
}

void EventOutput::EntrySubmitted(size_t i, size_t n, const std::string& expression,
                                 const std::string& location) {
  if (form_ != OutputForm::kJson) return;
  json::Value v = Position("entry_submitted", i, n);
  v.Append("expression", expression);
  v.Append("location", location);
  Line(v);
}

void EventOutput::EntryFinished(size_t i, size_t n, const SimulationResult& record) {
  if (form_ == OutputForm::kQuiet) {
    console_->WriteEvent(QuietLine(i, n, record));
  } else if (form_ == OutputForm::kJson) {
    json::Value v = Position("entry_finished", i, n);
    v.Append("record", ToJson(record));
    Line(v);
  }
}

void EventOutput::BatchEnded(const std::vector<SimulationResult>& results, double totalSeconds,
                             const std::string& saveLine, int signal) {
  size_t failed = 0;
  for (const SimulationResult& r : results) failed += IsSuccess(r) ? 0 : 1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = failed;
  }
  std::string name, cause;
  const bool saved = ReadSaveLine(saveLine, &name, &cause);
  if (form_ == OutputForm::kQuiet) {
    console_->WriteEvent(SummaryLines(results, totalSeconds));
    if (!saved) errors_->WriteEvent(std::string(kSaveFailedPrefix) + cause + "\n");
  } else if (form_ == OutputForm::kJson) {
    json::Value v(json::Object{});
    v.Append("event", "batch_ended");
    v.Append("count", static_cast<int64_t>(results.size()));
    v.Append("succeeded", static_cast<int64_t>(results.size() - failed));
    v.Append("failed", static_cast<int64_t>(failed));
    v.Append("total_seconds", totalSeconds);
    v.Append("results_file", TextOrNull(name, saved));
    v.Append("save_error", TextOrNull(cause, !saved));
    v.Append("interrupted_by", signal != 0 ? json::Value(signal) : json::Value());
    Line(v);
  }
}

void EventOutput::StartFailed(const std::string& message) {
  if (form_ == OutputForm::kQuiet) {
    console_->WriteEvent(message + "\n");
  } else if (form_ == OutputForm::kJson) {
    json::Value v(json::Object{});
    v.Append("event", "error");
    v.Append("message", message);
    Line(v);
  }
}

bool EventOutput::Started() {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

size_t EventOutput::Failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}
