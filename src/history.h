// The history: one SQLite database (result/history.sqlite) that holds every
// batch and every entry of it, the durable store of the batch in flight and
// the source of --skip-done and the report. Its schema is in
// history_schema.h and, for the people who query it, docs/HISTORY.md.
//
// A batch in flight: Begin (or TakeUp, to finish an unfinished one) gives a
// HistoryBatch, the batch's one owner; each of its steps is committed
// durably (WAL, synchronous=FULL) before the call returns:
//   Submitting(i)       before entry i's submission is sent
//   Location(i, url)    the platform gave the progress address (clears Submitting)
//   AlphaID(i, id)      the final answer named the alpha
//   Record(i, record)   entry i is finished (clears Submitting)
//   Reused(...)         entry i finished with another row's outcome: a
//                       reference to that row (every simulation counts once)
//   Publishing(file, sha256, complete)   a results file about to be published
//   Published / Finish  the file is published; Finish marks the batch finished
// Entries count from 1, as in the console's "[i/n]".
//
// Ownership: a batch is owned by one process through a lock on a file of its
// own ("<history>.lock-<batch id>"), which the kernel releases when the
// process dies; a second process that tries to take up a live batch fails.
//
// Failures are values: nothing here stops a batch. A history that cannot be
// opened says why (Opening); a damaged file is kept aside under another name
// and a fresh one made; a file of a newer schema is left untouched.
//
// Checks: the whole file is checked (PRAGMA integrity_check) only when there is
// a reason. Each History marks that it has the file open with a lock file of
// its own ("<history>.open-<pid>-<k>", made durable before the database is
// opened, removed when the History is destroyed); a mark whose lock is free
// was left by a process that did not end cleanly (killed, or the machine
// stopped), and the next History opened (the report's excepted) checks the
// file before it removes the mark. Damage met while in use (SQLite's
// SQLITE_CORRUPT or SQLITE_NOTADB that a check confirms, or a write-ahead
// log that lost committed frames) keeps the file aside at once; every later
// call fails. A shared-memory index (-shm) that shrank or vanished under the
// connection is never read: the connection is opened again first; one that
// lost its tables (its header kept) is mended under SQLite's write lock
// before it is read, or not read. One cut
// short while SQLite runs raises SIGBUS inside it: the connection is
// abandoned (never used again, not even closed; the process's locks on the
// file dropped, as its end would), that call and every later one fail, and
// the mark stays.
//
// Thread-safety: one History per process and database; its methods and
// those of its HistoryBatch objects may be called from several threads (one
// mutex serialises them around the one connection). Several processes may
// write different batches into one file at once (busy timeout).
#ifndef TAVRIN_HISTORY_H_
#define TAVRIN_HISTORY_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env.h"
#include "json_value.h"
#include "messages.h"
#include "models.h"
#include "result.h"

struct HistorySettings {
  explicit HistorySettings(Env* env) : env(env) {}

  // The wall clock (the batches' times, a damaged file's name), the owner's
  // lock (Env::LockFile) and the renames; never null.
  Env* env;
  // Waiting for another connection's write lock, in sleeps on `env` (an
  // interrupt ends the wait: the step fails with "database is locked",
  // Code::kLocked, as one that waited the whole time does).
  int busyTimeoutMs = 10000;
  int64_t maxPages = 0;              // the most pages the file may hold (0: no limit; tests)
  // The most memory the connection's page cache holds, in KiB (SQLite's
  // cache_size). A batch of many entries is written in one transaction: its
  // pages stay in the cache instead of spilling into the log before the
  // commit. Pages read once (a report's scan) only fill it.
  int64_t cacheKiB = 32768;
  // Whether a mark left by an unclean end makes Open check the whole file;
  // false (the report) leaves the check, and the mark, to the next run.
  bool checkAfterUncleanEnd = true;
  // The language of the failures that name a batch (TakeUp) or a results
  // file that is not one (Import).
  Language language = Language::kZh;
};

// A new batch of a list.
struct BatchStart {
  std::string listPath;
  std::string listDigest;  // SHA-256 of the list's bytes, hexadecimal
  std::string options;     // the run's options as a small compact JSON object
  // Not null: Begin refuses (Code::kBusy, nothing written) when a live
  // process owns an unfinished batch of the same list, whose id it stores
  // here. Looked at under the history's write lock, so of two runs begun
  // at once the second sees the first (--skip-done: each would submit what
  // the other has not finished).
  int64_t* runningOfList = nullptr;
};

