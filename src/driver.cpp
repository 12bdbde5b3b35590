#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "config.h"
#include "files.h"
#include "history.h"
#include "history_schema.h"
#include "json_reader.h"
#include "json_writer.h"
#include "outcome_lines.h"
#include "protocol.h"
#include "results_file.h"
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

std::string HistoryBatchName(const std::string& historyPath, int64_t id, Language lang) {
  return Say(lang, Msg::kBatchName, {historyPath, std::to_string(id)});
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

// Why the run ends before its batch: its one line and its code.
struct Stop {
  std::string message, code;
};

// The history's settings for the run.
HistorySettings HistorySettingsOf(const RunSettings& o, Env* env) {
  HistorySettings h(env);
  h.busyTimeoutMs = o.historyBusyTimeoutMs;
  h.language = o.language;
  return h;
}

// What the phases of a run share.
struct RunState {
  RunState(const RunSettings& settings, Env* env, RunReporter* reporter)
      : o(settings),
        env(env),
        reporter(reporter),
        historyPath(settings.resultDir + "/history.sqlite"),
        historyOptions(HistorySettingsOf(settings, env)),
        plan(settings.plan) {}

  const RunSettings& o;
  Env* const env;
  RunReporter* const reporter;
  const std::string historyPath;
  const HistorySettings historyOptions;

  AccountConfig account;
  std::string digest;  // the alpha list's SHA-256
  Entries entries;
  // --set, --sweep: the batch's entries are the list's expanded. A resumed
  // batch is expanded by the plan it began with, once the history is read;
  // until then `listed` holds the list.
  SettingsPlan plan;
  Entries listed;
  std::unique_ptr<History> history;        // the history, once opened
  std::shared_ptr<void> historyHeld;       // the history held shared when it could not be opened
  std::optional<History::TakenUp> resumed;  // --resume's batch
  std::unique_ptr<History> lookup;         // --skip-done's, read-only
  std::unordered_map<size_t, PriorSuccess> priors;  // --skip-done's finds, by entry
  int64_t runningOfList = 0;  // a batch of the list run elsewhere, seen by Begin
  bool historyTold = false;                // the warning about it is given
  std::string keptAside;                   // where a damaged history went

  size_t n() const { return entries.size(); }
  // A resumed batch whose every entry is done only needs its results file.
  bool allDone() const { return resumed && resumed->state.Done() == n(); }
  std::string BatchName(int64_t id) const { return HistoryBatchName(historyPath, id, o.language); }
  std::string Say(Msg id, std::initializer_list<std::string_view> args = {}) const {
    return ::Say(o.language, id, args);
  }

  void WarnHistory(const std::string& why) {
    if (historyTold) return;
    historyTold = true;
    reporter->Warned(Notice{Msg::kHistoryUnusable, {why}});
  }
  // Opens the history (made if missing); "" or why it cannot be used.
  std::string OpenHistory() {
    History::Opening h = History::Open(historyPath, historyOptions);
    if (!h.keptAside.empty()) {
      reporter->Warned(Notice{Msg::kHistoryKeptAside, {historyPath, h.keptAside}});
      keptAside = h.keptAside;
    }
    history = std::move(h.history);
    historyHeld = std::move(h.held);
    return h.failure;
  }
};

// The account and the alpha list; each entry kept in its compact JSON
// form and decoded when its turn comes, so that a long list costs little
// memory.
std::optional<Stop> LoadInputs(RunState& run) {
  const RunSettings& o = run.o;
  run.reporter->StageBegun(Stage::kLoadingAccount);
  Result<AccountConfig> config = LoadAccountConfig(
      o.accountFile, o.getenv, run.env,
      [&](const std::string& line) { run.reporter->Warning(line); }, o.language);
  if (!config.ok()) return Stop{config.failure(), kInputCode};
  run.account = std::move(config.value());
  run.reporter->StageBegun(Stage::kLoadingAlphas);
  Status loaded = ForEachAlphaEntry(
      o.alphaFile, run.env, &run.digest,
      [&](json::Value&& entry) {
        std::vector<json::Value> one;
        one.push_back(std::move(entry));
        run.entries.Add(json::WriteCompact(BuildExpressions(std::move(one)).front()));
      },
      true, o.language);
  if (!loaded.ok()) return Stop{loaded.failure(), kInputCode};
  if (run.entries.size() == 0) return Stop{run.Say(Msg::kListEmpty), kInputCode};
  run.entries.ShrinkToFit();
  if (o.resume) {
    run.listed = std::move(run.entries);
    run.entries = Entries();
    return std::nullopt;
  }
  if (run.plan.empty()) return std::nullopt;
  // Its size is known before the list is expanded: too large a sweep is
  // refused, a large one sent only once confirmed (a resumed batch was when
  // it began).
  const size_t total = SubmissionCount(run.entries.size(), run.plan);
  run.reporter->PlanTold(run.plan.Combinations(), PlanOptionsText(run.plan), total);
  if (total > kMostSubmissions) {
    return Stop{
        run.Say(Msg::kDryRunTooMany, {std::to_string(total), std::to_string(kMostSubmissions)}),
        kInputCode};
  }
  if (!run.plan.sweep.empty() && total > kMostUnconfirmedSubmissions && !o.yes) {
    const std::string count = std::to_string(total);
    if (!o.confirm || !o.confirm(run.Say(Msg::kConfirmSubmissions, {count}))) {
      return Stop{run.Say(Msg::kNotConfirmed, {count, std::to_string(kMostUnconfirmedSubmissions)}),
                  kInputCode};
    }
  }
  run.entries = Expanded(run.entries, run.plan);
  return std::nullopt;
}

// --resume: the list expanded by the plan its batch began with (without
// one, the plan given); false when that plan is too large.
bool ExpandResumed(RunState& run) {
  if (run.history) {
    std::optional<SettingsPlan> begun = BegunPlan(*run.history, run.digest);
    if (begun && !(*begun == run.plan)) {
      if (!run.plan.empty()) {
        run.reporter->Warned(
            Notice{Msg::kResumeIgnoresPlan,
                   {begun->empty() ? run.Say(Msg::kNoPlan) : PlanOptionsText(*begun),
                    PlanOptionsText(run.plan)}});
      }
      run.plan = *begun;
    }
  }
  if (SubmissionCount(run.listed.size(), run.plan) > kMostSubmissions) return false;
  run.entries = run.plan.empty() ? std::move(run.listed) : Expanded(run.listed, run.plan);
  run.listed = Entries();
  return true;
}

// Why --resume finds no batch of this list to take up.
std::string NothingToResume(const RunState& run, const BatchSearch& f) {
  for (const PassedOver& p : f.passedOver) {
    if (p.why == PassedOver::kSuperseded) {
      return run.Say(Msg::kResumeSuperseded, {run.BatchName(p.id), std::to_string(p.by)});
    }
    if (p.why == PassedOver::kPublished) {
      return run.Say(Msg::kResumePublished, {run.BatchName(p.id), p.resultsFile});
    }
  }
  if (!f.others.empty()) {
    return run.Say(Msg::kResumeOtherList, {run.BatchName(f.others.front().id)});
  }
  return run.Say(Msg::kResumeNone, {run.o.resultDir});
}

// --skip-done's refusal beside batch `id` of the list, run by a live
// process: each would submit what the other has not finished.
Stop BesideRunning(const RunState& run, int64_t id) {
  return Stop{run.Say(Msg::kSkipDoneBesideRunningBatch, {run.BatchName(id)}),
              CodeName(Code::kBusy)};
}

// The unfinished batch of this list: taken up with --resume (before
// anything is sent: a batch that a live process runs, or whose steps
// cannot be recorded, is not resumed), pointed out without it. Only a
// history that is there is searched: a run that ends before its batch
// leaves the folder as it was. Then --skip-done's history.
std::optional<Stop> FindBatch(RunState& run) {
  const RunSettings& o = run.o;
  if (FileIsMissing(run.historyPath)) {
    if (o.resume) return Stop{NothingToResume(run, BatchSearch{}), kResumeCode};
  } else {
    const std::string failure = run.OpenHistory();
    if (o.resume && !ExpandResumed(run)) {
      return Stop{NothingToResume(run, BatchSearch{}), kResumeCode};
    }
    const size_t n = run.n();
    Result<BatchSearch> found = run.history ? run.history->FindUnfinished(run.digest, n)
                                            : Result<BatchSearch>(Failure{failure});
    if (!found.ok()) {
      // Without --resume, told once the batch begins (if it does).
      if (o.resume) return Stop{run.Say(Msg::kCannotResume, {found.failure()}), kHistoryCode};
    } else if (o.resume) {
      const BatchSearch& f = found.value();
      if (!f.match) return Stop{NothingToResume(run, f), kResumeCode};
      Result<History::TakenUp> taken = run.history->TakeUp(f.match->id, n);
      if (!taken.ok()) {
        return Stop{run.Say(Msg::kCannotResume, {taken.failure()}),
                    taken.Is(Code::kBusy) ? CodeName(Code::kBusy) : kHistoryCode};
      }
      run.resumed = std::move(taken.value());
      run.reporter->Resuming(run.BatchName(run.resumed->batch->id()), run.resumed->state.Done(),
                             n);
      const std::vector<size_t> twice = run.resumed->state.MaybeSubmittedTwice();
      if (!twice.empty()) run.reporter->MaybeSubmittedTwice(twice);
    } else if (found.value().match) {
      // --skip-done beside a batch of the list that is running: each would
      // submit what the other has not finished yet.
      if (o.skipDone && run.history->Owned(found.value().match->id)) {
        return BesideRunning(run, found.value().match->id);
      }
      run.reporter->UnfinishedHint(run.BatchName(found.value().match->id));
    }
  }
  if (o.resume && !run.plan.empty()) {
    run.reporter->PlanTold(run.plan.Combinations(), PlanOptionsText(run.plan), run.n());
  }
  // --skip-done with a history that cannot be written (read-only, of a
  // newer program), or one found damaged and kept aside: it is read for the
  // lookup. One that cannot be read either would make every earlier
  // success run again: nothing is sent.
  if (o.skipDone && (!run.history || !run.keptAside.empty()) &&
      !FileIsMissing(run.keptAside.empty() ? run.historyPath : run.keptAside)) {
    History::Opening r = History::OpenToRead(
        run.keptAside.empty() ? run.historyPath : run.keptAside, run.historyOptions);
    if (!r.history) {
      return Stop{run.Say(Msg::kSkipDoneUnreadable, {r.failure}), kHistoryCode};
    }
    run.lookup = std::move(r.history);
  }
  return std::nullopt;
}

// --skip-done: the earlier successes of the entries to run, looked up in
// one read before anything is begun or sent; a lookup that fails stops the
// run then (nothing could tell what is done).
std::optional<Stop> LookUpDone(RunState& run) {
  History* found = run.lookup ? run.lookup.get() : run.history.get();
  if (!run.o.skipDone || found == nullptr) return std::nullopt;  // no history: nothing done
  std::vector<size_t> wanted;
  for (size_t i = 0; i < run.n(); ++i) {
    if (!run.resumed || !run.resumed->state.records[i]) wanted.push_back(i);
  }
  SettingsForms forms;
  Status s = found->FindSuccesses(
      wanted.size(),
      [&](size_t k) {
        SimulationRequest r = SubmittedRequest(run.entries.At(wanted[k]));
        return std::make_pair(std::move(r.Regular), forms.Of(r.Settings).text());
      },
      [&](size_t k, PriorSuccess&& p) {
        // Found in another file than the batch's (a history kept aside):
        // its row is not this history's to refer to, so the outcome is
        // recorded as a copy.
        if (found != run.history.get()) p.batchId = 0, p.position = 0;
        run.priors.emplace(wanted[k], std::move(p));
      });
  if (!s.ok()) return Stop{run.Say(Msg::kSkipDoneUnreadable, {s.failure()}), kHistoryCode};
  return std::nullopt;
}

// The login, unless every entry is done.
std::optional<Stop> LogIn(RunState& run, TavrinClient& client) {
  if (run.allDone()) return std::nullopt;
  run.reporter->StageBegun(Stage::kLoggingIn);
  if (Status s = client.Login(); !s.ok()) {
    return Stop{run.Say(Msg::kLoginFailed, {s.failure()}), CodeName(s.code())};
  }
  return std::nullopt;
}

// The batch in the history: the one taken up, or a new one begun. A batch
// goes on without it when it cannot be opened or written, and says so on
// standard error, unless the results folder itself cannot be written (the
// save's failure at the end says that).
std::unique_ptr<HistoryBatch> OpenBatch(RunState& run) {
  if (run.resumed) return std::move(run.resumed->batch);
  std::unique_ptr<HistoryBatch> owned;
  std::string failure = run.history ? "" : run.OpenHistory();
  if (run.history) {
    BatchStart start{run.o.alphaFile, run.digest, BatchOptionsJson(run.o, run.plan)};
    // --skip-done beside a batch of the list begun since FindBatch looked
    // (two runs started at once): the second refuses, nothing begun.
    if (run.o.skipDone) start.runningOfList = &run.runningOfList;
    // --skip-done's earlier successes with their figures, which the batch
    // skips, written with the batch's rows (one write of each row).
    auto skipped = [&](size_t i) -> const PriorSuccess* {
      auto it = run.priors.find(i);
      return it != run.priors.end() && it->second.record.Metrics ? &it->second : nullptr;
    };
    Result<std::unique_ptr<HistoryBatch>> b = run.history->Begin(
        start, run.n(), [&](size_t i) { return SubmittedRequest(run.entries.At(i)); },
        run.priors.empty() ? nullptr : std::function<const PriorSuccess*(size_t)>(skipped));
    if (b.ok()) {
      owned = std::move(b.value());
      for (auto& [i, prior] : run.priors) prior.recorded = prior.record.Metrics.has_value();
    } else if (run.runningOfList != 0) {
      return nullptr;  // the caller stops
    } else {
      failure = b.failure();
    }
  }
  if (!owned && FolderWritable(run.o.resultDir, run.env)) run.WarnHistory(failure);
  return owned;
}

// --skip-done's earlier successes (LookUpDone's) taken, then the entries
// left: one at a time, or one client (and so one connection) per
// simulation in flight.
void RunBatch(RunState& run, Batch& batch, std::unique_ptr<TavrinClient> client) {
  if (run.o.skipDone && batch.HasEntriesToRun()) {
    if (run.lookup || run.history) {
      batch.SkipDone([&](size_t i) -> std::optional<PriorSuccess> {
        auto it = run.priors.find(i);
        if (it == run.priors.end()) return std::nullopt;
        std::optional<PriorSuccess> prior = std::move(it->second);
        run.priors.erase(it);
        return prior;
      });
    } else if (FolderWritable(run.o.resultDir, run.env)) {
      run.WarnHistory(run.Say(Msg::kSkipDoneNeedsHistory));
    }
  }
  run.reporter->ShowProgress([&batch] { return batch.Progress(); });
  if (!batch.HasEntriesToRun()) {
    // Nothing to run (all done or skipped).
  } else if (run.o.parallel > 1) {
    std::vector<std::unique_ptr<TavrinClient>> clients;
    size_t workers = std::min(static_cast<size_t>(run.o.parallel), batch.EntriesToRun());
    for (size_t w = 0; w < workers; ++w) clients.push_back(client->Twin());
    client.reset();
    batch.RunAtOnce(clients);
  } else {
    batch.RunInTurn(*client);
  }
  run.reporter->ShowProgress(nullptr);
}

// The end: the records the history missed written again, the results
// file saved (the batch's in the history before it is published: should
// the process end before it says so, the history sees the file and the
// batch finished), the batch finished or left for --resume; the exit
// status.
int Publish(RunState& run, Batch& batch, HistoryBatch* owned, double totalTime) {
  const bool cutShort = batch.CutShort();
  // Stopped because a submitting mark could not be written, not by an
  // interrupt: saved as a batch cut short, for --resume; exit status 1.
  const std::string halted = batch.HaltedBy();
  if (cutShort || !halted.empty()) run.reporter->BatchStopping(halted);
  // The batch is finished in the history only when it holds every record
  // of its results file.
  const bool recorded = owned != nullptr && batch.RecordMissing();
  std::vector<SimulationResult> results = batch.TakeRecords();
  // A submission that may have been received without an answer leaves the
  // batch unfinished in the history, as a cut-off one, for --resume.
  const bool whole = !cutShort && !batch.SubmissionUnanswered();
  Publishing publishing;
  std::string tried, triedSha;  // the last name told to the history
  if (owned != nullptr) {
    publishing.before = [&](const std::string& name, const std::string& sha256) {
      tried = name, triedSha = sha256;
      batch.WarnIfHistoryFailed(owned->Publishing(name, sha256, whole && recorded));
    };
  }
  const std::string batchName = owned != nullptr ? run.BatchName(owned->id()) : "";
  // Named only while its file is there (the folder may have been removed).
  auto recordsKept = [&] { return recorded && !FileIsMissing(run.historyPath); };
  BatchEnd end;
  end.results = &results;
  end.totalSeconds = totalTime;
  end.recordsKeptAt = recordsKept() ? batchName : "";
  end.signal = cutShort && halted.empty() ? run.env->InterruptSignal() : 0;
  end.haltedBy = halted;
  Result<std::string> saved = saveResults(results, run.o.resultDir, run.env, &publishing);
  if (saved.ok()) {
    end.resultsFile = saved.value();
  } else {
    end.saveFailure = saved.failure();
  }
  run.reporter->BatchEnded(end);
  if (owned != nullptr && !saved.ok() && !tried.empty() && whole) {
    // Named, perhaps, but not proven durable: not the batch's end, so that
    // --resume saves it again.
    batch.WarnIfHistoryFailed(owned->Publishing(tried, triedSha, false));
  }
  if (owned != nullptr && saved.ok()) {
    if (whole && recorded) {
      batch.WarnIfHistoryFailed(owned->Finish(publishing.name, publishing.sha256));
    } else {
      // Cut short, or the history lacks records of the file: unfinished,
      // for --resume to complete.
      batch.WarnIfHistoryFailed(owned->Published(publishing.name, publishing.sha256));
      if (!cutShort && !recorded && !FileIsMissing(run.historyPath)) {
        run.reporter->Warned(Notice{Msg::kHistoryMissesRecords, {batchName}});
      } else if (recordsKept()) {
        run.reporter->UnfinishedKept(batchName);
      }
    }
  }
  // The history's file removed while the batch ran (its folder, say): what
  // was written went with it.
  if (owned != nullptr && run.history && run.history->Gone()) {
    run.reporter->Warned(Notice{Msg::kHistoryRemoved, {run.historyPath}});
  }
  if (!halted.empty()) return 1;
  if (cutShort) return 128 + run.env->InterruptSignal();
  size_t failed = 0;
  for (const SimulationResult& r : results) failed += IsSuccess(r) ? 0 : 1;
  return FinalExitStatus(0, run.o.failOnError, failed);
}

}  // namespace

