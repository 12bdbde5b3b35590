#include "text_view.h"

#include "format.h"
#include "outcome_lines.h"
#include "status_line.h"
#include "value_text.h"

const char* RequestName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kLogin: return "登录请求";
    case RequestKind::kSubmission: return "模拟请求";
    case RequestKind::kProgress: return "轮询请求";
    case RequestKind::kFigures: return "指标请求";
  }
  return "请求";
}

std::string ResumingLine(const std::string& batch, size_t done, size_t n) {
  return "继续未完成的批次 " + batch + ": 已完成 " + std::to_string(done) + "/" +
         std::to_string(n) + " 个\n";
}

std::string SubmittedTwiceLine(const std::vector<size_t>& positions) {
  std::string which;
  for (size_t i : positions) which += (which.empty() ? "第 " : "、") + std::to_string(i);
  return "注意: " + which +
         " 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次\n";
}

std::string SavedLine(const std::string& name) { return "结果已保存到 " + name + "\n"; }

std::string SaveFailedLine(const std::string& cause, const std::string& recordsKeptAt) {
  const std::string kept =
      recordsKeptAt.empty() ? "" : "（已完成的记录保存在 " + recordsKeptAt + "）";
  return "保存结果失败: " + cause + kept + "\n";
}

std::string HaltedLine(const std::string& haltedBy) {
  return "已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch --resume 继续: " +
         haltedBy + "\n";
}

namespace {

// The entry as the user sees it: one expanded by --set or --sweep shows
// the settings it is sent with, not the internal member that holds them.
json::Value Shown(const json::Value& item) {
  const json::Value* submitted = item.Find("submitted");
  const json::Object* members = item.AsObject();
  if (submitted == nullptr || members == nullptr) return item;
  json::Value shown(json::Object{});
  for (const auto& [name, value] : *members) {
    if (name == "submitted") continue;
    shown.Append(name, name == "settings" ? *submitted : value);
  }
  return shown;
}

std::string EntryHeader(size_t i, size_t n, const json::Value& item) {
  return "\n" + std::string(kSeparator) + "\n开始第 " + std::to_string(i + 1) +
         " 个因子模拟 (共 " + std::to_string(n) + " 个)\n因子: " + ValueText(Shown(item)) + "\n" +
         kSeparator + "\n";
}

std::string Earlier(const SimulationResult& r) {
  return "已有成功的模拟 (Alpha ID: " + r.AlphaID + ", " + r.Timestamp + ")";
}

}  // namespace

TextView::TextView(Console* out, Console* errors) : out_(out), errors_(errors) {}

std::string TextView::Prefix(size_t entry) const {
  if (entry == kNoEntry || !parallel_) return "";
  return "[" + std::to_string(entry + 1) + "/" + std::to_string(entries_) + "] ";
}

void TextView::Entry(size_t entry, const std::string& text) {
  out_->Write(Prefixed(text, Prefix(entry)));
}

void TextView::StageBegun(Stage stage) {
  switch (stage) {
    case Stage::kLoadingAccount: out_->Write("正在加载账号配置...\n"); break;
    case Stage::kLoadingAlphas: out_->Write("正在加载Alpha表达式...\n"); break;
    case Stage::kLoggingIn: out_->Write("\n正在登录Tavrin API...\n"); break;
  }
}

void TextView::StartFailed(const std::string& message, const std::string&) {
  out_->Write(message + "\n");
}

void TextView::Resuming(const std::string& batch, size_t done, size_t n) {
  out_->Write(ResumingLine(batch, done, n));
}

void TextView::MaybeSubmittedTwice(const std::vector<size_t>& positions) {
  out_->Write(SubmittedTwiceLine(positions));
}

void TextView::UnfinishedHint(const std::string& batch) {
  out_->Write("提示: " + batch +
              " 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume 继续；"
              "本次重新运行全部表达式\n");
}

void TextView::PlanTold(size_t combinations, const std::string& options, size_t submissions) {
  out_->Write("设置组合: " + std::to_string(combinations) + " 种（" + options + "），共 " +
              std::to_string(submissions) + " 次提交\n");
}

void TextView::LoginAnswered(long status) {
  out_->Write("登录状态: " + std::to_string(status) + "\n" + (status == 201 ? "登录成功!\n" : ""));
}

void TextView::BatchStarted(const BatchBegin& start) {
  entries_ = start.entries;
  parallel_ = start.parallel > 1;
  if (start.simulating) out_->Write("\n开始Alpha因子模拟...\n");
}

