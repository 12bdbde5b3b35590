#include "driver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "config.h"
#include "console.h"
#include "format.h"
#include "journal.h"
#include "json_reader.h"
#include "json_writer.h"
#include "outcome_lines.h"
#include "results_file.h"
#include "status_line.h"
#include "value_text.h"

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

// The entry that the current thread runs, for the status line's waits.
constexpr size_t kNoEntry = static_cast<size_t>(-1);
thread_local size_t currentEntry = kNoEntry;

// The waits in progress, for the status line: entry (kNoEntry for the pause
// between entries) to the monotonic time at which it ends.
struct Waits {
  std::mutex mu;
  std::map<size_t, double> until;

  // `sleep` wrapped so that its waits show.
  std::function<bool(double)> Shown(std::function<bool(double)> sleep,
                                     std::function<double()> now) {
    return [this, sleep = std::move(sleep), now = std::move(now)](double seconds) {
      size_t entry = currentEntry;
      {
        std::lock_guard<std::mutex> lock(mu);
        until[entry] = now() + seconds;
      }
      bool done = true;
      if (sleep) {
        done = sleep(seconds);
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }
      std::lock_guard<std::mutex> lock(mu);
      until.erase(entry);
      return done;
    };
  }
};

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

std::string EntryHeader(size_t i, size_t n, const json::Value& item) {
  std::ostringstream h;
  h << "\n" << kSeparator << "\n";
  h << "开始第 " << i + 1 << " 个因子模拟 (共 " << n << " 个)\n";
  h << "因子: " << ValueText(item) << "\n";
  h << kSeparator << "\n";
  return h.str();
}

// The entries of the batch, each in its compact JSON form, packed into
// blocks of about a megabyte (no entry spans two), so that a long list
// costs little more than its compact text.
class Entries {
 public:
  void Add(const std::string& compact) {
    constexpr size_t kBlock = size_t{1} << 20;
    if (blocks_.empty() || blocks_.back().size() + compact.size() > blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlock, compact.size()));
    }
    std::string& b = blocks_.back();
    index_.push_back({blocks_.size() - 1, b.size(), compact.size()});
    b += compact;
  }
  void Done() { index_.shrink_to_fit(); }
  size_t size() const { return index_.size(); }
  std::string_view At(size_t i) const {
    const Place& p = index_[i];
    return std::string_view(blocks_[p.block]).substr(p.begin, p.length);
  }

 private:
  struct Place {
    size_t block, begin, length;
  };
  std::vector<std::string> blocks_;
  std::vector<Place> index_;
};

// The state of one batch, shared by the entries that run at once.
struct Batch {
  Batch(DriverOptions& options, Console& c, const Entries& e,
        const std::optional<JournalState>& r, Journal* j, std::function<bool()> i)
      : o(options), console(c), expressions(e), resumed(r), journal(j), interrupted(std::move(i)) {}

  DriverOptions& o;
  Console& console;
  const Entries& expressions;

  const std::optional<JournalState>& resumed;
  Journal* journal;
  std::function<bool()> interrupted;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<SimulationResult>> records;
  bool cutShort = false;
  bool journalWarned = false;
  // Parallel mode: the position (in the entries to run) whose submission
  // may go next, and when the last submission attempt was answered (or
  // failed).
  size_t turn = 0;
  bool submitted = false;
  double lastSubmission = 0;

  // Counts for the status line.
  size_t done = 0, succeeded = 0, failed = 0, doneBefore = 0;

  // Entry `i` as a value.
  json::Value Item(size_t i) const {
    Result<json::Value> v = json::ParseDocument(expressions.At(i));
    return v.ok() ? std::move(v.value()) : json::Value(json::Object{});
  }

  void Finished(size_t i, const SimulationResult& record) {
    std::lock_guard<std::mutex> lock(mu);
    records[i] = record;
    ++done;
    ++(IsSuccess(record) ? succeeded : failed);
  }