int FinalExitStatus(int runStatus, bool failOnError, size_t failed) {
  return runStatus == 0 && failOnError && failed > 0 ? kEntryFailedStatus : runStatus;
}

int RunProgram(const RunSettings& o, Env* baseEnv, RunReporter* reporter) {
  RunState run(o, baseEnv, reporter != nullptr ? reporter : NoReporter());
  auto stopped = [&](const Stop& stop) {
    run.reporter->StartFailed(stop.message, stop.code);
    return 1;
  };
  if (std::optional<Stop> stop = LoadInputs(run)) return stopped(*stop);
  if (std::optional<Stop> stop = FindBatch(run)) return stopped(*stop);
  if (std::optional<Stop> stop = LookUpDone(run)) return stopped(*stop);

  // Every wait of the run shows on the status line (of a terminal).
  WaitsShown env(baseEnv);
  ClientSettings clientSettings = o.client;
  clientSettings.language = o.language;
  if (o.parallel > 1) clientSettings.showWaits = false;
  std::unique_ptr<TavrinClient> client = NewTavrinClient(
      run.account.Username, run.account.Password, clientSettings, &env, run.reporter);
  if (std::optional<Stop> stop = LogIn(run, *client)) return stopped(*stop);
  run.reporter->BatchStarted(BatchBegin{run.n(), o.alphaFile, run.digest, o.resume, o.parallel,
                                        o.failOnError, !run.allDone()});

  const double batchStart = env.NowSeconds();
  env.ArmInterrupts();
  std::unique_ptr<HistoryBatch> owned = OpenBatch(run);
  if (run.runningOfList != 0) {
    return stopped(BesideRunning(run, run.runningOfList));
  }
  Batch batch(&env, run.reporter, &run.entries, run.resumed ? &run.resumed->state : nullptr,
              owned.get(), o.parallel > 1, batchStart, o.language);
  RunBatch(run, batch, std::move(client));
  return Publish(run, batch, owned.get(), env.NowSeconds() - batchStart);
}
