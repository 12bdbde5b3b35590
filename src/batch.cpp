#include "batch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "history_schema.h"
#include "json_reader.h"
#include "outcome_lines.h"
#include "protocol.h"
#include "sweep.h"
#include "value_text.h"

namespace {

// The entry that the current thread runs, for the status line's waits
// (kNoEntry: none).
thread_local size_t currentEntry = kNoEntry;

// Marks the calling thread as running an entry while it lives.
class RunningEntry {
 public:
  explicit RunningEntry(size_t i) { currentEntry = i; }
  ~RunningEntry() { currentEntry = kNoEntry; }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
};

// An entry that ended without an outcome of the platform's; `seconds`
// nullopt: not counted.
SimulationResult FailedRecord(const std::string& expression, const std::string& message,
                              std::optional<double> seconds, Env* env) {
  return NewRecord("failed", expression, "", message, seconds, env->LocalTimestamp());
}

}  // namespace

void Entries::Add(const std::string& compact) {
  constexpr size_t kBlock = size_t{1} << 20;
  if (blocks_.empty() || blocks_.back().size() + compact.size() > blocks_.back().capacity()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlock, compact.size()));
  }
  std::string& b = blocks_.back();
  index_.push_back({blocks_.size() - 1, b.size(), compact.size()});
  b += compact;
}

std::string_view Entries::At(size_t i) const {
  const Place& p = index_[i];
  return std::string_view(blocks_[p.block]).substr(p.begin, p.length);
}

bool WaitsShown::Sleep(double seconds) {
  const size_t entry = currentEntry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    until_[entry] = NowSeconds() + seconds;
  }
  const bool done = EnvWrapper::Sleep(seconds);
  std::lock_guard<std::mutex> lock(mu_);
  until_.erase(entry);
  return done;
}

std::vector<StatusFields::Wait> WaitsShown::WaitsAt(double now) {
  std::vector<StatusFields::Wait> waits;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [entry, until] : until_) {
    waits.push_back({entry == kNoEntry, entry, until - now});
  }
  return waits;
}

Batch::Batch(WaitsShown* env, RunReporter* reporter, const Entries* entries,
             const BatchState* resumed, HistoryBatch* history, bool parallel, double start,
             Language lang)
    : env_(env),
      reporter_(reporter),
      lang_(lang),
      entries_(entries),
      resumed_(resumed),
      history_(history),
      parallel_(parallel),
      start_(start) {
  const size_t n = entries_->size();
  records_.resize(n);
  unrecorded_.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (resumed_ != nullptr && resumed_->records[i]) {
      SimulationResult record = *resumed_->records[i];
      record.Settings = RecordSettings(Item(i));
      StoreRecord(i, record);
    } else {
      toRun_.push_back(i);
    }
  }
  doneBefore_ = done_;
}

json::Value Batch::Item(size_t i) const {
  Result<json::Value> v = json::ParseDocument(entries_->At(i));
  return v.ok() ? std::move(v.value()) : json::Value(json::Object{});
}

void Batch::StoreRecord(size_t i, SimulationResult record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_[i] = std::move(record);
  ++done_;
  ++(IsSuccess(record) ? succeeded_ : failed_);
}

void Batch::RecordStep(size_t i, const SimulationResult& record) {
  if (history_ == nullptr) return;
  Status s = history_->Record(i + 1, record);
  {
    std::lock_guard<std::mutex> lock(mu_);
    unrecorded_[i] = !s.ok();
  }
  WarnIfHistoryFailed(s);
}

const std::string* Batch::KnownAlpha(size_t i) const {
  if (resumed_ != nullptr && resumed_->alphaIDs[i]) return &*resumed_->alphaIDs[i];
  auto it = refetch_.find(i);
  return it != refetch_.end() ? &it->second.AlphaID : nullptr;
}

bool Batch::NeedsSubmission(size_t i) const {
  return KnownAlpha(i) == nullptr && !(resumed_ != nullptr && resumed_->locations[i]);
}

StatusFields Batch::Progress() {
  StatusFields f;
  size_t doneBefore;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f.done = done_, f.succeeded = succeeded_, f.failed = failed_;
    doneBefore = doneBefore_;
  }
  const size_t n = entries_->size();
  f.total = n;
  f.parallel = parallel_;
  const double now = env_->NowSeconds();
  f.elapsed = now - start_;
  if (f.done > doneBefore && f.done < n) {
    f.estimate = true;
    f.remaining = f.elapsed / (f.done - doneBefore) * (n - f.done);
  }
  f.waits = env_->WaitsAt(now);
  return f;
}

bool Batch::CutShort() {
  std::lock_guard<std::mutex> lock(mu_);
  return cutShort_;
}

