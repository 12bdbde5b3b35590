#include "batch.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "format.h"
#include "json_reader.h"
#include "outcome_lines.h"
#include "protocol.h"
#include "sweep.h"
#include "value_text.h"

namespace {

// The entry that the current thread runs, for the status line's waits.
constexpr size_t kNoEntry = static_cast<size_t>(-1);
thread_local size_t currentEntry = kNoEntry;

// Marks the calling thread as running an entry while it lives.
class RunningEntry {
 public:
  explicit RunningEntry(size_t i) { currentEntry = i; }
  ~RunningEntry() { currentEntry = kNoEntry; }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
};

SimulationResult FailedRecord(const std::string& expression, const std::string& message,
                              double timeCost, std::string formattedTime, Env* env) {
  SimulationResult r;
  r.Status = "failed";
  r.Expression = expression;
  r.Message = message;
  r.TimeCost = timeCost;
  r.FormattedTime = std::move(formattedTime);
  r.Timestamp = env->LocalTimestamp();
  return r;
}

std::string EntryHeader(size_t i, size_t n, const json::Value& item) {
  std::ostringstream h;
  h << "\n" << kSeparator << "\n";
  h << "开始第 " << i + 1 << " 个因子模拟 (共 " << n << " 个)\n";
  h << "因子: " << ValueText(item) << "\n";
  h << kSeparator << "\n";
  return h.str();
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

Batch::Batch(WaitsShown* env, Console* console, std::ostream* errors, const Entries* entries,
             const BatchState* resumed, HistoryBatch* history, bool parallel, double start)
    : env_(env),
      console_(console),
      errors_(errors),
      entries_(entries),
      resumed_(resumed),
      history_(history),
      parallel_(parallel),
      start_(start) {
  const size_t n = entries_->size();
  records_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (resumed_ != nullptr && resumed_->records[i]) {
      StoreRecord(i, *resumed_->records[i]);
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

void Batch::StoreRecord(size_t i, const SimulationResult& record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_[i] = record;
  ++done_;
  ++(IsSuccess(record) ? succeeded_ : failed_);
}

bool Batch::NeedsSubmission(size_t i) const {
  return !(resumed_ != nullptr && (resumed_->alphaIDs[i] || resumed_->locations[i]));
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

std::vector<SimulationResult> Batch::TakeRecords(std::vector<size_t>* positions) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SimulationResult> results;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!records_[i]) continue;
    results.push_back(std::move(*records_[i]));
    if (positions != nullptr) positions->push_back(i);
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
  *errors_ << "警告: 无法写入历史记录，本批次的进度不再完整记录，中断后可能无法继续: " << s.failure()
           << std::endl;
}

bool Batch::SubmissionUnanswered() {
  std::lock_guard<std::mutex> lock(mu_);
  return unanswered_;
}

bool Batch::HistoryHoldsRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  return history_ != nullptr && !historyWarned_;
}

size_t Batch::SkipDone(const PriorLookup& prior, std::ostream& out) {
  std::vector<size_t> left;
  size_t skipped = 0;
  for (size_t i : toRun_) {
    const json::Value item = Item(i);
    const json::Value* e = item.Find("expression");
    const std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
    Result<std::optional<PriorSuccess>> found = prior(expression, SubmittedSettings(item));
    if (!found.ok() || !found.value()) {
      left.push_back(i);
      continue;
    }
    const SimulationResult& r = found.value()->record;
    out << "跳过第 " << i + 1 << " 个因子: 已有成功的模拟 (Alpha ID: " << r.AlphaID << ", "
        << r.Timestamp << ")\n";
    if (history_ != nullptr) WarnIfHistoryFailed(history_->Record(i + 1, r));
    StoreRecord(i, r);
    ++skipped;
  }
  toRun_ = std::move(left);
  std::lock_guard<std::mutex> lock(mu_);
  doneBefore_ = done_;
  return skipped;
}

// Runs entry `i` (`item`, decoded) on `client`; returns its record and
// whether an interrupt came. `run` comes with the submission's rules of the
// mode and where the lines go.
std::pair<SimulationResult, bool> Batch::RunEntry(TavrinClient& client, size_t i,
                                                  const json::Value& item, RunContext run) {
  const json::Value* e = item.Find("expression");
  std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
  const SimulationSettings settings = SubmittedSettings(item);
  if (history_ != nullptr) {
    run.observer.locationKnown = [this, i](const std::string& l) {
      WarnIfHistoryFailed(history_->Location(i + 1, l));
    };
    run.observer.alphaKnown = [this, i](const std::string& a) {
      WarnIfHistoryFailed(history_->AlphaID(i + 1, a));
    };
    // Marked just before each attempt is sent (after the gate's own wait):
    // killed then, the entry is named on --resume as maybe submitted twice.
    run.gate.maySend = [this, i, mayGo = std::move(run.gate.maySend)] {
      if (mayGo && !mayGo()) return false;
      WarnIfHistoryFailed(history_->Submitting(i + 1));
      return true;
    };
  }
  // Run events: the accepted submission, after its history step.
  if (events_ != nullptr) {
    run.observer.locationKnown = [this, i, expression, then = std::move(run.observer.locationKnown)](
                                     const std::string& l) {
      if (then) then(l);
      events_->EntrySubmitted(i, entries_->size(), expression, l);
    };
  }
  const double entryStart = env_->NowSeconds();
  Result<SimulationResult> r =
      resumed_ != nullptr && resumed_->alphaIDs[i]
          ? client.FinishAlpha(expression, *resumed_->alphaIDs[i], run)
      : resumed_ != nullptr && resumed_->locations[i]
          ? client.ContinueSimulation(expression, *resumed_->locations[i], run)
          : client.SimulateAlpha(expression, settings, run);
  const bool stopped = env_->Interrupted();
  // Cut short by the interrupt, as opposed to an outcome that came with it
  // (a refused or failed submission, an error answer).
  const bool cut = r.Is(Code::kInterrupted);
  SimulationResult record;
  if (cut) {
    double elapsed = env_->NowSeconds() - entryStart;
    record = FailedRecord(expression, r.failure(), elapsed, formatTime(elapsed), env_);
  } else if (!r.ok()) {
    record = FailedRecord(expression, r.failure(), 0, "0秒", env_);
  } else {
    record = r.value();
  }
  // An entry of --set or --sweep: the record says what it ran with.
  if (const json::Value* submitted = item.Find("submitted")) record.Settings = *submitted;
  // The entry that an interrupt cut short is not finished: a resumed run
  // takes it up from its last recorded step. So is a run that an interrupt
  // let end (its figures may be missing). A failure is final: taken up
  // again, a submission whose answer was lost could make a second
  // simulation.
  // A submission sent and never answered may have been received: its entry
  // keeps its submitting mark in the history, not a final failure, so that
  // the batch stays unfinished and --resume names it (maybe run twice).
  const bool maybeReceived = r.Is(Code::kTransport);
  if (maybeReceived) {
    std::lock_guard<std::mutex> lock(mu_);
    unanswered_ = true;
  }
  if (history_ != nullptr && !cut && !maybeReceived && (!stopped || !r.ok())) {
    WarnIfHistoryFailed(history_->Record(i + 1, record));
  }
  return {record, stopped};
}

void Batch::RunInTurn(TavrinClient& client, std::ostream& out) {
  for (size_t k = 0; k < toRun_.size(); ++k) {
    const size_t i = toRun_[k];
    if (env_->Interrupted()) {
      std::lock_guard<std::mutex> lock(mu_);
      cutShort_ = true;
      return;
    }
    const json::Value item = Item(i);
    out << EntryHeader(i, entries_->size(), item);
    std::pair<SimulationResult, bool> outcome;
    {
      RunningEntry running(i);
      outcome = RunEntry(client, i, item, RunContext());
    }
    auto& [record, stopped] = outcome;
    StoreRecord(i, record);
    if (events_ != nullptr) events_->EntryFinished(i, entries_->size(), record);  // run events
    out << ResultLines(record);
    if (stopped) {
      std::lock_guard<std::mutex> lock(mu_);
      cutShort_ = true;
      return;
    }
    if (k + 1 < toRun_.size()) {
      out << "\n等待 " << FormatFixed(kPauseSeconds, 2) << " 秒后开始下一个...\n";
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
      while (next_ < toRun_.size() && turn_ != next_ && !env_->Interrupted()) {
        cv_.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (next_ >= toRun_.size()) return;
      if (env_->Interrupted()) {
        cutShort_ = true;
        return;
      }
      k = next_++;
    }
    const size_t i = toRun_[k];
    RunningEntry running(i);
    const size_t n = entries_->size();
    const std::string prefix = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] ";
    const json::Value item = Item(i);
    // The header comes when the entry begins: at its submission, or at once
    // for an entry that a resumed run only follows.
    bool begun = false;
    auto begin = [&] {
      if (begun) return;
      begun = true;
      console_->Write(Prefixed(EntryHeader(i, n, item), prefix));
    };
    LineStream entryOut(*console_, prefix);
    RunContext run;
    run.out = &entryOut;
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
    auto [record, stopped] = RunEntry(client, i, item, run);
    if (flying) {
      std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
    }
    Settle(k);
    entryOut.flush();
    if (!begun && stopped) {
      // Interrupted before its submission: not begun, no record.
      std::lock_guard<std::mutex> lock(mu_);
      cutShort_ = true;
      return;
    }
    begin();
    console_->Write(Prefixed(ResultLines(record), prefix));
    StoreRecord(i, record);
    if (events_ != nullptr) events_->EntryFinished(i, n, record);  // run events
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped) cutShort_ = true;
  }
}

void Batch::RunAtOnce(std::vector<std::unique_ptr<TavrinClient>>& clients) {
  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (auto& c : clients) {
    TavrinClient* client = c.get();
    std::thread t;
    if (!env_->StartThread([this, client] { Worker(*client); }, &t)) {
      const size_t running = std::max<size_t>(threads.size(), 1);
      console_->Write("警告: 无法启动更多线程，同时运行 " + std::to_string(running) + " 个\n");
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
    if (env_->Interrupted()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return !env_->Interrupted();
}

// Waits (with the Env's sleep, outside the lock) until kPauseSeconds have
// passed since the last submission attempt was answered: the platform
// answers a request after it has received it, so the submissions arrive at
// least that far apart. False on an interrupt.
bool Batch::AwaitSpacing() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (env_->Interrupted()) return false;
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
