#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "batch.h"
#include "config.h"
#include "files.h"
#include "history.h"
#include "json_reader.h"
#include "json_writer.h"
#include "protocol.h"
#include "outcome_lines.h"
#include "results_file.h"
#include "status_line.h"
#include "sweep.h"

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

std::string HistoryBatchName(const std::string& historyPath, int64_t id) {
  return historyPath + " 批次 " + std::to_string(id);
}

namespace {

// The request an entry (its compact form) is submitted as.
SimulationRequest SubmittedRequest(std::string_view compact) {
  SimulationRequest r;
  Result<json::Value> v = json::ParseDocument(compact);
  if (!v.ok()) return r;
  const json::Value* e = v.value().Find("expression");
  if (e != nullptr && e->AsString() != nullptr) r.Regular = *e->AsString();
  r.Settings = SubmittedSettings(v.value());
  return r;
}

// The run's options, as the history keeps them; with --set or --sweep, the
// plan's "set" and "sweep" too (for --resume).
std::string BatchOptionsJson(const RunSettings& o, const SettingsPlan& plan) {
  json::Value v(json::Object{});
  v.Append("parallel", json::Value(static_cast<int64_t>(o.parallel)));
  v.Append("resume", json::Value(o.resume));
  v.Append("skip_done", json::Value(o.skipDone));
  if (!plan.empty()) {
    json::Value planned = ToJson(plan);
    for (json::Member& m : *planned.AsObject()) v.Append(m.first, std::move(m.second));
  }
  return json::WriteCompact(v);
}

// The entries of `listed` (unexpanded) under `plan`.
Entries Expanded(const Entries& listed, const SettingsPlan& plan) {
  Entries out;
  for (size_t i = 0; i < listed.size(); ++i) {
    Result<json::Value> v = json::ParseDocument(listed.At(i));
    ExpandEntry(v.ok() ? std::move(v.value()) : json::Value(json::Object{}), plan,
                [&](json::Value&& e) { out.Add(json::WriteCompact(e)); });
  }
  out.ShrinkToFit();
  return out;
}

// The plan that the newest unfinished batch of the list `digest` began
// with (the one --resume takes up), if the history names one.
std::optional<SettingsPlan> BegunPlan(History& history, const std::string& digest) {
  Result<std::vector<BatchInfo>> batches = history.Batches();
  if (!batches.ok()) return std::nullopt;
  for (auto b = batches.value().rbegin(); b != batches.value().rend(); ++b) {
    if (b->kind != "run" || b->endedAt || b->listDigest != digest) continue;
    Result<json::Value> options = json::ParseDocument(b->options);
    if (!options.ok()) return SettingsPlan();
    Result<SettingsPlan> plan = DecodeSettingsPlan(options.value());
    return plan.ok() ? plan.value() : SettingsPlan();
  }
  return std::nullopt;
}

// Whether files can be made in `dir` (made when missing): when not, the
// results file cannot be saved either, and its failure says so.
bool FolderWritable(const std::string& dir, Env* env) {
  struct stat st;
  return MakeDirectories(dir, env).ok() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace

int RunProgram(const RunSettings& o, Env* baseEnv, Console* console, std::ostream* errorStream) {
  LineStream out(*console, "");
  std::ostream& errors = errorStream != nullptr ? *errorStream : std::cerr;

  out << "正在加载账号配置...\n";
  Result<AccountConfig> config = LoadAccountConfig(
      o.accountFile, o.getenv, [&](const std::string& line) { errors << line << std::endl; });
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
  // --set, --sweep: the batch's entries are the list's expanded. A resumed
  // batch is expanded by the plan it began with, once the history is read
  // (below).
  SettingsPlan plan = o.plan;
  auto tellPlan = [&](size_t submissions) {
    if (plan.empty()) return;
    out << "设置组合: " << plan.Combinations() << " 种（" << PlanOptionsText(plan) << "），共 "
        << submissions << " 次提交\n";
  };
  // Its size is known before the list is expanded: too large a sweep is
  // refused, a large one sent only once confirmed (a resumed batch was when
  // it began).
  if (!plan.empty() && !o.resume) {
    const size_t total = SubmissionCount(expressions.size(), plan);
    tellPlan(total);
    if (total > kMostSubmissions) {
      out << "无法运行: 共 " << total << " 次提交，超过 " << kMostSubmissions << " 次\n";
      return 1;
    }
    if (!plan.sweep.empty() && total > kMostUnconfirmedSubmissions && !o.yes) {
      const std::string count = std::to_string(total);
      if (!o.confirm || !o.confirm("将提交 " + count + " 次模拟，确定要发送吗？[y/N] ")) {
        out << "未发送: 共 " << count << " 次提交，超过 " << kMostUnconfirmedSubmissions
            << " 次；确认后加 --yes 运行\n";
        return 1;
      }
    }
  }
  Entries listed;
  if (o.resume) {
    listed = std::move(expressions);
    expressions = Entries();
  } else if (!plan.empty()) {
    expressions = Expanded(expressions, plan);
  }
  size_t n = expressions.size();

  // An unfinished batch of this list: finished with --resume, pointed out
  // without it. Only a history that is there is searched: a run that ends
  // before its batch leaves the folder as it was.
  const std::string historyPath = o.resultDir + "/history.sqlite";
  std::unique_ptr<History> history;
  std::optional<History::TakenUp> resumed;
  bool historyTold = false;  // the warning about it is given
  auto warnHistory = [&](const std::string& why) {
    if (historyTold) return;
    historyTold = true;
    errors << "警告: 无法使用历史记录，本批次的进度不会被记录: " << why << std::endl;
  };
  const HistoryOptions historyOptions{baseEnv, o.historyBusyTimeoutMs};
  auto openHistory = [&]() -> std::string {
    History::Opening h = History::Open(historyPath, historyOptions);
    if (!h.keptAside.empty()) {
      errors << "警告: " << historyPath << " 已损坏，已移至 " << h.keptAside << "，新建了历史记录"
             << std::endl;
    }
    history = std::move(h.history);
    return h.failure;
  };
  const std::string noBatch = "无法继续: " + o.resultDir + "/ 下没有这份 alphas.json 未完成的批次\n";
  if (FileIsMissing(historyPath)) {
    if (o.resume) {
      out << noBatch;
      return 1;
    }
  } else {
    const std::string failure = openHistory();
    if (o.resume && history) {
      // The plan the batch began with (capped then); without one, the
      // plan given.
      std::optional<SettingsPlan> begun = BegunPlan(*history, digest);
      if (begun && !(*begun == plan)) {
        if (!plan.empty()) {
          errors << "警告: --resume 按批次开始时的设置继续（"
                 << (begun->empty() ? "没有 --set 和 --sweep" : PlanOptionsText(*begun))
                 << "），忽略本次给出的 " << PlanOptionsText(plan) << std::endl;
        }
        plan = *begun;
      }
      if (SubmissionCount(listed.size(), plan) > kMostSubmissions) {
        out << noBatch;
        return 1;
      }
      expressions = plan.empty() ? std::move(listed) : Expanded(listed, plan);
      n = expressions.size();
    }
    Result<BatchSearch> found =
        history ? history->FindUnfinished(digest, n) : Result<BatchSearch>(Failure{failure});
    if (!found.ok()) {
      if (o.resume) {
        out << "无法继续: " << found.failure() << "\n";
        return 1;
      }
      // Told once the batch begins (if it does).
    } else if (o.resume) {
      const BatchSearch& f = found.value();
      if (!f.match) {
        std::string why;
        for (const PassedOver& p : f.passedOver) {
          if (p.why == PassedOver::kSuperseded) {
            why = "无法继续: " + HistoryBatchName(historyPath, p.id) + " 未完成，但之后的批次 " +
                  std::to_string(p.by) + " 已运行完这份 alphas.json\n";
          } else if (p.why == PassedOver::kPublished) {
            why = "无法继续: " + HistoryBatchName(historyPath, p.id) + " 已完成，结果已保存到 " +
                  p.resultsFile + "\n";
          }
          if (!why.empty()) break;
        }
        if (why.empty() && !f.others.empty()) {
          why = "无法继续: " + HistoryBatchName(historyPath, f.others.front().id) +
                " 属于另一份 alphas.json（列表已更改），没有这份列表未完成的批次\n";
        }
        out << (why.empty() ? noBatch : why);
        return 1;
      }
      // Taken before anything is sent: a batch that a live process runs, or
      // whose steps cannot be recorded, is not resumed.
      Result<History::TakenUp> taken = history->TakeUp(f.match->id, n);
      if (!taken.ok()) {
        out << "无法继续: " << taken.failure() << "\n";
        return 1;
      }
      resumed = std::move(taken.value());
      out << "继续未完成的批次 " << HistoryBatchName(historyPath, resumed->batch->id())
          << ": 已完成 " << resumed->state.Done() << "/" << n << " 个\n";
      const std::vector<size_t> twice = resumed->state.MaybeSubmittedTwice();
      if (!twice.empty()) {
        std::string which;
        for (size_t i : twice) which += (which.empty() ? "第 " : "、") + std::to_string(i);
        const std::string notice =
            "注意: " + which + " 个因子在上次中断时正在提交，平台可能已收到；本次重新提交，可能模拟两次";
        out << notice << "\n";
        // --quiet and --json drop the regular text: the notice goes to
        // standard error then, since a script must not miss it.
        if (console->Muted()) errors << notice << std::endl;
      }
    } else if (found.value().match) {
      out << "提示: " << HistoryBatchName(historyPath, found.value().match->id)
          << " 记录着这份 alphas.json 未完成的批次，可用 tavrin-batch --resume 继续；"
             "本次重新运行全部表达式\n";
    }
  }

  listed = Entries();
  if (o.resume) tellPlan(n);

  // --skip-done with a history that cannot be written (read-only, of a
  // newer program): it is read for the lookup. One that cannot be read
  // either would make every earlier success run again: nothing is sent.
  std::unique_ptr<History> lookup;
  if (o.skipDone && !history && !FileIsMissing(historyPath)) {
    History::Opening r = History::OpenToRead(historyPath, historyOptions);
    if (!r.history) {
      out << "无法使用 --skip-done: 无法读取历史记录: " << r.failure << "\n";
      return 1;
    }
    lookup = std::move(r.history);
  }

  // Every wait of the run shows on the status line (of a terminal).
  WaitsShown env(baseEnv);
  ClientSettings clientSettings = o.client;
  if (o.parallel > 1) clientSettings.showWaits = false;
  std::unique_ptr<TavrinClient> client = NewTavrinClient(
      config.value().Username, config.value().Password, clientSettings, &env, &out);
  // A resumed batch whose every entry is done only needs its results file.
  const bool allDone = resumed && resumed->state.Done() == n;
  if (!allDone) {
    out << "\n正在登录Tavrin API...\n";
    if (Status s = client->Login(); !s.ok()) {
      out << "登录失败: " << s.failure() << "\n";
      return 1;
    }
    out << "\n开始Alpha因子模拟...\n";
  }
  RunEvents noEvents;  // run events: nobody told unless the settings name someone
  RunEvents* const events = o.events != nullptr ? o.events : &noEvents;
  events->BatchStarted(n, o.alphaFile, digest);

  const double batchStart = env.NowSeconds();
  env.ArmInterrupts();

  // The history: the durable store of the batch in flight. A batch goes on
  // without it when it cannot be opened or written, and says so on standard
  // error, unless the results folder itself cannot be written (the save's
  // failure at the end says that).
  std::unique_ptr<HistoryBatch> owned;
  if (resumed) {
    owned = std::move(resumed->batch);
  } else {
    std::string failure = history ? "" : openHistory();
    if (history) {
      BatchStart start{o.alphaFile, digest, BatchOptionsJson(o, plan)};
      Result<std::unique_ptr<HistoryBatch>> b =
          history->Begin(start, n, [&](size_t i) { return SubmittedRequest(expressions.At(i)); });
      if (b.ok()) {
        owned = std::move(b.value());
      } else {
        failure = b.failure();
      }
    }
    if (!owned && FolderWritable(o.resultDir, baseEnv)) warnHistory(failure);
  }

  Batch batch(&env, console, &errors, &expressions, resumed ? &resumed->state : nullptr,
              owned.get(), o.parallel > 1, batchStart);
  if (o.skipDone && batch.HasEntriesToRun()) {
    if (History* found = history ? history.get() : lookup.get()) {
      batch.SkipDone(
          [&](const std::string& expression, const SimulationSettings& settings) {
            return found->FindSuccess(expression, settings);
          },
          out);
    } else if (FolderWritable(o.resultDir, baseEnv)) {
      warnHistory("--skip-done 需要历史记录");
    }
  }
  batch.SetEvents(events);  // run events
  console->SetStatus([&batch](int columns) { return StatusLine(batch.Progress(), columns); });
  if (!batch.HasEntriesToRun()) {
    // Nothing to run (all done or skipped).
  } else if (o.parallel > 1) {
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
  // Stopped because a submitting mark could not be written, not by an
  // interrupt: saved as a batch cut short, for --resume; exit status 1.
  const std::string halted = batch.HaltedBy();

  const double totalTime = env.NowSeconds() - batchStart;
  if (!halted.empty()) {
    const std::string why =
        "已停止提交: 无法在历史记录中标记提交，未发送的模拟可用 tavrin-batch --resume 继续: " + halted;
    out << "\n" << why << "\n正在保存已完成的结果...\n";
    // Not to be missed by a script under --quiet or --json either.
    if (console->Muted()) errors << why << std::endl;
  } else if (cutShort) {
    out << "\n已中断，正在保存已完成的结果...\n";
  }
  // The records whose step failed are written again: the batch is finished
  // in the history only when it holds every record of its results file.
  const bool recorded = owned && batch.RecordMissing();
  std::vector<size_t> positions;
  std::vector<SimulationResult> results = batch.TakeRecords(&positions);
  // With --set or --sweep, each record says what it ran with.
  if (!plan.empty()) {
    for (size_t j = 0; j < results.size(); ++j) {
      Result<json::Value> v = json::ParseDocument(expressions.At(positions[j]));
      results[j].Settings = ToJson(SubmittedSettings(v.ok() ? v.value() : json::Value()));
    }
  }
  out << SummaryLines(results, totalTime);
  // A submission that may have been received without an answer leaves the
  // batch unfinished in the history, as a cut-off one, for --resume.
  const bool whole = !cutShort && !batch.SubmissionUnanswered();
  // The file is the batch's before it is published: should the process end
  // before it says so, the history sees the file and the batch finished.
  Publishing publishing;
  std::string tried, triedSha;  // the last name told to the history
  if (owned) {
    publishing.before = [&](const std::string& name, const std::string& sha256) {
      tried = name, triedSha = sha256;
      batch.WarnIfHistoryFailed(owned->Publishing(name, sha256, whole && recorded));
    };
  }
  const std::string batchName = owned ? HistoryBatchName(historyPath, owned->id()) : "";
  // Named only while its file is there (the folder may have been removed).
  auto recordsKept = [&] { return recorded && !FileIsMissing(historyPath); };
  std::ostringstream saveLine;  // run events: the save's line, printed and told
  const bool saved = saveResults(saveLine, results, o.resultDir, recordsKept() ? batchName : "",
                                 &env, &publishing);
  out << saveLine.str();
  events->BatchEnded(results, totalTime, saveLine.str(),
                     cutShort && halted.empty() ? env.InterruptSignal() : 0);
  if (owned && !saved && !tried.empty() && whole) {
    // Named, perhaps, but not proven durable: not the batch's end, so that
    // --resume saves it again.
    batch.WarnIfHistoryFailed(owned->Publishing(tried, triedSha, false));
  }
  if (owned && saved) {
    if (whole && recorded) {
      batch.WarnIfHistoryFailed(owned->Finish(publishing.name, publishing.sha256));
    } else {
      // Cut short, or the history lacks records of the file: unfinished,
      // for --resume to complete.
      batch.WarnIfHistoryFailed(owned->Published(publishing.name, publishing.sha256));
      if (!cutShort && !recorded && !FileIsMissing(historyPath)) {
        errors << "警告: 历史记录缺少本批次的部分记录，" << batchName
               << " 保持未完成，可用 tavrin-batch --resume 补全" << std::endl;
      } else if (recordsKept()) {
        out << "未完成的批次记录在 " << batchName << "，可用 tavrin-batch --resume 继续\n";
      }
    }
  }
  if (!halted.empty()) return 1;
  return cutShort ? 128 + env.InterruptSignal() : 0;
}