void TextView::EntrySkipped(size_t i, size_t, const SimulationResult& earlier) {
  out_->Write("跳过第 " + std::to_string(i + 1) + " 个因子: " + Earlier(earlier) + "\n");
}

void TextView::EntryRefetching(size_t i, size_t, const SimulationResult& earlier) {
  out_->Write("第 " + std::to_string(i + 1) + " 个因子" + Earlier(earlier) +
              "，但没有指标，重新获取指标\n");
}

void TextView::ShowProgress(ProgressSource progress) {
  if (!progress) {
    out_->StopStatus();
    return;
  }
  out_->SetStatus([progress](int columns) { return StatusLine(progress(), columns); });
}

void TextView::Pausing(double seconds) {
  out_->Write("\n等待 " + FormatFixed(seconds, 2) + " 秒后开始下一个...\n");
}

void TextView::FewerWorkers(size_t running) {
  out_->Write("警告: 无法启动更多线程，同时运行 " + std::to_string(running) + " 个\n");
}

void TextView::BatchStopping(const std::string& haltedBy) {
  out_->Write(haltedBy.empty() ? "\n已中断，正在保存已完成的结果...\n"
                               : "\n" + HaltedLine(haltedBy) + "正在保存已完成的结果...\n");
}

void TextView::BatchEnded(const BatchEnd& end) {
  out_->Write(SummaryLines(*end.results, end.totalSeconds));
  out_->Write(end.resultsFile ? SavedLine(*end.resultsFile)
                              : SaveFailedLine(end.saveFailure, end.recordsKeptAt));
}

void TextView::UnfinishedKept(const std::string& batch) {
  out_->Write("未完成的批次记录在 " + batch + "，可用 tavrin-batch --resume 继续\n");
}

void TextView::Warning(const std::string& line) { errors_->Write(line + "\n"); }

void TextView::EntryBegun(size_t i, size_t n, const json::Value& entry) {
  Entry(i, EntryHeader(i, n, entry));
}

void TextView::EntryFinished(size_t i, size_t, const EntryEnd& end) {
  StyledText shown = Prefixed(ResultLines(*end.record), Prefix(i));
  for (size_t k : end.repeats) {
    shown.Plain(Prefix(k) + "跳过第 " + std::to_string(k + 1) + " 个因子: 与第 " +
                std::to_string(i + 1) + " 个因子相同，沿用其结果\n");
  }
  out_->Write(shown);
}

void TextView::Retrying(size_t entry, const RetryNote& r) {
  Entry(entry, RetryLine(r.retry, r.retries, r.seconds, RequestName(r.request), r.reason));
}

void TextView::Busy(size_t entry, const BusyWait& w) {
  std::string text = "模拟提交状态: 429\n平台同时运行的模拟已满，" + FormatFixed(w.seconds, 2) +
                     " 秒后重新提交\n";
  if (w.first) {
    text += "平台的消息: " + w.platformMessage + "（本批次没有运行中的模拟，最多等待 " +
            FormatFixed(w.limit, 0) + " 秒）\n";
  }
  Entry(entry, text);
}

void TextView::SubmissionAnswered(size_t entry, long status, std::optional<double> gaveUpAfter) {
  std::string text = "模拟提交状态: " + std::to_string(status) + "\n";
  if (gaveUpAfter) {
    text += "本批次没有运行中的模拟，平台仍然已满 (已等待 " + FormatFixed(*gaveUpAfter, 2) +
            " 秒)，不再重新提交\n";
  }
  Entry(entry, text);
}

void TextView::Following(size_t entry, const std::string& location, bool resumed) {
  Entry(entry, (resumed ? "继续查询进度: " : "进度URL: ") + location + "\n");
}

void TextView::Waiting(size_t entry, double seconds) {
  Entry(entry, "等待 " + FormatFixed(seconds, 2) + " 秒...\n");
}

void TextView::UnexpectedAnswer(size_t entry, const std::string& text) {
  Entry(entry, "当前状态: " + text + "\n");
}

void TextView::AlphaMade(size_t entry, const std::string& alphaID) {
  Entry(entry, "生成的Alpha ID: " + alphaID + "\n");
}

void TextView::FiguresFailed(size_t entry, const std::string& failure) {
  Entry(entry, "警告: 获取Alpha指标失败: " + failure + "\n");
}