std::string Batch::HaltedBy() {
  std::lock_guard<std::mutex> lock(mu_);
  return haltedBy_;
}

bool Batch::Halted() const { return halted_ || env_->Interrupted(); }

std::vector<SimulationResult> Batch::TakeRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SimulationResult> results;
  results.reserve(done_);
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!records_[i]) continue;
    results.push_back(std::move(*records_[i]));
  }
  records_.clear();
  return results;
}

void Batch::WarnIfHistoryFailed(const Status& s) {
  if (s.ok()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (historyWarned_) return;
    historyWarned_ = true;
  }
  // Outside the lock, once: only the first failing thread gets here.
  reporter_->Warned(Notice{Msg::kHistoryWriteFailed, {s.failure()}});
}

bool Batch::SubmissionUnanswered() {
  std::lock_guard<std::mutex> lock(mu_);
  return unanswered_;
}

bool Batch::HistoryHoldsRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  return history_ != nullptr &&
         std::find(unrecorded_.begin(), unrecorded_.end(), true) == unrecorded_.end();
}

bool Batch::RecordMissing() {
  if (history_ == nullptr) return false;
  std::vector<std::pair<size_t, SimulationResult>> missing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < unrecorded_.size(); ++i) {
      if (unrecorded_[i] && records_[i]) missing.emplace_back(i, *records_[i]);
    }
  }
  for (const auto& [i, record] : missing) RecordStep(i, record);
  return HistoryHoldsRecords();
}

void Batch::SkipDone(const PriorLookup& prior) {
  const size_t n = entries_->size();
  std::vector<size_t> left;
  // The first entry to run of each expression with its merged settings.
  std::map<std::string, size_t> firstOf;
  SettingsForms forms;
  // The records reused, told to the history a block at a time: one commit
  // (one sync) per block, not per entry.
  constexpr size_t kReusedPerCommit = 16384;
  std::vector<HistoryBatch::Reuse> reused;
  auto recordReused = [&] {
    if (history_ == nullptr || reused.empty()) return;
    Status st = history_->Reused(reused);
    if (!st.ok()) {
      // None of the block was written: written again one by one before the
      // batch is finished (RecordMissing).
      std::lock_guard<std::mutex> lock(mu_);
      for (const HistoryBatch::Reuse& r : reused) unrecorded_[r.entry - 1] = true;
    }
    WarnIfHistoryFailed(st);
    reused.clear();
  };
  for (size_t i : toRun_) {
    const json::Value item = Item(i);
    const json::Value* e = item.Find("expression");
    const std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
    const SimulationSettings settings = SubmittedSettings(item);
    std::optional<PriorSuccess> found = prior(i);
    if (found && found->record.Metrics) {
      const SimulationResult& r = found->record;
      reporter_->EntrySkipped(i, n, r);
      if (history_ != nullptr && !found->recorded) {
        reused.push_back({i + 1, r, found->batchId, found->position});
        if (reused.size() == kReusedPerCommit) recordReused();
      }
      SimulationResult kept = std::move(found->record);
      kept.Settings = RecordSettings(item);
      StoreRecord(i, std::move(kept));
      continue;
    }
    // A repeat takes the outcome of the entry it repeats, figures fetched
    // again included.
    auto [first, isFirst] = firstOf.emplace(expression + '\n' + forms.Of(settings).text(), i);
    if (!isFirst && NeedsSubmission(i)) {
      repeats_[first->second].push_back(i);
      continue;
    }
    if (found && !found->record.AlphaID.empty() && NeedsSubmission(i)) {
      // Its figures are what is missing: fetched again, as for a resumed
      // entry whose alpha is recorded.
      const SimulationResult& r = found->record;
      reporter_->EntryRefetching(i, n, r);
      if (history_ != nullptr) WarnIfHistoryFailed(history_->AlphaID(i + 1, r.AlphaID));
      refetch_[i] = r;
    }
    left.push_back(i);
  }
  recordReused();
  toRun_ = std::move(left);
  std::lock_guard<std::mutex> lock(mu_);
  doneBefore_ = done_;
}

std::vector<size_t> Batch::Reuse(size_t i, const SimulationResult& record) {
  auto it = repeats_.find(i);
  if (it == repeats_.end()) return {};
  for (size_t k : it->second) {
    if (history_ != nullptr) {
      // A reference to the entry it repeats, so that it counts once.
      Status st = history_->Reused({{k + 1, record, history_->id(), i + 1}});
      {
        std::lock_guard<std::mutex> lock(mu_);
        unrecorded_[k] = !st.ok();
      }
      WarnIfHistoryFailed(st);
    }
    StoreRecord(k, record);
  }
  return it->second;
}

