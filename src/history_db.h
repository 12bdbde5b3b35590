// The history's SQLite owner, shared by the units of the history alone
// (history.cpp: the search, the import and the report's queries;
// history_open.cpp: opening, repair and the schema's upgrade;
// history_batch.cpp: a batch's steps): the connection and its prepared
// statements (History::Impl), a statement in use (Query), a record's
// columns, and the calls into SQLite made so that a bus error abandons the
// connection (history_db.cpp). Not for any other unit: SQLite is the
// history's alone.
#ifndef TAVRIN_HISTORY_DB_H_
#define TAVRIN_HISTORY_DB_H_

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history.h"
#include "history_schema.h"
#include "models.h"
#include "result.h"

namespace history_internal {

// The calls into SQLite that may touch the write-ahead log's index, which
// SQLite maps from the -shm file: a bus error raised in one (the file cut
// short under the process) abandons the connection, and the call fails with
// kIndexCutShort. An abandoned connection is never used again, not even
// closed (SQLite was stopped midway through it): each of these calls on it,
// and on its statements, fails at once or does nothing, and it stays open
// until the process ends (its owner drops the locks it held: DropLocks).
// Thread-safety: as SQLite's own calls; the set of abandoned connections
// has a lock of its own (a leaf).
constexpr int kIndexCutShort = SQLITE_IOERR_SHMMAP;
bool Abandoned(sqlite3* db);
int Step(sqlite3_stmt* s);
void Reset(sqlite3_stmt* s);  // its bindings cleared as well
void Finalize(sqlite3_stmt* s);
int Exec(sqlite3* db, const char* sql);
int Prepare(sqlite3* db, const char* sql, int bytes, unsigned flags, sqlite3_stmt** s);
// Closes `db` without SQLite's checkpoint of a file's last connection,
// which copies the log in through the shared index (CheckpointAlone does).
void Close(sqlite3* db);
// Drops this process's locks on the database at `path` and on its index,
// as its end would: closing any descriptor of a file drops every POSIX
// lock the process holds on it, and SQLite's locks are those. Only for a
// file whose one connection in this process was abandoned, so that other
// processes wait for nothing it held (a History then takes its SharedHold
// again). It assumes what History's rule (one
// per process and database) gives: no other connection of this process
// has the file open (its locks would go too, unknown to SQLite), and none
// is opened on it again (SQLite's record of the process's locks on a file,
// shared by its connections, still counts the abandoned one's: a new one
// could take a lock for held that no longer is).
void DropLocks(const std::string& path);
// A shared lock on the database at `path`, as SQLite's connections take
// it, held by a History for its life (or, when it could not be opened, by
// its Opening's caller): while it is held, no connection of
// another process takes itself for the file's last one, whose close copies
// the log in through the shared index (a foreign program's too, which does
// not look at the index first). SQLite's own connections of this process
// drop it when they close the file (POSIX locks are the process's, and go
// with any descriptor of the file closed): Renew after each. Destroyed only
// once no connection of the process has the file open, for the same
// reason. Not thread-safe: its History's lock serves.
class SharedHold {
 public:
  explicit SharedHold(std::string path);  // the file need not be there yet
  ~SharedHold();
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  // Takes the lock again (a no-op while held), the file opened if it was
  // not yet; only once the file is in WAL mode (the switch to it needs an
  // exclusive lock, which the hold would deny another process's opening).
  // Another process's exclusive lock (its last connection closing) lets it
  // go without it.
  void Renew();
  // Whether another process holds a lock on the range (a connection of it
  // has the file open); true when that cannot be told.
  bool OthersHold() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Copies the write-ahead log at `path` into the database and empties it,
// through a connection of its own that reads the log itself (exclusive
// locking: SQLite then keeps the log's index in its memory), never through
// the shared index, which a cut can leave trusted and wrong; the -shm file
// is removed. False, and nothing done, while another connection (of any
// process) has the file open.
bool CheckpointAlone(const std::string& path);
// Copies `n` bytes from the mapped `from` into `to`: false when they could
// not be read (a bus error; nothing else is abandoned).
bool CopyMapped(const volatile unsigned char* from, unsigned char* to, size_t n);
// Zeroes `n` mapped bytes at `to`: false when they could not be written (a
// bus error).
bool ZeroMapped(volatile unsigned char* to, size_t n);

struct DbCloser {
  void operator()(sqlite3* db) const { Close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { Finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A prepared statement in use: parameters bound in order from 1, columns
// read by number; reset when done.
class Query {
 public:
  explicit Query(sqlite3_stmt* s) : s_(s) {}
  ~Query() { Reset(s_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Text(const std::string& v) {
    sqlite3_bind_text64(s_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // Null when empty.
  Query& TextOrNull(const std::string& v) { return v.empty() ? Null() : Text(v); }
  Query& Int(int64_t v) {
    sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  Query& Real(double v) {
    sqlite3_bind_double(s_, ++n_, v);
    return *this;
  }
  Query& Null() {
    sqlite3_bind_null(s_, ++n_);
    return *this;
  }
  // A setting's value by its kind: a boolean as 0 or 1.
  Query& Value(const json::Value& v) {
    if (const std::string* s = v.AsString()) return Text(*s);
    if (const int64_t* i = v.AsInteger()) return Int(*i);
    if (const bool* b = v.AsBool()) return Int(*b ? 1 : 0);
    if (v.IsNumber()) return Real(v.NumberValue());
    return Null();
  }

  int Step() { return history_internal::Step(s_); }

  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t IntAt(int col) const { return sqlite3_column_int64(s_, col); }
  double RealAt(int col) const { return sqlite3_column_double(s_, col); }
  std::string TextAt(int col) const {
    const unsigned char* t = sqlite3_column_text(s_, col);
    if (t == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::optional<std::string> OptTextAt(int col) const {
    if (IsNull(col)) return std::nullopt;
    return TextAt(col);
  }
  std::optional<int64_t> OptIntAt(int col) const {
    if (IsNull(col)) return std::nullopt;
    return IntAt(col);
  }

 private:
  sqlite3_stmt* s_;
  int n_ = 0;
};

// The columns of a record, in the order they are bound and read.
inline const std::vector<std::string>& RecordColumns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> c = {"status", "alpha_id", "message", "figures"};
    for (const HistoryColumn& f : FigureColumns()) c.push_back(f.name);
    for (const char* n : {"time_cost", "formatted_time", "timestamp"}) c.push_back(n);
    return c;
  }();
  return columns;
}

inline void BindRecord(Query& q, const SimulationResult& r) {
  q.Text(r.State).TextOrNull(r.AlphaID).TextOrNull(r.Message).Int(r.Metrics ? 1 : 0);
  for (const Figure& f : Figures()) {
    if (!r.Metrics) {
      q.Null();
    } else if (f.IsNumber()) {
      const std::optional<double>& v = (*r.Metrics).*f.number;
      v ? q.Real(*v) : q.Null();
    } else {
      const std::optional<std::string>& v = (*r.Metrics).*f.date;
      v ? q.Text(*v) : q.Null();
    }
  }
  q.Real(r.TimeCost).Text(r.FormattedTime).Text(r.Timestamp);
}

// The record whose columns begin at `col` (expression apart).
inline SimulationResult ReadRecord(const Query& q, int col) {
  SimulationResult r;
  r.State = q.TextAt(col++);
  r.AlphaID = q.TextAt(col++);
  r.Message = q.TextAt(col++);
  const bool figures = q.IntAt(col++) != 0;
  PerformanceMetrics m;
  for (const Figure& f : Figures()) {
    if (!q.IsNull(col)) {
      if (f.IsNumber()) {
        m.*f.number = q.RealAt(col);
      } else {
        m.*f.date = q.TextAt(col);
      }
    }
    ++col;
  }
  if (figures) r.Metrics = m;
  r.TimeCost = q.RealAt(col++);
  r.FormattedTime = q.TextAt(col++);
  r.Timestamp = q.TextAt(col++);
  return r;
}

inline std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// Of the successes of an expression with its settings, the one that
// stands for them: one with its figures first, then the newest.
constexpr char kBestSuccessOrder[] = " ORDER BY figures DESC, batch_id DESC, position DESC LIMIT 1";

// The success of an expression (?1) with settings (?2) that stands for them.
inline const std::string& FindSuccessSql() {
  static const std::string sql = "SELECT batch_id, position, " + JoinColumns(RecordColumns()) +
                                 " FROM entries WHERE expression = ? AND settings = ? AND "
                                 "status = 'success'" +
                                 kBestSuccessOrder;
  return sql;
}

inline std::vector<std::string> SettingColumnNames() {
  std::vector<std::string> names;
  for (const HistoryColumn& c : SettingColumns()) names.push_back(c.name);
  return names;
}

// SQLite's busy handler for a connection of the history: waits for another
// connection's lock on the Env's clock, in steps of a few milliseconds, up
// to HistorySettings::busyTimeoutMs; an interrupt (Env::Sleep cut short)
// ends the wait at once, and the statement fails with SQLITE_BUSY.
inline int WaitWhileBusy(void* settings, int count) {
  static constexpr int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(sizeof kStepsMs / sizeof kStepsMs[0]);
  const HistorySettings& o = *static_cast<const HistorySettings*>(settings);
  const int step = kStepsMs[count < kSteps ? count : kSteps - 1];
  int64_t waited = 0;
  for (int k = 0; k < count; ++k) waited += kStepsMs[k < kSteps ? k : kSteps - 1];
  if (o.env->Interrupted() || waited >= o.busyTimeoutMs) return 0;
  const int64_t left = o.busyTimeoutMs - waited;
  return o.env->Sleep(static_cast<double>(step < left ? step : left) / 1000) ? 1 : 0;
}

// Makes `db` wait while busy by the settings at `o`, which must outlive it
// (or the next call).
inline void WaitWhileBusy(sqlite3* db, const HistorySettings* o) {
  sqlite3_busy_handler(db, &WaitWhileBusy, const_cast<HistorySettings*>(o));
}

inline bool IsDamage(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

}  // namespace history_internal

class History::Impl {
 public:
  using DbPtr = history_internal::DbPtr;
  using StmtPtr = history_internal::StmtPtr;
  using Query = history_internal::Query;

  Impl(std::string path, DbPtr db, const HistorySettings& options,
       std::unique_ptr<history_internal::SharedHold> hold)
      : path_(std::move(path)), options_(options), hold_(std::move(hold)), db_(std::move(db)) {
    if (db_) history_internal::WaitWhileBusy(db_.get(), &options_);
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) file_ = {st.st_dev, st.st_ino};
  }
  // Closed without the checkpoint of SQLite's last connection, which
  // copies in the pages the shared index names. The log is copied in by
  // CheckpointAlone instead, when no damage was seen and no other
  // connection has the file open. While another process has, the log is
  // copied in first (CopyLogIn), so that its last close, a foreign
  // program's too, finds nothing left to copy through an index cut after
  // this one's last look; and an index that lost its tables has its header
  // cleared (without waiting for the write lock), so that the last to close
  // it rebuilds it from the log first.
  ~Impl();

  sqlite3* db() const { return db_.get(); }

  Failure Fail(const char* operation) {
    if (!db_) return Failure{broken_};
    if (history_internal::Abandoned(db_.get())) return CutShort();
    const int rc = sqlite3_extended_errcode(db_.get());
    if (history_internal::IsDamage(rc)) damageSeen_ = true;
    return Failure{std::string(operation) + " " + path_ + ": " + sqlite3_errmsg(db_.get()),
                   (rc & 0xFF) == SQLITE_BUSY ? Code::kLocked : Code::kFailed};
  }

  // Whether the mark of this History must stay for the next one to check
  // the file: damage seen and not dealt with.
  bool LeaveMark() const { return damageSeen_ || leaveMark_; }

  // Whether the file opened is no longer at its path (removed, or another
  // made there), unless this History kept it aside.
  bool Gone() const {
    if (keptAside_) return false;
    struct stat st;
    return ::stat(path_.c_str(), &st) != 0 || std::make_pair(st.st_dev, st.st_ino) != file_;
  }

  // Opened only to read (History::OpenToRead): nothing is checked, opened
  // again or kept aside; its writes fail in SQLite.
  void ReadOnly() { readOnly_ = true; }

  // Before a statement outside a transaction: the damage seen by the last
  // one confirmed by a check (the file then kept aside), a shared-memory
  // index that shrank or vanished never read (the connection opened again);
  // before one that writes, a write-ahead log shorter than its index says
  // kept aside (a write after the frames it lost, or a checkpoint that
  // copied them, would damage the database itself). Fails once the file is
  // kept aside (defined below, with the opening).
  Status Guard(bool writing);
  // After a write: the index's size, which only grows while the file is open.
  void Observe();

  // The statement of `sql`, prepared once.
  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second.get();
    sqlite3_stmt* s = nullptr;
    if (history_internal::Prepare(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &s) != SQLITE_OK) {
      history_internal::Finalize(s);
      return Fail("read");
    }
    statements_.emplace(sql, StmtPtr(s));
    return s;
  }

  Status Exec(const char* sql, const char* operation = "write") {
    EndLookups();
    const bool idle = Idle();
    if (idle) {
      if (Status g = Guard(/*writing=*/true); !g.ok()) return g;
    }
    if (history_internal::Exec(db_.get(), sql) != SQLITE_OK) return Fail(operation);
    if (Idle()) Observe();
    return Status::Ok();
  }

  // Runs `body` in a write transaction, committed when it succeeds and
  // rolled back whole otherwise. The index is read once the write lock is
  // held and again before the commit (IndexWhole): a statement that read
  // through an index cut meanwhile may have read a page older than the
  // log's, which the commit would write back over the newer one; the
  // transaction then fails as not written, and the next one opens the
  // connection again (which mends the index).
  Status Transaction(const std::function<Status()>& body) {
    IndexMark began;
    Status s = BeginWrite(&began);
    if (s.ok()) s = body();
    if (s.ok()) s = IndexKept(began, "write");
    if (s.ok()) s = Exec("COMMIT");
    if (!s.ok() && !Idle()) history_internal::Exec(db_.get(), "ROLLBACK");
    if (s.ok()) CheckpointIfLong();
    return s;
  }

  // The log's frames past which a commit is followed by a checkpoint, as
  // SQLite's automatic one is (its default).
  static constexpr uint32_t kCheckpointFrames = 1000;
  // After a commit, a log of kCheckpointFrames or more copied in.
  void CheckpointIfLong() { CopyLogIn(kCheckpointFrames); }
  // A log of `least` frames or more copied into the database (PASSIVE: no
  // reader or writer waits, and the copy stops at the oldest snapshot
  // another reader still uses), between two looks at the index
  // (IndexWhole): not at all through one already cut, and one cut while it
  // was copied has its header cleared, so that the log, which may be marked
  // copied in full, is read again in full.
  void CopyLogIn(uint32_t least = 1);

  // The index as a transaction found it: its size and its header. While a
  // connection holds the write lock, only it (at its commit) changes the
  // header, and no process but it grows the file (SQLite's writers and
  // recovery alone do, under that lock): a cut meanwhile shows as a size
  // smaller, a header changed, or tables lost.
  struct IndexMark {
    int64_t size = -1;
    unsigned char header[96] = {};
  };
  // Whether the index this connection maps is whole: not smaller than
  // seen, its header set, its tables whole; `mark` receives it.
  bool IndexWhole(IndexMark* mark) const;
  // Whether the header `now` read is set and names no frame.
  static bool Restarted(const IndexMark& now);
  // Ok when the index is whole and as `began` found it, at most grown, or
  // with the log begun afresh (a header of no frames: the transaction's
  // own pages, written before its commit on a log copied in full, restart
  // it, and no other connection writes a header while this one holds the
  // write lock); otherwise a failure of `operation` (the connection to be
  // opened again).
  Status IndexKept(const IndexMark& began, const char* operation) {
    IndexMark now;
    if (IndexWhole(&now) && now.size >= began.size &&
        (std::memcmp(now.header, began.header, sizeof now.header) == 0 || Restarted(now))) {
      return Status::Ok();
    }
    return IndexCut(operation);
  }
  // After a read made outside a transaction of the caller's: Ok when the
  // index is still whole, so the rows read are the file's.
  Status ReadKept() {
    IndexMark now;
    return readOnly_ || IndexWhole(&now) ? Status::Ok() : IndexCut("read");
  }

  // Runs a statement that returns no rows; `changed` receives the rows it
  // changed. Outside a transaction, in one of its own (Transaction).
  Status Run(const std::string& sql, const std::function<void(Query&)>& bind,
             int* changed = nullptr) {
    EndLookups();
    if (Idle()) return Transaction([&] { return Run(sql, bind, changed); });
    Result<sqlite3_stmt*> s = Prepare(sql);
    if (!s.ok()) return s.AsFailure();
    {
      Query q(s.value());
      bind(q);
      if (q.Step() != SQLITE_DONE) return Fail("write");
      if (changed != nullptr) *changed = sqlite3_changes(db_.get());
    }
    return Status::Ok();
  }

  // Runs a query and hands each row to `row`, which returns false to stop.
  Status Rows(const std::string& sql, const std::function<void(Query&)>& bind,
              const std::function<bool(const Query&)>& row) {
    EndLookups();
    if (!Idle()) return Scan(sql, bind, row);
    if (Status g = Guard(/*writing=*/false); !g.ok()) return g;
    Status s = Scan(sql, bind, row);
    return s.ok() ? ReadKept() : s;
  }

  // Rows for one of many lookups made one after the other (--skip-done's):
  // up to kLookupsPerRead of them share one read transaction, which any
  // other statement ends first; so they read the file as it was at the
  // first of them. An index that shrank meanwhile ends it at once.
  Status Lookup(const std::string& sql, const std::function<void(Query&)>& bind,
                const std::function<bool(const Query&)>& row) {
    constexpr int kLookupsPerRead = 1024;
    if (lookups_ > 0 && (lookups_ >= kLookupsPerRead || damageSeen_ ||
                         SizeOfIndex() < indexSeen_)) {
      EndLookups();
    }
    if (lookups_ == 0) {
      if (!Idle()) return Scan(sql, bind, row);  // inside a transaction of the caller's
      if (Status g = Guard(/*writing=*/false); !g.ok()) return g;
      if (history_internal::Exec(db_.get(), "BEGIN") != SQLITE_OK) {
        return Fail("read");
      }
    }
    ++lookups_;
    return Scan(sql, bind, row);
  }

 private:
  // BEGIN IMMEDIATE, its index whole (IndexWhole) into `began`; tried
  // again, the connection opened again, when it is not.
  Status BeginWrite(IndexMark* began) {
    for (int attempt = 1;; ++attempt) {
      if (Status s = Exec("BEGIN IMMEDIATE"); !s.ok()) return s;
      if (IndexWhole(began)) return Status::Ok();
      history_internal::Exec(db_.get(), "ROLLBACK");
      Status cut = IndexCut("write");
      if (attempt == 3) return cut;
    }
  }
  // The failure of `operation` whose index was cut while it ran: nothing
  // of it is to be trusted or was written; the next statement opens the
  // connection again.
  Failure IndexCut(const char* operation) {
    reopen_ = true;
    return Failure{std::string(operation) + " " + path_ +
                   ": its shared-memory index (-shm) was cut while in use; nothing of this "
                   "step was " + (std::strcmp(operation, "read") == 0 ? "read" : "written")};
  }
  // The statement of Rows and Lookup.
  Status Scan(const std::string& sql, const std::function<void(Query&)>& bind,
              const std::function<bool(const Query&)>& row) {
    Result<sqlite3_stmt*> s = Prepare(sql);
    if (!s.ok()) return s.AsFailure();
    {
      Query q(s.value());
      bind(q);
      for (;;) {
        int rc = q.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Fail("read");
        if (!row(q)) break;
      }
    }
    return Status::Ok();
  }

  // Ends the lookups' read transaction, if one is open.
  void EndLookups() {
    if (lookups_ == 0) return;
    lookups_ = 0;
    if (db_ && sqlite3_get_autocommit(db_.get()) == 0) {
      history_internal::Exec(db_.get(), "COMMIT");
    }
  }
  int64_t SizeOfIndex() const;

 public:
  // The state of batch `id` as a list of `n` entries.
  Status LoadState(int64_t id, size_t n, BatchState* state) {
    state->locations.assign(n, std::nullopt);
    state->alphaIDs.assign(n, std::nullopt);
    state->records.assign(n, std::nullopt);
    state->submitting.assign(n, false);
    static const std::string sql = "SELECT position, expression, submitting, progress_url, " +
                                   JoinColumns(history_internal::RecordColumns()) +
                                   " FROM entries WHERE batch_id = ? ORDER BY position";
    return Rows(
        sql, [&](Query& q) { q.Int(id); },
        [&](const Query& q) {
          int64_t position = q.IntAt(0);
          if (position < 1 || static_cast<uint64_t>(position) > n) return true;
          size_t i = static_cast<size_t>(position - 1);
          state->submitting[i] = q.IntAt(2) != 0;
          state->locations[i] = q.OptTextAt(3);
          state->alphaIDs[i] = q.OptTextAt(5);
          if (!q.IsNull(4)) {
            SimulationResult r = history_internal::ReadRecord(q, 4);
            r.Expression = q.TextAt(1);
            state->records[i] = std::move(r);
          }
          return true;
        });
  }

 private:
  // No statement under way: outside any transaction (or without a
  // connection, once every call fails: broken_).
  bool Idle() const { return !db_ || sqlite3_get_autocommit(db_.get()) != 0; }
  // Closes the connection, without SQLite's checkpoint (which copies into
  // the database what the shared index says the log holds).
  void Close() {
    EndLookups();
    statements_.clear();
    db_.reset();
    if (hold_) hold_->Renew();
  }
  // The connection closed and the file kept aside, for `why`; not when the
  // file opened is no longer at its path (Gone): another may be there.
  Status Broken(const std::string& why);
  // The connection abandoned (a bus error in SQLite: the index cut short
  // under it): dropped without a word to SQLite, its locks dropped as if
  // its process had ended (the database then held shared again:
  // SharedHold), every later call fails, and the mark stays for the next
  // History to check the file.
  Failure CutShort() {
    statements_.clear();
    db_.reset();
    history_internal::DropLocks(path_);
    if (hold_) hold_->Renew();
    leaveMark_ = true;
    broken_ = "write " + path_ +
              ": its shared-memory index (-shm) was cut short while in use; this run no "
              "longer uses it";
    return Failure{broken_};
  }

  std::string path_;
  HistorySettings options_;
  std::unique_ptr<history_internal::SharedHold> hold_;  // destroyed after db_ is closed
  DbPtr db_;
  std::map<std::string, StmtPtr> statements_;
  bool damageSeen_ = false;  // a statement failed with SQLITE_CORRUPT or SQLITE_NOTADB
  bool leaveMark_ = false;   // damaged and not kept aside, or the connection abandoned
  bool readOnly_ = false;    // History::OpenToRead
  bool keptAside_ = false;   // damaged and kept aside by Broken
  std::pair<dev_t, ino_t> file_{0, 0};  // the file opened
  std::string broken_;       // why every call fails: kept aside, abandoned or not opened again
  int64_t indexSeen_ = 0;    // the largest size of the -shm file seen
  bool reopen_ = false;      // the index was cut while in use: Guard opens the connection again
  int lookups_ = 0;          // Lookups in the read transaction open for them
};

#endif  // TAVRIN_HISTORY_DB_H_
