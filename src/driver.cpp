#include "driver.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>

#include "batch.h"
#include "config.h"
#include "journal.h"
#include "json_writer.h"
#include "outcome_lines.h"
#include "results_file.h"
#include "status_line.h"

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

int RunProgram(const RunSettings& o, Env* baseEnv, Console* console) {
  LineStream out(*console, "");

  out << "正在加载账号配置...\n";
  Result<AccountConfig> config = LoadAccountConfig(o.accountFile);
  if (!config.ok()) {
    out << config.failure() << "\n";
    return 1;
  }
  out << "正在加载Alpha表达式...\n";
  // The entries as they are read, each kept in its compact JSON form and
  // decoded when its turn comes: a long list costs little memory.
  std::string digest;
  Entries expressions;
  Status loaded = ForEachAlphaEntry(o.alphaFile, &digest, [&](json::Value&& entry) {
    std::vector<json::Value> one;
    one.push_back(std::move(entry));
    expressions.Add(json::WriteCompact(BuildExpressions(std::move(one)).front()));
  });
  if (!loaded.ok()) {
    out << loaded.failure() << "\n";
    return 1;
  }
  if (expressions.size() == 0) {
    out << "alphas.json 文件为空\n";
    return 1;
  }
  expressions.ShrinkToFit();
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
    out << "继续未完成的批次 " << resumed->path << ": 已完成 " << resumed->RecordCount() << "/" << n
        << " 个\n";
  } else if (found.match) {
    out << "提示: " << found.match->path
        << " 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume 继续；"
           "本次重新运行全部表达式\n";
  }

  // Every wait of the run shows on the status line (of a terminal).
  WaitsShown env(baseEnv);
  ClientSettings clientSettings = o.client;
  if (o.parallel > 1) clientSettings.showWaits = false;
  std::unique_ptr<TavrinClient> client = NewTavrinClient(
      config.value().Username, config.value().Password, clientSettings, &env, &out);
  out << "\n正在登录Tavrin API...\n";
  if (Status s = client->Login(); !s.ok()) {
    out << "登录失败: " << s.failure() << "\n";
    return 1;
  }
  out << "\n开始Alpha因子模拟...\n";
  RunEvents noEvents;  // run events: nobody told unless the settings name someone
  RunEvents* const events = o.events != nullptr ? o.events : &noEvents;
  events->BatchStarted(n, o.alphaFile, digest);

  const double batchStart = env.NowSeconds();
  env.ArmInterrupts();

  // The journal: what a cut-off batch needs to be finished. A run goes on
  // without one when it cannot be written, and says so.
  std::unique_ptr<Journal> journal;
  {
    Result<std::unique_ptr<Journal>> j =
        resumed ? Journal::Reopen(*resumed, &env) : Journal::Create(o.resultDir, digest, n, &env);
    if (j.ok()) {
      journal = std::move(j.value());
    } else {
      out << "警告: 无法写入批次记录，中断后将无法继续本批次: " << j.failure() << "\n";
    }
  }

  Batch batch(&env, console, &expressions, resumed ? &*resumed : nullptr, journal.get(),
              o.parallel > 1, batchStart);
  batch.SetEvents(events);  // run events
  console->SetStatus([&batch](int columns) { return StatusLine(batch.Progress(), columns); });
  if (o.parallel > 1 && batch.HasEntriesToRun()) {
    // One client, and so one connection, per simulation in flight.
    std::vector<std::unique_ptr<TavrinClient>> clients;
    size_t workers = std::min(static_cast<size_t>(o.parallel), batch.EntriesToRun());
    for (size_t w = 0; w < workers; ++w) clients.push_back(client->Twin());
    client.reset();
    batch.RunAtOnce(clients);
  } else {
    batch.RunInTurn(*client, out);
  }
  console->StopStatus();
  const bool cutShort = batch.CutShort();

  const double totalTime = env.NowSeconds() - batchStart;
  if (cutShort) out << "\n已中断，正在保存已完成的结果...\n";
  std::vector<SimulationResult> results = batch.TakeRecords();
  {
    std::ostringstream summary;
    printSummary(summary, results, totalTime);
    out << summary.str();
  }
  std::ostringstream saveLine;  // run events: the save's line, printed and told
  const bool saved =
      saveResults(saveLine, results, o.resultDir, journal ? journal->path() : "", &env);
  out << saveLine.str();
  events->BatchEnded(results, totalTime, saveLine.str(), cutShort ? env.InterruptSignal() : 0);
  if (journal && saved && !cutShort) {
    batch.WarnIfJournalFailed(journal->Remove());
  } else if (resumed && saved && !cutShort) {
    // The journal that could not be reopened: its batch is saved now.
    batch.WarnIfJournalFailed(RemoveJournal(resumed->path, &env));
  } else if (journal && saved) {
    out << "未完成的批次记录在 " << journal->path() << "，可用 tavrin-batch --resume 继续\n";
  }
  return cutShort ? 128 + env.InterruptSignal() : 0;
}
