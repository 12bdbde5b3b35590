#include "driver.h"

#include <iostream>
#include <optional>

#include "config.h"
#include "format.h"
#include "journal.h"
#include "report.h"
#include "results_file.h"

std::vector<json::Value> BuildExpressions(std::vector<json::Value> alphaList) {
  std::vector<json::Value> expressions;
  expressions.reserve(alphaList.size());
  for (json::Value& item : alphaList) {
    json::Value expr(json::Object{});
    json::Object* members = item.AsObject();
    for (auto [from, to] : {std::pair{"regular", "expression"}, std::pair{"settings", "settings"},
                            std::pair{"type", "type"}}) {
      json::Value value;
      if (members != nullptr) {
        // The last member of the name, as lookups see it; the entry is
        // consumed, so its value moves over.
        for (auto it = members->rbegin(); it != members->rend(); ++it) {
          if (it->first == from) {
            value = std::move(it->second);
            break;
          }
        }
      }
      expr.Append(to, std::move(value));
    }
    expressions.push_back(std::move(expr));
    item = json::Value();
  }
  return expressions;
}

namespace {

SimulationResult FailedRecord(const std::string& expression, const std::string& message,
                              double timeCost, std::string formattedTime) {
  SimulationResult r;
  r.Status = "failed";
  r.Expression = expression;
  r.Message = message;
  r.TimeCost = timeCost;
  r.FormattedTime = std::move(formattedTime);
  r.Timestamp = LocalTimestamp();
  return r;
}

}  // namespace