// What the history holds of an unfinished batch, to take it up.
struct BatchState {
  int64_t id = 0;
  std::string digest;
  std::string listPath;
  size_t entries = 0;
  std::time_t startedAt = 0;
  // Per entry, from 0.
  std::vector<std::optional<std::string>> locations;
  std::vector<std::optional<std::string>> alphaIDs;
  std::vector<std::optional<SimulationResult>> records;
  // Marked Submitting (in the history, or in the batch's notes), no address
  // or record since.
  std::vector<bool> submitting;

  // Entries with a record.
  size_t Done() const;
  // The entries (from 1) whose submission was in the air when the batch's
  // process ended: marked, without an address or a record. Submitting them
  // again may make a second simulation.
  std::vector<size_t> MaybeSubmittedTwice() const;
};

// An unfinished batch that the search does not offer, and why.
struct PassedOver {
  enum Why {
    kSuperseded,       // batch `by`, begun later, ran the list to its end
    kPublished,        // its complete results file `resultsFile` exists: finished now
    kNewerUnfinished,  // batch `by`, begun later, is the one offered
    kOtherLength,      // the number of entries differs from the list's
  };
  int64_t id = 0;
  Why why = kSuperseded;
  int64_t by = 0;
  std::string resultsFile;
};

// An unfinished batch of another list.
struct OtherBatch {
  int64_t id = 0;
  std::string listPath;
  std::string listDigest;
  std::time_t startedAt = 0;
};

struct BatchSearch {
  std::optional<BatchState> match;  // the unfinished batch of this list
  std::vector<PassedOver> passedOver;
  std::vector<OtherBatch> others;  // of other lists, newest first (at most 10)
};

// An earlier success of an expression with settings.
struct PriorSuccess {
  int64_t batchId = 0;
  size_t position = 0;
  // (batchId, position) is the simulation's own row, never a reused
  // outcome (FindSuccesses resolves a reference), or (0, 0): none.
  bool source = false;
  SimulationResult record;
  // The entry's row holds it already as a reused outcome (History::Begin
  // wrote it with the batch): HistoryBatch::Reused is not called for it.
  bool recorded = false;
};

// A batch, for the report.
struct BatchInfo {
  int64_t id = 0;
  std::string kind;  // "run" or "import"
  std::optional<std::time_t> startedAt, endedAt;  // endedAt: finished
  std::string listPath, listDigest;                // empty for an import
  size_t entries = 0;
  std::string options;  // compact JSON, "" when none
  int64_t runs = 0;     // processes that worked on it (0 for an import)
  std::string resultsFile;
};

// An entry with its outcome, for the report.
struct HistoryRow {
  int64_t batchId = 0;
  size_t position = 0;
  std::string type;          // "" when unknown (imported)
  json::Value settings;      // as submitted; null when unknown (imported)
  std::string settingsText;  // the same as stored (compact JSON), "" when unknown
  std::string progressURL;   // "" when none
  SimulationResult record;
};

class History;

// A batch this process owns. Must not outlive its History. Thread-safe.
class HistoryBatch {
 public:
  ~HistoryBatch();  // releases the lock; the batch stays as recorded
  HistoryBatch(const HistoryBatch&) = delete;
  HistoryBatch& operator=(const HistoryBatch&) = delete;

  int64_t id() const { return id_; }

  // Each commits durably before it returns; a failure leaves the history as
  // it was before the call, and later calls go on.
  // Submitting also notes the entry, once committed, in the batch's own file
  // beside the history ("<history>.sent-<id>", written, not synced: what a
  // process's death keeps), which taking the batch up reads back: an entry
  // noted there and found with no mark, address or record in the history
  // (its steps lost since, as when another program copies the log in
  // through a damaged index) counts as marked.
  Status Submitting(size_t entry);
  Status Location(size_t entry, const std::string& location);
  Status AlphaID(size_t entry, const std::string& alphaID);
  Status Record(size_t entry, const SimulationResult& record);
  // Record for each (entry, record) of `records`, in one transaction: one
  // commit for all (--skip-done's reused records), or none written.
  Status Records(const std::vector<std::pair<size_t, SimulationResult>>& records);
  // Entry `entry` finished with the outcome of the row (`batch`, `position`):
  // --skip-done's earlier success, or the entry it repeats. The row keeps a
  // copy of the record (--resume, the results file) and refers to the row
  // the outcome came from (to that row's own source when it is a reference
  // itself), so that every simulation counts once. All in one transaction.
  struct Reuse {
    size_t entry = 0;
    SimulationResult record;
    int64_t batch = 0;
    size_t position = 0;
  };
  Status Reused(const std::vector<Reuse>& reused);