// Runs entry `i` (`item`, decoded) on `client`. `run` comes with the
// submission's rules of the mode.
Batch::Outcome Batch::RunEntry(TavrinClient& client, size_t i, const json::Value& item,
                               RunContext run) {
  const json::Value* e = item.Find("expression");
  std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
  const SimulationSettings settings = SubmittedSettings(item);
  run.entry = i;
  // Why the submitting mark could not be written, when it could not: the
  // submission is then not sent.
  std::string unmarked;
  if (history_ != nullptr) {
    run.observer.locationKnown = [this, i](const std::string& l) {
      WarnIfHistoryFailed(history_->Location(i + 1, l));
    };
    run.observer.alphaKnown = [this, i](const std::string& a) {
      WarnIfHistoryFailed(history_->AlphaID(i + 1, a));
    };
    // Marked just before each attempt is sent (after the gate's own wait):
    // killed then, the entry is named on --resume as maybe submitted twice.
    // Never sent unmarked: such a submission could not be told on --resume.
    // The batch stops submitting then.
    run.gate.maySend = [this, i, &unmarked, mayGo = std::move(run.gate.maySend)] {
      if (mayGo && !mayGo()) return false;
      Status marked = history_->Submitting(i + 1);
      WarnIfHistoryFailed(marked);
      if (marked.ok()) return true;
      unmarked = marked.failure();
      std::lock_guard<std::mutex> lock(mu_);
      if (haltedBy_.empty()) haltedBy_ = unmarked;
      halted_ = true;
      cv_.notify_all();
      return false;
    };
  }
  // The accepted submission is told after its history step.
  run.observer.locationKnown = [this, i, expression, then = std::move(run.observer.locationKnown)](
                                   const std::string& l) {
    if (then) then(l);
    reporter_->EntrySubmitted(i, entries_->size(), expression, l);
  };
  const double entryStart = env_->NowSeconds();
  const std::string* alpha = KnownAlpha(i);
  Result<SimulationResult> r =
      alpha != nullptr ? client.FinishAlpha(expression, *alpha, run)
      : resumed_ != nullptr && resumed_->locations[i]
          ? client.ContinueSimulation(expression, *resumed_->locations[i], run)
          : client.SimulateAlpha(expression, settings, run);
  if (auto earlier = refetch_.find(i); earlier != refetch_.end() && r.ok()) {
    // The earlier record, now with the figures fetched (if they were).
    SimulationResult kept = earlier->second;
    kept.Metrics = r.value().Metrics;
    r = std::move(kept);
  }
  const bool stopped = env_->Interrupted();
  // Cut short by the interrupt, as opposed to an outcome that came with it
  // (a refused or failed submission, an error answer); or not sent, its
  // mark not written, which stops the batch alike.
  const bool cut = r.Is(Code::kInterrupted);
  Outcome o;
  o.stopped = Halted();
  if (cut && !unmarked.empty()) {
    o.record = FailedRecord(expression, Say(lang_, Msg::kNotSentUnmarked, {unmarked}),
                            std::nullopt, env_);
    o.code = kHistoryCode;
  } else if (cut) {
    double elapsed = env_->NowSeconds() - entryStart;
    o.record = FailedRecord(expression, r.failure(), elapsed, env_);
    o.code = CodeName(r.code());
  } else if (!r.ok()) {
    o.record = FailedRecord(expression, r.failure(), std::nullopt, env_);
    o.code = CodeName(r.code());
  } else {
    o.record = r.value();
    // A final answer with neither an alpha nor an error.
    if (!IsSuccess(o.record)) o.code = CodeName(Code::kPlatform);
  }
  // An entry of --set or --sweep: the record says what it ran with, the
  // settings sent.
  o.record.Settings = RecordSettings(item);
  // The entry that an interrupt cut short is not finished: a resumed run
  // takes it up from its last recorded step. So is a success that an
  // interrupt let end without its figures (its alpha is recorded: a
  // resumed run fetches them). Whatever else ended is final, the interrupt
  // or not; a failure too: taken up again, a submission whose answer was
  // lost could make a second simulation.
  // A submission sent and never answered may have been received: its entry
  // keeps its submitting mark in the history, not a final failure, so that
  // the batch stays unfinished and --resume names it (maybe run twice).
  const bool maybeReceived = r.Is(Code::kTransport);
  if (maybeReceived) {
    std::lock_guard<std::mutex> lock(mu_);
    unanswered_ = true;
  }
  o.final = !cut && !maybeReceived && !(stopped && r.ok() && IsSuccess(o.record) && !o.record.Metrics);
  if (o.final) RecordStep(i, o.record);
  return o;
}