int RunProgram(DriverOptions o) {
  std::ostream& out = o.out != nullptr ? *o.out : std::cout;
  if (!o.now) o.now = MonotonicSeconds;
  auto interrupted = [&] { return o.interruptSignal && o.interruptSignal() != 0; };

  out << "正在加载账号配置...\n";
  Result<AccountConfig> config = LoadAccountConfig(o.accountFile);
  if (!config.ok()) {
    out << config.failure() << "\n";
    return 1;
  }
  out << "正在加载Alpha表达式...\n";
  std::string digest;
  Result<std::vector<json::Value>> alphaList = LoadAlphaList(o.alphaFile, &digest);
  if (!alphaList.ok()) {
    out << alphaList.failure() << "\n";
    return 1;
  }
  if (alphaList.value().empty()) {
    out << "alphas.json 文件为空\n";
    return 1;
  }
  std::vector<json::Value> expressions = BuildExpressions(std::move(alphaList.value()));
  const size_t n = expressions.size();

  // An unfinished batch of this list: finished with --resume, pointed out
  // without it.
  JournalSearch found = FindJournal(o.resultDir, digest, n);
  std::optional<JournalState> resumed;
  if (o.resume) {
    if (!found.match) {
      if (!found.others.empty()) {
        out << "无法继续: " << found.others.front()
            << " 属于另一份 alphas.json（列表已更改），没有这份列表未完成的批次\n";
      } else {
        out << "无法继续: " << o.resultDir << "/ 下没有这份 alphas.json 未完成的批次\n";
      }
      return 1;
    }
    resumed = std::move(found.match);
    out << "继续未完成的批次 " << resumed->path << ": 已完成 " << resumed->Done() << "/" << n
        << " 个\n";
  } else if (found.match) {
    out << "提示: " << found.match->path
        << " 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume 继续；"
           "本次重新运行全部表达式\n";
  }

  ClientOptions clientOptions = o.client;
  clientOptions.out = &out;
  if (o.interruptSignal) clientOptions.interrupted = interrupted;
  std::unique_ptr<TavrinClient> client =
      NewTavrinClient(config.value().Username, config.value().Password, clientOptions);
  out << "\n正在登录Tavrin API...\n";
  if (Status s = client->Login(); !s.ok()) {
    out << "登录失败: " << s.failure() << "\n";
    return 1;
  }
  out << "\n开始Alpha因子模拟...\n";

  const double batchStart = o.now();
  if (o.armInterrupts) o.armInterrupts();

  // The journal: what a cut-off batch needs to be finished. A run goes on
  // without one when it cannot be written (the results file reports the
  // directory's trouble at the end).
  std::unique_ptr<Journal> journal;
  {
    Result<std::unique_ptr<Journal>> j =
        resumed ? Journal::Reopen(*resumed) : Journal::Create(o.resultDir, digest, n);
    if (j.ok()) journal = std::move(j.value());
  }
  bool journalWarned = false;
  auto journaled = [&](const Status& s) {
    if (s.ok() || journalWarned) return;
    journalWarned = true;
    out << "警告: 无法写入批次记录: " << s.failure() << "\n";
  };

  std::vector<std::optional<SimulationResult>> records(n);
  std::vector<size_t> toRun;
  for (size_t i = 0; i < n; ++i) {
    if (resumed && resumed->records[i]) {
      records[i] = resumed->records[i];
    } else {
      toRun.push_back(i);
    }
  }

  // Set when an interrupt cut the batch short: it came before an entry
  // began or while one ran. One that comes after the last entry finished
  // changes nothing.
  bool cutShort = false;
  for (size_t k = 0; k < toRun.size(); ++k) {
    const size_t i = toRun[k];
    if (interrupted()) {
      cutShort = true;
      break;
    }
    const json::Value& item = expressions[i];
    out << "\n" << kSeparator << "\n";
    out << "开始第 " << i + 1 << " 个因子模拟 (共 " << n << " 个)\n";
    out << "因子: " << json::Text(item) << "\n";
    out << kSeparator << "\n";

    const json::Value* e = item.Find("expression");
    std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
    const json::Value* s = item.Find("settings");
    const json::Value* settings = s != nullptr && s->IsObject() ? s : nullptr;

    RunHooks hooks;
    if (journal) {
      hooks.onLocation = [&, i](const std::string& l) { journaled(journal->Location(i + 1, l)); };
      hooks.onAlphaID = [&, i](const std::string& a) { journaled(journal->AlphaID(i + 1, a)); };
    }
    const double entryStart = o.now();
    Result<SimulationResult> r =
        resumed && resumed->alphaIDs[i]
            ? client->FinishAlpha(expression, *resumed->alphaIDs[i])
        : resumed && resumed->locations[i]
            ? client->ContinueSimulation(expression, *resumed->locations[i], hooks)
            : client->SimulateAlpha(expression, settings, hooks);
    if (interrupted()) cutShort = true;
    SimulationResult record;
    if (!r.ok() && cutShort) {
      double elapsed = o.now() - entryStart;
      record = FailedRecord(expression, kInterruptedText, elapsed, formatTime(elapsed));
    } else if (!r.ok()) {
      record = FailedRecord(expression, r.failure(), 0, "0秒");
    } else {
      record = r.value();
    }
    // The entry that an interrupt cut short is not finished: a resumed run
    // takes it up from its last journaled step.
    if (journal && !cutShort) journaled(journal->Record(i + 1, record));
    records[i] = record;
    printResult(out, record);
    if (cutShort) break;

    if (k + 1 < toRun.size()) {
      out << "\n等待 " << FormatFixed(kPauseSeconds, 2) << " 秒后开始下一个...\n";
      if (o.pause) o.pause(kPauseSeconds);
    }
  }
  const double totalTime = o.now() - batchStart;
  if (cutShort) out << "\n已中断，正在保存已完成的结果...\n";
  std::vector<SimulationResult> results;
  for (std::optional<SimulationResult>& r : records) {
    if (r) results.push_back(std::move(*r));
  }
  printSummary(out, results, totalTime);
  SaveOptions save = o.save;
  if (journal) save.recordsKeptAt = journal->path();
  bool saved = saveResults(out, results, o.resultDir, save);
  if (journal && saved && !cutShort) {
    journaled(journal->Remove());
  } else if (journal && saved) {
    out << "未完成的批次记录在 " << journal->path() << "，可用 tavrin-batch --resume 继续\n";
  }
  return cutShort ? 128 + o.interruptSignal() : 0;
}
