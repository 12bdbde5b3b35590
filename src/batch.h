// The batch: its entries, and the two ways of running them (one at a time
// with the pause between them, or N at once with the submissions taken in
// turn and spaced), with each entry's record, its steps in the history,
// what it tells its reporter, and the status line's fields gathered from
// its state.
//
// Threads and locks. RunInTurn runs on the calling thread; RunAtOnce runs
// workers on threads of their own (Env::StartThread) and joins them. The
// locks, in the order they may be taken (each only after those before it,
// never the reverse):
//   1. Console's StatusSource is called with no lock held; it takes
//   2. Batch::mu_ (records, counts, turn, spacing), then
//   3. WaitsShown::mu_ (the waits in progress), a leaf.
//   The History's lock and the reporter's are leaves, never taken with 2
//   or 3 held: events are told and history steps written outside them.
// The client's callbacks (RunObserver, SubmissionGate) run on the worker's
// thread with no lock held, and take 2 (AwaitTurn, AwaitSpacing,
// othersInFlight) or the History's lock themselves. The reporter is told
// an entry's events on the thread that runs it (run_reporter.h), the
// history's warnings on the thread whose step failed.
#ifndef TAVRIN_BATCH_H_
#define TAVRIN_BATCH_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "env.h"
#include "history.h"
#include "json_value.h"
#include "models.h"
#include "run_reporter.h"
#include "status_line.h"

// The pause between entries, in seconds.
constexpr double kPauseSeconds = 3;

// The entries of the batch, each in its compact JSON form, packed into
// blocks of about a megabyte (no entry spans two), so that a long list
// costs little more than its compact text. Not thread-safe while entries
// are added; read-only afterwards, from any thread.
class Entries {
 public:
  void Add(const std::string& compact);
  // Gives back the index's spare capacity, once every entry is added.
  void ShrinkToFit() { index_.shrink_to_fit(); }
  size_t size() const { return index_.size(); }
  std::string_view At(size_t i) const;

 private:
  struct Place {
    size_t block, begin, length;
  };
  std::vector<std::string> blocks_;
  std::vector<Place> index_;
};

// An Env whose sleeps show on the status line: while one lasts it is noted
// under the entry that the sleeping thread runs (Batch marks it), or as the
// pause between entries when the thread runs none. Thread-safe.
class WaitsShown : public EnvWrapper {
 public:
  explicit WaitsShown(Env* target) : EnvWrapper(target) {}
  bool Sleep(double seconds) override;
  // The waits in progress, in entry order (the pause first), with the
  // seconds left at `now` (those over have none or less).
  std::vector<StatusFields::Wait> WaitsAt(double now);

 private:
  std::mutex mu_;
  // Entry (kNoEntry: the pause) to the monotonic time its wait ends.
  std::map<size_t, double> until_;
};

class Batch {
 public:
  // A batch of `entries`, begun at `start` (env's monotonic seconds), run
  // with `env` (the WaitsShown that its clients use too), telling
  // `reporter`. `resumed`, when set, is the history's state of a batch
  // taken up again: its records are kept, and its other entries are taken
  // up from their last recorded step. `history` (nullptr: none) is told
  // each step: the submitting mark just before a submission is sent, the
  // progress address, the alpha, the record. A step it cannot record is
  // told once as a warning (WarnIfHistoryFailed), and the run goes on with
  // what it holds, except for the submitting mark: a submission whose mark
  // is not durable is not sent, and the batch stops as an interrupt would
  // stop it (HaltedBy): nothing more is submitted, what is in flight ends,
  // and the entry not sent is not finished ("模拟请求未发送: ...", its
  // message in `lang`). All must outlive the batch.
  Batch(WaitsShown* env, RunReporter* reporter, const Entries* entries, const BatchState* resumed,
        HistoryBatch* history, bool parallel, double start, Language lang = Language::kZh);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Whether entries are left to run (those without a record).
  bool HasEntriesToRun() const { return !toRun_.empty(); }
  size_t EntriesToRun() const { return toRun_.size(); }

  // Runs them one after the other on `client`, with the pause between
  // them. An interrupt ends the batch after the entry it came in.
  void RunInTurn(TavrinClient& client);
  // Runs them up to `clients.size()` at once, one worker thread per client
  // (those that cannot be started leave their share to the others; with
  // none, this thread is the one worker). An entry is taken up once the
  // submission before it is settled, and submitted at least kPauseSeconds
  // after that one was answered, so submissions go in list order, one at a
  // time.
  void RunAtOnce(std::vector<std::unique_ptr<TavrinClient>>& clients);