void Batch::RunInTurn(TavrinClient& client) {
  const size_t n = entries_->size();
  for (size_t k = 0; k < toRun_.size(); ++k) {
    const size_t i = toRun_[k];
    if (Halted()) {
      std::lock_guard<std::mutex> lock(mu_);
      cutShort_ = true;
      return;
    }
    const json::Value item = Item(i);
    reporter_->EntryBegun(i, n, item);
    Outcome o;
    {
      RunningEntry running(i);
      o = RunEntry(client, i, item, RunContext());
    }
    StoreRecord(i, o.record);
    EntryEnd end{&o.record, o.code, {}};
    if (o.final) end.repeats = Reuse(i, o.record);
    reporter_->EntryFinished(i, n, end);
    if (o.stopped) {
      std::lock_guard<std::mutex> lock(mu_);
      cutShort_ = true;
      return;
    }
    if (k + 1 < toRun_.size()) {
      reporter_->Pausing(kPauseSeconds);
      env_->Sleep(kPauseSeconds);
    }
  }
}

void Batch::Settle(size_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  if (turn_ == k) {
    turn_ = k + 1;
    cv_.notify_all();
  }
}

void Batch::Worker(TavrinClient& client) {
  for (;;) {
    size_t k;
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (next_ < toRun_.size() && turn_ != next_ && !Halted()) {
        cv_.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (next_ >= toRun_.size()) return;
      if (Halted()) {
        cutShort_ = true;
        return;
      }
      k = next_++;
    }
    const size_t i = toRun_[k];
    RunningEntry running(i);
    const size_t n = entries_->size();
    const json::Value item = Item(i);
    // The header comes when the entry begins: at its submission, or at once
    // for an entry that a resumed run only follows.
    bool begun = false;
    auto begin = [&] {
      if (begun) return;
      begun = true;
      reporter_->EntryBegun(i, n, item);
    };
    RunContext run;
    run.gate.retryWhenBusy = true;
    run.gate.mayConnect = [this, k] { return AwaitTurn(k); };
    // The spacing is waited out on the open connection, so that it holds
    // between the submissions' arrivals.
    run.gate.maySend = [&] {
      if (!AwaitSpacing()) return false;
      begin();
      return true;
    };
    run.gate.attemptAnswered = [this] { SubmissionAnswered(); };
    // In flight from its settled submission (or its start, when only
    // followed) to its end: what a 429 is waited on for.
    bool flying = false;
    auto fly = [&] {
      if (flying) return;
      flying = true;
      std::lock_guard<std::mutex> lock(mu_);
      ++inFlight_;
    };
    // Counted before the turn is passed on: the next entry's 429 sees it.
    run.gate.settled = [this, k, &fly] {
      fly();
      Settle(k);
    };
    run.gate.othersInFlight = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return inFlight_ > 0;
    };
    if (!NeedsSubmission(i)) {
      fly();
      Settle(k);
      begin();
    }
    Outcome o = RunEntry(client, i, item, run);
    if (flying) {
      std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
    }
    Settle(k);
    if (!begun && o.stopped) {
      // Interrupted before its submission: not begun, no record.
      std::lock_guard<std::mutex> lock(mu_);
      cutShort_ = true;
      return;
    }
    begin();
    EntryEnd end{&o.record, o.code, {}};
    if (o.final) end.repeats = Reuse(i, o.record);
    reporter_->EntryFinished(i, n, end);
    StoreRecord(i, o.record);
    std::lock_guard<std::mutex> lock(mu_);
    if (o.stopped) cutShort_ = true;
  }
}

void Batch::RunAtOnce(std::vector<std::unique_ptr<TavrinClient>>& clients) {
  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (auto& c : clients) {
    TavrinClient* client = c.get();
    std::thread t;
    if (!env_->StartThread([this, client] { Worker(*client); }, &t)) {
      reporter_->FewerWorkers(std::max<size_t>(threads.size(), 1));
      break;
    }
    threads.push_back(std::move(t));
  }
  if (threads.empty()) Worker(*clients.front());
  for (std::thread& t : threads) t.join();
}

bool Batch::AwaitTurn(size_t k) {
  std::unique_lock<std::mutex> lock(mu_);
  while (turn_ != k) {
    if (Halted()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return !Halted();
}

// Waits (with the Env's sleep, outside the lock) until kPauseSeconds have
// passed since the last submission attempt was answered: the platform
// answers a request after it has received it, so the submissions arrive at
// least that far apart. False on an interrupt.
bool Batch::AwaitSpacing() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (Halted()) return false;
    const double wait = submitted_ ? lastSubmission_ + kPauseSeconds - env_->NowSeconds() : 0;
    if (!(wait > 0)) return true;
    lock.unlock();
    const bool slept = env_->Sleep(wait);
    lock.lock();
    if (!slept) return false;
  }
}

void Batch::SubmissionAnswered() {
  std::lock_guard<std::mutex> lock(mu_);
  submitted_ = true;
  lastSubmission_ = env_->NowSeconds();
}