  void Journaled(const Status& s) {
    if (s.ok()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (journalWarned) return;
      journalWarned = true;
    }
    // Outside the lock: the status line takes the console's lock, then ours.
    console.Write("警告: 无法写入批次记录: " + s.failure() + "\n");
  }

  // Runs entry `i` (`item`, decoded) on `client`; returns its record and
  // whether an interrupt cut it short. `hooks` come with the submission's
  // rules of the mode and where the lines go.
  std::pair<SimulationResult, bool> RunEntry(TavrinClient& client, size_t i,
                                             const json::Value& item, RunHooks hooks) {
    const json::Value* e = item.Find("expression");
    std::string expression = e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
    const json::Value* s = item.Find("settings");
    const json::Value* settings = s != nullptr && s->IsObject() ? s : nullptr;
    if (journal != nullptr) {
      hooks.onLocation = [this, i](const std::string& l) { Journaled(journal->Location(i + 1, l)); };
      hooks.onAlphaID = [this, i](const std::string& a) { Journaled(journal->AlphaID(i + 1, a)); };
    }
    const double entryStart = o.now();
    Result<SimulationResult> r =
        resumed && resumed->alphaIDs[i]
            ? client.FinishAlpha(expression, *resumed->alphaIDs[i], hooks)
        : resumed && resumed->locations[i]
            ? client.ContinueSimulation(expression, *resumed->locations[i], hooks)
            : client.SimulateAlpha(expression, settings, hooks);
    const bool stopped = interrupted();
    // Cut short by the interrupt, as opposed to an outcome that came with
    // it (a refused or failed submission, an error answer).
    const bool cut = !r.ok() && r.failure() == kInterruptedText;
    SimulationResult record;
    if (cut) {
      double elapsed = o.now() - entryStart;
      record = FailedRecord(expression, kInterruptedText, elapsed, formatTime(elapsed));
    } else if (!r.ok()) {
      record = FailedRecord(expression, r.failure(), 0, "0秒");
    } else {
      record = r.value();
    }
    // The entry that an interrupt cut short is not finished: a resumed run
    // takes it up from its last journaled step. So is a run that an
    // interrupt let end (its figures may be missing). A failure is final:
    // taken up again, a submission whose answer was lost could make a
    // second simulation.
    if (journal != nullptr && !cut && (!stopped || !r.ok())) {
      Journaled(journal->Record(i + 1, record));
    }
    return {record, stopped};
  }

  bool Submits(size_t i) const { return !(resumed && (resumed->alphaIDs[i] || resumed->locations[i])); }

  // One entry after the other, with the pause between them.
  void RunInTurn(TavrinClient& client, std::ostream& out, const std::vector<size_t>& toRun) {
    for (size_t k = 0; k < toRun.size(); ++k) {
      const size_t i = toRun[k];
      if (interrupted()) {
        cutShort = true;
        return;
      }
      const json::Value item = Item(i);
      out << EntryHeader(i, expressions.size(), item);
      currentEntry = i;
      auto [record, stopped] = RunEntry(client, i, item, RunHooks());
      currentEntry = kNoEntry;
      Finished(i, record);
      std::ostringstream report;
      printResult(report, record);
      out << report.str();
      if (stopped) {
        cutShort = true;
        return;
      }
      if (k + 1 < toRun.size()) {
        out << "\n等待 " << FormatFixed(kPauseSeconds, 2) << " 秒后开始下一个...\n";
        if (o.pause) o.pause(kPauseSeconds);
      }
    }
  }