  // Before a results file is published: its name and the SHA-256 of its
  // bytes; `complete` when it holds the whole batch. Should the process end
  // before Finish, finding the batch sees that file and takes the batch as
  // finished. Called again for each name tried; a name that this batch
  // already published (an earlier run's file) keeps its row.
  Status Publishing(const std::string& resultsFile, const std::string& sha256, bool complete);
  // A results file of part of the batch (cut short) is published.
  Status Published(const std::string& resultsFile, const std::string& sha256);
  // The complete results file is published: the file recorded and the batch
  // marked finished in one transaction; then the lock is released and its
  // file removed (later steps fail).
  Status Finish(const std::string& resultsFile, const std::string& sha256);

 private:
  friend class History;
  HistoryBatch(History* h, int64_t id, std::string lockPath, std::unique_ptr<FileLock> lock)
      : history_(h), id_(id), lockPath_(std::move(lockPath)), lock_(std::move(lock)) {}

  History* history_;
  int64_t id_;
  std::string lockPath_;
  std::unique_ptr<FileLock> lock_;  // guarded by history_'s mutex
};

class History {
 public:
  // The outcome of opening: a history, or why there is none.
  struct Opening {
    enum Problem {
      kNone,
      kUnavailable,  // cannot be opened or written (read-only folder or file, ...)
      kNewer,        // made by a newer program (its schema version is higher): left untouched
    };
    std::unique_ptr<History> history;  // null unless kNone
    Problem problem = kNone;
    std::string failure;    // unless kNone: one line, "open <path>: <why>"
    std::string keptAside;  // a damaged file moved here; the history is a fresh one
    // Unless kNone: the file held shared as an open History holds it (no
    // other program's connection takes itself for its last one, whose close
    // copies the log in through an index this process could not mend),
    // for as long as the caller keeps it.
    std::shared_ptr<void> held;
  };

  // Opens or creates the history at `path` (its folder and missing parents
  // created), checks it (PRAGMA integrity_check) when a process left its mark
  // (above) and brings an older schema up to date. A damaged file (not a
  // database, failed check, not a history) is renamed
  // "<path>.damaged-<unix seconds>[-k]" with its WAL, never deleted, and a
  // fresh one made.
  static Opening Open(const std::string& path, HistorySettings options);
  // Opens the history at `path` only to read it (for --skip-done's lookup
  // when it cannot be written): nothing is created, checked, changed or
  // kept aside; a file of any schema version whose entries answer
  // FindSuccess serves. In a folder where SQLite cannot read or make the
  // write-ahead log's index, the file is read as it is, without its log.
  // Its writes fail.
  static Opening OpenToRead(const std::string& path, HistorySettings options);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& path() const { return path_; }
  // Whether the file opened is no longer at path() (removed with its
  // folder, say, or another made there since), unless it was kept aside as
  // damaged: what was written went with it.
  bool Gone();

  // A new batch of `entries` entries, each given by `entryAt(i)` (i from 0)
  // as it is submitted (type, settings, expression): its row and one row per
  // entry in one transaction, owned by this process. An entry for which
  // `reusedAt(i)` gives an outcome (--skip-done's earlier successes) is
  // written finished with it (its record, referring to its row), as
  // HistoryBatch::Reused would, in the same transaction.
  Result<std::unique_ptr<HistoryBatch>> Begin(
      const BatchStart& start, size_t entries,
      const std::function<SimulationRequest(size_t)>& entryAt,
      const std::function<const PriorSuccess*(size_t)>& reusedAt = nullptr);

  // The unfinished batch of the list with `digest` and `entries` entries:
  // the newest one that no later batch of the list finished and whose
  // complete results file was not published (such a batch is marked
  // finished now). Does not take it.
  Result<BatchSearch> FindUnfinished(const std::string& digest, size_t entries);

  // Takes up unfinished batch `id` of a list of `entries` entries: owns it
  // and reads its state (after taking the lock: what the history holds
  // now). Fails when another process owns it (Code::kBusy, "批次 <id>
  // 正由另一个进程运行"), it is finished or it is of another length.
  struct TakenUp {
    std::unique_ptr<HistoryBatch> batch;
    BatchState state;
  };
  Result<TakenUp> TakeUp(int64_t id, size_t entries);

  // Whether a HistoryBatch (of any process) owns batch `id` now: a batch
  // that is running. Takes its lock for a moment when it is free.
  bool Owned(int64_t id);

  // The newest success of `expression` with `settings` (compared as
  // SubmittedSettingsJson), if any: the newest with its figures when there
  // is one. Imported records without settings never match. Lookups made
  // one after the other share one read transaction (up to 1024 of them; any
  // other call ends it), so they see the file as it was at the first.
  Result<std::optional<PriorSuccess>> FindSuccess(const std::string& expression,
                                                  const SimulationSettings& settings);