  // The status line's fields now. Thread-safe (takes Batch's lock, then
  // WaitsShown's).
  StatusFields Progress();
  // Whether an interrupt, or a submitting mark not written, ended the
  // batch before its end.
  bool CutShort();
  // Why the batch stopped submitting when a submitting mark could not be
  // written; "" when none failed.
  std::string HaltedBy();
  // The records made and kept, in list order; the batch keeps none. Each
  // has the settings its entry keeps (RecordSettings): an entry of --set or
  // --sweep says what it ran with.
  std::vector<SimulationResult> TakeRecords();
  // A failure to record a step (ok: nothing) is told as one warning, the
  // first time only. Call with no lock of the batch held.
  void WarnIfHistoryFailed(const Status& s);
  // Whether the history holds every record made so far that is final
  // (none of its Record steps failed, or they were written again).
  bool HistoryHoldsRecords();
  // Whether a submission was sent and never answered (the client's
  // Code::kTransport): its entry has a failed record here, but keeps its
  // submitting mark in the history, so the batch is not finished there.
  bool SubmissionUnanswered();
  // Writes again the records whose Record step failed; true when the
  // history then holds them all. Call before TakeRecords, with no lock of
  // the batch held.
  bool RecordMissing();

  // The earlier success of entry `entry` (from 0), of its expression with
  // its settings as they would be submitted (merged), if any.
  using PriorLookup = std::function<std::optional<PriorSuccess>(size_t entry)>;
  // --skip-done: before the batch runs, each entry to run that `prior`
  // finds a success for is not run (told as skipped), and the earlier
  // record stands for the entry (recorded in the history as this batch's).
  // A success whose figures were not fetched is not done: its entry only
  // fetches them (its alpha recorded as this batch's, as a resumed entry
  // would) and keeps the earlier record with them (told as refetching). An
  // entry that repeats an earlier entry to run (the same expression and
  // merged settings) is not submitted: it waits for that entry's outcome
  // and reuses it once that outcome is final (told with that entry's end).
  // The lookup cannot fail: the earlier successes are read before the
  // batch begins.
  void SkipDone(const PriorLookup& prior);

 private:
  // How an entry's run ended: its record (and its failure's code), whether
  // an interrupt came, and whether the record is final (recorded in the
  // history as the entry's).
  struct Outcome {
    SimulationResult record;
    std::string code;
    bool stopped = false;
    bool final = false;
  };
  json::Value Item(size_t i) const;
  void StoreRecord(size_t i, SimulationResult record);
  // Tells the history entry i's record; a failure is kept for RecordMissing.
  void RecordStep(size_t i, const SimulationResult& record);
  // The alpha of entry `i` whose figures are all that is left to fetch: a
  // resumed entry's, or an earlier success's without figures; nullptr when
  // none.
  const std::string* KnownAlpha(size_t i) const;
  // Whether entry `i` is submitted (it has no recorded step to take up).
  bool NeedsSubmission(size_t i) const;
  Outcome RunEntry(TavrinClient& client, size_t i, const json::Value& item, RunContext run);
  // The entries that repeat entry `i` take its final `record`: recorded and
  // stored; returns their positions.
  std::vector<size_t> Reuse(size_t i, const SimulationResult& record);
  // Whether the batch submits no more: an interrupt, or a mark not written.
  bool Halted() const;
  void Worker(TavrinClient& client);
  void Settle(size_t k);
  bool AwaitTurn(size_t k);
  bool AwaitSpacing();
  void SubmissionAnswered();

  WaitsShown* const env_;
  RunReporter* const reporter_;
  const Language lang_;
  const Entries* const entries_;
  const BatchState* const resumed_;
  HistoryBatch* const history_;
  const bool parallel_;
  const double start_;
  std::vector<size_t> toRun_;  // the positions of the entries to run
  // Set by SkipDone, read-only while the batch runs: the earlier successes
  // whose figures are fetched again, by position, and the entries that
  // repeat an entry to run (position to the positions that reuse it).
  std::map<size_t, SimulationResult> refetch_;
  std::map<size_t, std::vector<size_t>> repeats_;

  std::atomic<bool> halted_{false};  // a submitting mark could not be written
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::optional<SimulationResult>> records_;
  std::vector<bool> unrecorded_;  // final records whose Record step failed
  bool cutShort_ = false;
  std::string haltedBy_;  // the first submitting mark's failure
  bool historyWarned_ = false;
  size_t next_ = 0;  // RunAtOnce: the next position to take up
  // RunAtOnce: the position (in toRun_) whose submission may go next, and
  // when the last submission attempt was answered (or failed).
  size_t turn_ = 0;
  // RunAtOnce: the entries whose submission is settled and which have not
  // ended.
  size_t inFlight_ = 0;
  bool unanswered_ = false;  // SubmissionUnanswered
  bool submitted_ = false;
  double lastSubmission_ = 0;
  // Counts for the status line.
  size_t done_ = 0, succeeded_ = 0, failed_ = 0, doneBefore_ = 0;
};

#endif  // TAVRIN_BATCH_H_