  // Up to `clients.size()` entries at once. An entry is taken up once the
  // submission before it is settled, and submitted at least kPauseSeconds
  // after it, so submissions go in list order, one at a time.
  void RunAtOnce(std::vector<std::unique_ptr<TavrinClient>>& clients,
                 const std::vector<size_t>& toRun) {
    size_t next = 0;
    auto settle = [this](size_t k) {
      std::lock_guard<std::mutex> lock(mu);
      if (turn == k) {
        turn = k + 1;
        cv.notify_all();
      }
    };
    auto worker = [&](TavrinClient& client) {
      for (;;) {
        size_t k;
        {
          std::unique_lock<std::mutex> lock(mu);
          while (next < toRun.size() && turn != next && !interrupted()) {
            cv.wait_for(lock, std::chrono::milliseconds(50));
          }
          if (next >= toRun.size()) return;
          if (interrupted()) {
            cutShort = true;
            return;
          }
          k = next++;
        }
        const size_t i = toRun[k];
        currentEntry = i;
        const size_t n = expressions.size();
        const std::string prefix = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] ";
        const json::Value item = Item(i);
        // The header comes when the entry begins: at its submission, or at
        // once for an entry that a resumed run only follows.
        bool begun = false;
        auto begin = [&] {
          if (begun) return;
          begun = true;
          console.Write(Prefixed(EntryHeader(i, n, item), prefix));
        };
        LineStream entryOut(console, prefix);
        RunHooks hooks;
        hooks.out = &entryOut;
        hooks.retryWhenBusy = true;
        hooks.beforeSubmit = [&, k] { return AwaitTurn(k); };
        // The spacing is waited out on the open connection, so that it holds
        // between the submissions' arrivals.
        hooks.readyToSubmit = [&] {
          if (!AwaitSpacing()) return false;
          begin();
          return true;
        };
        hooks.afterSubmitAttempt = [&] { SubmissionAnswered(); };
        hooks.onSubmitted = [&, k] { settle(k); };
        if (!Submits(i)) {
          settle(k);
          begin();
        }
        auto [record, stopped] = RunEntry(client, i, item, hooks);
        settle(k);
        entryOut.flush();
        if (!begun && stopped) {
          // Interrupted before its submission: not begun, no record.
          std::lock_guard<std::mutex> lock(mu);
          cutShort = true;
          return;
        }
        begin();
        std::ostringstream report;
        printResult(report, record);
        console.Write(Prefixed(report.str(), prefix));
        Finished(i, record);
        std::lock_guard<std::mutex> lock(mu);
        if (stopped) cutShort = true;
      }
    };
    // A thread that cannot be started leaves its share to the workers that
    // did start; with none, this thread is the one worker.
    std::vector<std::thread> threads;
    threads.reserve(clients.size());
    for (auto& c : clients) {
      TavrinClient* client = c.get();
      try {
        threads.push_back(o.startThread ? o.startThread([&worker, client] { worker(*client); })
                                        : std::thread(worker, std::ref(*client)));
      } catch (...) {
        const size_t running = std::max<size_t>(threads.size(), 1);
        console.Write("警告: 无法启动更多线程，同时运行 " + std::to_string(running) + " 个\n");
        break;
      }
    }
    if (threads.empty()) worker(*clients.front());
    for (std::thread& t : threads) t.join();
  }

  // Waits until position `k` may submit; false on an interrupt.
  bool AwaitTurn(size_t k) {
    std::unique_lock<std::mutex> lock(mu);
    while (turn != k) {
      if (interrupted()) return false;
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return !interrupted();
  }

  // Waits (with the pause, or on the condition variable without one) until
  // kPauseSeconds have passed since the last submission attempt was
  // answered: the platform answers a request after it has received it, so
  // the submissions arrive at least that far apart. False on an interrupt.
  bool AwaitSpacing() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (interrupted()) return false;
      double wait = submitted ? lastSubmission + kPauseSeconds - o.now() : 0;
      if (!(wait > 0)) return true;
      if (o.pause) {
        lock.unlock();
        bool slept = o.pause(wait);
        lock.lock();
        if (!slept) return false;
      } else {
        cv.wait_for(lock, std::chrono::duration<double>(std::min(wait, 0.05)));
      }
    }
  }

  void SubmissionAnswered() {
    std::lock_guard<std::mutex> lock(mu);
    submitted = true;
    lastSubmission = o.now();
  }
};

}  // namespace