  // FindSuccess for many entries at once (--skip-done's lookup of a list),
  // in one read of the file: `count` entries, `key(k)` giving entry k's
  // expression and its settings as SubmittedSettingsJson; `found(k, prior)`
  // is called for each entry with a success, in order of k. Fails whole.
  Status FindSuccesses(size_t count,
                       const std::function<std::pair<std::string, std::string>(size_t)>& key,
                       const std::function<void(size_t, PriorSuccess&&)>& found);

  // Brings a results file's records into the history as a batch of kind
  // "import", once, each with its settings when it carries them all
  // (KnownRecordSettings; else unknown). A file is known by its canonical path
  // and its bytes: one whose canonical path, size and modification time are
  // those of a file met before is not read again; one whose SHA-256 is that
  // of a file imported, or recorded by a batch of this history as its
  // results file (published or about to be), adds nothing. A record's
  // identity is its simulation: a record whose alpha ID (a failure: its
  // expression, message and time, and its settings when both it and the
  // row have them, SameFailureCondition) the history holds is a reference
  // to that row; a record of no outcome (NoOutcome: never sent, or cut
  // short) is of no simulation and gets no row; a file whose records are all known (or of
  // none) makes no batch.
  struct Imported {
    int64_t batchId = 0;   // 0 when no batch holds the file's records
    size_t records = 0;    // records new to the history
    bool already = false;  // no batch made
    bool read = false;     // the file was read (and hashed) by this call
    // A file met before under another name whose new name could not be
    // noted: another connection held the write lock past the busy timeout.
    bool locked = false;
  };
  Result<Imported> Import(const std::string& resultsFile);
  // The same for a file the caller has read already: `sha256` is the
  // SHA-256 (hexadecimal) of its bytes and record(0..count-1) its records
  // in order, as ParseResultsFile (or ReadResultsFile) gave them; they are
  // asked for only when the file is new, within this call.
  Result<Imported> Import(const std::string& resultsFile, const std::string& sha256,
                          size_t count, const std::function<const SimulationResult&(size_t)>& record);

  // What the history holds of a results file the caller has read (the
  // arguments as Import's), writing nothing: for a history it cannot
  // write (OpenToRead). `file` when the file is one met before (its
  // canonical path, size and modification time, or its bytes); otherwise
  // `records[i]` tells whether record i adds nothing: its simulation is
  // held (its identity as for Import), or it is of none (NoOutcome).
  struct Held {
    bool file = false;
    std::vector<bool> records;
  };
  Result<Held> Holding(const std::string& resultsFile, const std::string& sha256, size_t count,
                       const std::function<const SimulationResult&(size_t)>& record);

  // Every batch, in the order begun.
  Result<std::vector<BatchInfo>> Batches();
  // Every simulation once (the view `simulations`: no reused outcome, one
  // row per alpha), ordered by batch and position (of batch `only` when
  // given). `each` must not call this History; the row it is given is
  // valid for that call only.
  Status ForEachRow(const std::function<void(const HistoryRow&)>& each,
                    std::optional<int64_t> only = std::nullopt);

 private:
  friend class HistoryBatch;
  class Impl;
  History(std::string path, HistorySettings options, std::unique_ptr<Impl> impl,
          std::string markPath, std::unique_ptr<FileLock> mark);
  std::string LockPath(int64_t id) const;
  std::string SentPath(int64_t id) const;  // Submitting's notes of batch `id`
  // The entries noted as sent in batch `id`'s own file added to `state`'s
  // marks, where the history holds none of their steps.
  void AddSentNotes(int64_t id, BatchState* state) const;
  bool OwnedLocked(int64_t id);  // Owned, mu_ held
  Result<std::string> PublishedFile(int64_t id);  // mu_ held
  // The batch that imported or published (or was about to publish) a file
  // with these bytes. mu_ held.
  Result<std::optional<int64_t>> KnownFile(const std::string& sha);
  // For each of `count` records, the row that holds its simulation (a
  // reference resolved to its source), if any. mu_ held.
  using Same = std::optional<std::pair<int64_t, int64_t>>;
  Result<std::vector<Same>> SameSimulations(
      size_t count, const std::function<const SimulationResult&(size_t)>& record);
  // Notes the file at canonical path `canonical` as read, with its bytes'
  // `sha` and the batch of its records (0: none). mu_ held.
  // False when another connection's lock kept the note out (SQLITE_BUSY).
  bool NoteFile(const std::string& canonical, const std::string& sha, int64_t batch);

  std::string path_;
  HistorySettings options_;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // guarded by mu_
  std::string markPath_;        // this History's mark; "" when none could be made
  std::unique_ptr<FileLock> mark_;
};

#endif  // TAVRIN_HISTORY_H_