int RunProgram(DriverOptions o) {
  if (!o.now) o.now = MonotonicSeconds;
  Console::Terminal terminal = o.terminal;
  if (!terminal.now) terminal.now = o.now;
  Console console(o.out, terminal);
  LineStream out(console, "");
  auto interrupted = [&] { return o.interruptSignal && o.interruptSignal() != 0; };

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
  expressions.Done();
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

  // Waits show on the status line of a terminal.
  Waits waits;
  if (o.terminal.on) {
    o.client.sleep = waits.Shown(o.client.sleep, o.now);
    o.pause = waits.Shown(o.pause, o.now);
  }
  ClientOptions clientOptions = o.client;
  clientOptions.out = &out;
  if (o.interruptSignal) clientOptions.interrupted = interrupted;
  if (o.parallel > 1) clientOptions.showWaits = false;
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
  // without one when it cannot be written, and says so.
  std::unique_ptr<Journal> journal;
  {
    Result<std::unique_ptr<Journal>> j =
        resumed ? Journal::Reopen(*resumed) : Journal::Create(o.resultDir, digest, n);
    if (j.ok()) {
      journal = std::move(j.value());
    } else {
      out << "警告: 无法写入批次记录，中断后将无法继续本批次: " << j.failure() << "\n";
    }
  }

  Batch batch(o, console, expressions, resumed, journal.get(), interrupted);
  batch.records.resize(n);
  std::vector<size_t> toRun;
  for (size_t i = 0; i < n; ++i) {
    if (resumed && resumed->records[i]) {
      batch.Finished(i, *resumed->records[i]);
    } else {
      toRun.push_back(i);
    }
  }
  batch.doneBefore = batch.done;
  console.SetStatus([&](int columns) {
    StatusFields f;
    size_t doneBefore;
    {
      std::lock_guard<std::mutex> lock(batch.mu);
      f.done = batch.done, f.succeeded = batch.succeeded, f.failed = batch.failed;
      doneBefore = batch.doneBefore;
    }
    f.total = n;
    f.parallel = o.parallel > 1;
    double now = o.now();
    f.elapsed = now - batchStart;
    if (f.done > doneBefore && f.done < n) {
      f.estimate = true;
      f.remaining = f.elapsed / (f.done - doneBefore) * (n - f.done);
    }
    std::lock_guard<std::mutex> lock(waits.mu);
    for (const auto& [entry, until] : waits.until) {
      f.waits.push_back({entry == kNoEntry, entry, until - now});
    }
    return StatusLine(f, columns);
  });
  if (o.parallel > 1 && !toRun.empty()) {
    // One client, and so one connection, per simulation in flight.
    std::vector<std::unique_ptr<TavrinClient>> clients;
    size_t workers = std::min(static_cast<size_t>(o.parallel), toRun.size());
    for (size_t w = 0; w < workers; ++w) clients.push_back(client->Twin());
    client.reset();
    batch.RunAtOnce(clients, toRun);
  } else {
    batch.RunInTurn(*client, out, toRun);
  }
  console.StopStatus();
  const bool cutShort = batch.cutShort;

  const double totalTime = o.now() - batchStart;
  if (cutShort) out << "\n已中断，正在保存已完成的结果...\n";
  std::vector<SimulationResult> results;
  for (std::optional<SimulationResult>& r : batch.records) {
    if (r) results.push_back(std::move(*r));
  }
  {
    std::ostringstream summary;
    printSummary(summary, results, totalTime);
    out << summary.str();
  }
  SaveOptions save = o.save;
  if (journal) save.recordsKeptAt = journal->path();
  bool saved = saveResults(out, results, o.resultDir, save);
  if (journal && saved && !cutShort) {
    batch.Journaled(journal->Remove());
  } else if (resumed && saved && !cutShort) {
    // The journal that could not be reopened: its batch is saved now.
    batch.Journaled(RemoveJournal(resumed->path));
  } else if (journal && saved) {
    out << "未完成的批次记录在 " << journal->path() << "，可用 tavrin-batch --resume 继续\n";
  }
  return cutShort ? 128 + o.interruptSignal() : 0;
}
