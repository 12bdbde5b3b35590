#include "history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "digest.h"
#include "env.h"
#include "files.h"
#include "history_schema.h"
#include "json_reader.h"
#include "results_reader.h"

// ---------------------------------------------------------------------------
// The connection and its statements.

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A prepared statement in use: parameters bound in order from 1, columns
// read by number; reset when done.
class Query {
 public:
  explicit Query(sqlite3_stmt* s) : s_(s) {}
  ~Query() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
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

  int Step() { return sqlite3_step(s_); }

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
const std::vector<std::string>& RecordColumns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> c = {"status", "alpha_id", "message", "figures"};
    for (const HistoryColumn& f : FigureColumns()) c.push_back(f.name);
    for (const char* n : {"time_cost", "formatted_time", "timestamp"}) c.push_back(n);
    return c;
  }();
  return columns;
}

void BindRecord(Query& q, const SimulationResult& r) {
  q.Text(r.Status).TextOrNull(r.AlphaID).TextOrNull(r.Message).Int(r.Metrics ? 1 : 0);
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
SimulationResult ReadRecord(const Query& q, int col) {
  SimulationResult r;
  r.Status = q.TextAt(col++);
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

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// The newest success of an expression (?1) with settings (?2), one with its
// figures first.
const std::string& FindSuccessSql() {
  static const std::string sql = "SELECT batch_id, position, " + JoinColumns(RecordColumns()) +
                                 " FROM entries WHERE expression = ? AND settings = ? AND "
                                 "status = 'success' ORDER BY figures DESC, batch_id DESC, "
                                 "position DESC LIMIT 1";
  return sql;
}

std::vector<std::string> SettingColumnNames() {
  std::vector<std::string> names;
  for (const HistoryColumn& c : SettingColumns()) names.push_back(c.name);
  return names;
}

bool IsDamage(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

}  // namespace

class History::Impl {
 public:
  Impl(std::string path, DbPtr db, const HistoryOptions& options)
      : path_(std::move(path)), options_(options), db_(std::move(db)) {}
  ~Impl() { Close(/*checkpoint=*/!damageSeen_ && broken_.empty()); }

  sqlite3* db() const { return db_.get(); }

  Failure Fail(const char* operation) {
    if (!db_) return Failure{broken_};
    if (IsDamage(sqlite3_extended_errcode(db_.get()))) damageSeen_ = true;
    return Failure{std::string(operation) + " " + path_ + ": " + sqlite3_errmsg(db_.get())};
  }

  // Whether the mark of this History must stay for the next one to check
  // the file: damage seen and not dealt with.
  bool LeaveMark() const { return damageSeen_ || leaveMark_; }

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
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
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
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(operation);
    if (Idle()) Observe();
    return Status::Ok();
  }

  // Runs `body` in a write transaction, committed when it succeeds and
  // rolled back whole otherwise.
  Status Transaction(const std::function<Status()>& body) {
    Status s = Exec("BEGIN IMMEDIATE");
    if (s.ok()) s = body();
    if (s.ok()) s = Exec("COMMIT");
    if (!s.ok() && !Idle()) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
  }

  // Runs a statement that returns no rows; `changed` receives the rows it
  // changed.
  Status Run(const std::string& sql, const std::function<void(Query&)>& bind,
             int* changed = nullptr) {
    EndLookups();
    const bool idle = Idle();
    if (idle) {
      if (Status g = Guard(/*writing=*/true); !g.ok()) return g;
    }
    Result<sqlite3_stmt*> s = Prepare(sql);
    if (!s.ok()) return Failure{s.failure()};
    {
      Query q(s.value());
      bind(q);
      if (q.Step() != SQLITE_DONE) return Fail("write");
      if (changed != nullptr) *changed = sqlite3_changes(db_.get());
    }
    if (idle) Observe();
    return Status::Ok();
  }

  // Runs a query and hands each row to `row`, which returns false to stop.
  Status Rows(const std::string& sql, const std::function<void(Query&)>& bind,
              const std::function<bool(const Query&)>& row) {
    EndLookups();
    if (Idle()) {
      if (Status g = Guard(/*writing=*/false); !g.ok()) return g;
    }
    return Scan(sql, bind, row);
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
      if (sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Fail("read");
      }
    }
    ++lookups_;
    return Scan(sql, bind, row);
  }

 private:
  // The statement of Rows and Lookup.
  Status Scan(const std::string& sql, const std::function<void(Query&)>& bind,
              const std::function<bool(const Query&)>& row) {
    Result<sqlite3_stmt*> s = Prepare(sql);
    if (!s.ok()) return Failure{s.failure()};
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
      sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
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
                                   JoinColumns(RecordColumns()) +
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
            SimulationResult r = ReadRecord(q, 4);
            r.Expression = q.TextAt(1);
            state->records[i] = std::move(r);
          }
          return true;
        });
  }

 private:
  // No statement under way: outside any transaction (or without a
  // connection, once the file is kept aside).
  bool Idle() const { return !db_ || sqlite3_get_autocommit(db_.get()) != 0; }
  // Closes the connection; without a checkpoint when the file is in doubt
  // (a checkpoint copies into the database what the index says the log holds).
  void Close(bool checkpoint) {
    EndLookups();
    statements_.clear();
    if (db_ && !checkpoint) sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db_.reset();
  }
  // The connection closed and the file kept aside, for `why`.
  Status Broken(const std::string& why);

  std::string path_;
  HistoryOptions options_;
  DbPtr db_;
  std::map<std::string, StmtPtr> statements_;
  bool damageSeen_ = false;  // a statement failed with SQLITE_CORRUPT or SQLITE_NOTADB
  bool leaveMark_ = false;   // damaged, and the file could not be kept aside
  bool readOnly_ = false;    // History::OpenToRead
  std::string broken_;       // why every call fails, once the file is kept aside
  int64_t indexSeen_ = 0;    // the largest size of the -shm file seen
  int lookups_ = 0;          // Lookups in the read transaction open for them
};

// ---------------------------------------------------------------------------
// Opening.

namespace {

// How one attempt to open went.
struct Attempt {
  enum { kOpen, kDamaged, kNewer, kUnavailable } outcome = kUnavailable;
  DbPtr db;
  std::string why;
};

// The first value of a one-row pragma or query as text; rc receives the
// outcome.
std::string QueryText(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* raw = nullptr;
  *rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  StmtPtr s(raw);
  if (*rc != SQLITE_OK) return "";
  *rc = sqlite3_step(raw);
  if (*rc != SQLITE_ROW) {
    if (*rc == SQLITE_DONE) *rc = SQLITE_OK;
    return "";
  }
  *rc = SQLITE_OK;
  const unsigned char* t = sqlite3_column_text(raw, 0);
  return t == nullptr ? "" : reinterpret_cast<const char*>(t);
}

// A schema version's text as a number; -1 when it is none.
int64_t VersionOf(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return -1;
  return v;
}

// Whether the tables hold every column the program reads: a file of this
// version whose tables lack one is not a history. Only reads.
bool HasOurTables(sqlite3* db, std::string* why) {
  const std::string entryColumns =
      "position, expression, type, settings, " + JoinColumns(SettingColumnNames()) +
      ", submitting, progress_url, " + JoinColumns(RecordColumns());
  const std::string probes[] = {
      "SELECT id, kind, started_at, ended_at, list_path, list_sha256, entries, options, runs, "
      "results_file FROM batches",
      "SELECT batch_id, " + entryColumns + ", reused_batch, reused_position FROM entries",
      "SELECT path, size, modified_ns, sha256, batch_id FROM files",
      "SELECT batch_id, position FROM simulations",
      "SELECT batch_id, path, sha256, complete, published, recorded_at FROM results_files",
      "SELECT path, sha256, batch_id, imported_at FROM imports"};
  for (const std::string& sql : probes) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    sqlite3_finalize(s);
    if (rc != SQLITE_OK) {
      *why = std::string("not a history: ") + sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

// One attempt to open `path`; `check`: the whole file is checked first.
Attempt OpenOnce(const std::string& path, const HistoryOptions& o, bool check) {
  Attempt a;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  a.db.reset(raw);
  auto fail = [&](decltype(Attempt::kOpen) outcome, const std::string& why) {
    if (sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    a.outcome = outcome;
    a.why = why;
    a.db.reset();
    return std::move(a);
  };
  auto message = [&] { return std::string(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"); };
  auto failed = [&] {
    return fail(IsDamage(rc) ? Attempt::kDamaged : Attempt::kUnavailable, message());
  };
  if (rc != SQLITE_OK) return fail(Attempt::kUnavailable, message());
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, o.busyTimeoutMs);

  // Judged in one read transaction (another process may be making the
  // schema) and before anything is written: a file refused or kept aside
  // is left as it was.
  if ((rc = sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr)) != SQLITE_OK) return failed();
  int64_t v = VersionOf(QueryText(raw, "PRAGMA user_version", &rc));
  if (rc != SQLITE_OK) return failed();
  if (v > kHistorySchemaVersion) {
    return fail(Attempt::kNewer, "made by a newer program (schema version " + std::to_string(v) +
                                     ", this program knows " +
                                     std::to_string(kHistorySchemaVersion) + ")");
  }
  if (sqlite3_db_readonly(raw, "main") == 1) return fail(Attempt::kUnavailable, "read-only");
  if (check) {
    std::string found = QueryText(raw, "PRAGMA quick_check", &rc);
    if (rc != SQLITE_OK) return failed();
    if (found != "ok") return fail(Attempt::kDamaged, found);
  }
  std::string tables = QueryText(raw, "SELECT count(*) FROM sqlite_master", &rc);
  if (rc != SQLITE_OK) return failed();
  if (v < 0 || (v == 0 && tables != "0")) {
    return fail(Attempt::kDamaged, "not a history (no schema version of this program)");
  }
  std::string why;
  if (v == kHistorySchemaVersion && !HasOurTables(raw, &why)) return fail(Attempt::kDamaged, why);
  if (v > 0 && v < kHistorySchemaVersion) {
    // An older history is brought up to date below: one without the
    // tables of its version is none.
    sqlite3_stmt* probe = nullptr;
    rc = sqlite3_prepare_v2(raw,
                            "SELECT b.id, e.batch_id, e.alpha_id, r.sha256, i.sha256 FROM "
                            "batches AS b, entries AS e, results_files AS r, imports AS i",
                            -1, &probe, nullptr);
    sqlite3_finalize(probe);
    if (rc != SQLITE_OK) {
      return fail(Attempt::kDamaged, std::string("not a history: ") + sqlite3_errmsg(raw));
    }
  }
  if ((rc = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) return failed();

  // WAL: a commit is one append and one sync, and readers never wait.
  // Another connection opening the file at the same time makes the switch
  // fail at once, without the busy handler: tried again within the busy
  // timeout.
  for (int waited = 0;; waited += 10) {
    std::string mode = QueryText(raw, "PRAGMA journal_mode", &rc);
    if (rc == SQLITE_OK && mode != "wal") QueryText(raw, "PRAGMA journal_mode=WAL", &rc);
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= o.busyTimeoutMs) break;
    ::usleep(10 * 1000);
  }
  if (rc != SQLITE_OK) return failed();
  for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if ((rc = sqlite3_exec(raw, sql, nullptr, nullptr, nullptr)) != SQLITE_OK) return failed();
  }
  if (o.maxPages > 0) {
    std::string sql = "PRAGMA max_page_count=" + std::to_string(o.maxPages);
    QueryText(raw, sql.c_str(), &rc);
  }
  if (v == kHistorySchemaVersion) {
    a.outcome = Attempt::kOpen;
    return a;
  }

  // The schema: made in an empty file, brought up to date in an older one,
  // in one transaction. Another process may have done it meanwhile: the
  // version is read again inside.
  if ((rc = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) != SQLITE_OK) {
    return failed();
  }
  v = VersionOf(QueryText(raw, "PRAGMA user_version", &rc));
  if (rc != SQLITE_OK) return failed();
  if (v > kHistorySchemaVersion) return fail(Attempt::kNewer, "made by a newer program");
  std::vector<std::string> steps;
  if (v == 0) {
    steps = HistoryCreateStatements();
  } else {
    for (int from = static_cast<int>(v); from < kHistorySchemaVersion; ++from) {
      for (std::string& st : HistoryUpgradeStatements(from)) steps.push_back(std::move(st));
    }
  }
  if (v != kHistorySchemaVersion) {
    steps.push_back("PRAGMA user_version=" + std::to_string(kHistorySchemaVersion));
  }
  for (const std::string& sql : steps) {
    if ((rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK) {
      return fail(Attempt::kUnavailable, message());
    }
  }
  if ((rc = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) {
    return fail(Attempt::kUnavailable, message());
  }
  if (!HasOurTables(raw, &why)) return fail(Attempt::kUnavailable, why);
  a.outcome = Attempt::kOpen;
  return a;
}

// Renames `from` to `to` unless `to` exists.
bool MoveAside(Env* env, const std::string& from, const std::string& to) {
  return env->RenameNoReplace(from.c_str(), to.c_str()) == 0;
}

// Keeps the file at `path` aside, with its WAL and index, under a name of
// its own, "<path>.damaged-<unix seconds>[-k]": that name, or "" (errno set).
std::string KeepAside(const std::string& path, Env* env) {
  std::string base = path + ".damaged-" + std::to_string(env->WallSeconds());
  std::string aside = base;
  for (int k = 2; !MoveAside(env, path, aside); ++k) {
    if (errno != EEXIST || k > 100) return "";
    aside = base + "-" + std::to_string(k);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!FileIsMissing(path + suffix)) MoveAside(env, path + suffix, aside + suffix);
  }
  SyncDirectory(DirectoryOf(path), env);
  return aside;
}

// The size of the file at `path`; -1 when it is missing (or cannot be
// looked at).
int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

constexpr int64_t kIndexRegion = 32768;  // the -shm file's first region: the index's header

// The frames the write-ahead log holds by the index's header, and its page
// size, read through the connection's own mapping of the -shm file (the
// caller knows the file covers the first region); false while a writer
// changes the header (its two copies differ) or it was never set.
bool IndexHeader(sqlite3* db, uint32_t* frames, uint32_t* pageSize) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr || f->pMethods->iVersion < 2 ||
      f->pMethods->xShmMap == nullptr) {
    return false;
  }
  volatile void* region = nullptr;
  if (f->pMethods->xShmMap(f, 0, kIndexRegion, 0, &region) != SQLITE_OK || region == nullptr) {
    return false;
  }
  unsigned char h[96];
  const volatile unsigned char* p = static_cast<const volatile unsigned char*>(region);
  for (size_t i = 0; i < sizeof h; ++i) h[i] = p[i];
  if (std::memcmp(h, h + 48, 48) != 0 || h[12] == 0) return false;  // isInit
  uint16_t size = 0;
  std::memcpy(&size, h + 14, 2);
  std::memcpy(frames, h + 16, 4);
  *pageSize = size == 1 ? 65536 : size;
  return true;
}

// A History's mark (a lock file of its own beside the database) and the
// marks that processes left when they did not end cleanly.
std::string MarkPrefix(const std::string& path) { return path + ".open-"; }

std::string NewMarkPath(const std::string& path) {
  static std::atomic<uint64_t> made{0};
  return MarkPrefix(path) + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

// The marks whose lock is free, each held now.
std::vector<std::pair<std::string, std::unique_ptr<FileLock>>> LeftMarks(const std::string& path,
                                                                          Env* env) {
  std::vector<std::pair<std::string, std::unique_ptr<FileLock>>> left;
  const std::string dir = DirectoryOf(path);
  const std::string prefix = MarkPrefix(path).substr(path.rfind('/') + 1);
  for (const std::string& name : NamesIn(dir, prefix, "")) {
    const std::string mark = dir + "/" + name;
    Result<std::unique_ptr<FileLock>> lock = env->LockFile(mark);
    if (lock.ok()) left.emplace_back(mark, std::move(lock.value()));
  }
  return left;
}

}  // namespace

Status History::Impl::Broken(const std::string& why) {
  Close(/*checkpoint=*/false);
  damageSeen_ = false;
  const std::string aside = KeepAside(path_, options_.env);
  if (aside.empty()) {
    leaveMark_ = true;
    broken_ = "write " + path_ + ": damaged (" + why + ") and cannot be kept aside: " +
              std::strerror(errno);
  } else {
    broken_ = "write " + path_ + ": damaged (" + why + "), kept aside as " + aside;
  }
  return Failure{broken_};
}

Status History::Impl::Guard(bool writing) {
  if (!db_) return Failure{broken_};
  if (readOnly_) return Status::Ok();
  if (damageSeen_) {
    int rc = SQLITE_OK;
    std::string found = QueryText(db_.get(), "PRAGMA quick_check", &rc);
    if (rc != SQLITE_OK) return Broken(sqlite3_errmsg(db_.get()));
    if (found != "ok") return Broken(found);
    damageSeen_ = false;
  }
  // An index that shrank would raise SIGBUS where it is mapped; one that
  // vanished is no longer the one other connections share. A connection of
  // its own maps the file as it is now (SQLite rebuilds a lost index from
  // the log).
  int64_t index = SizeOf(path_ + "-shm");
  if (indexSeen_ > 0 && index < indexSeen_) {
    Close(/*checkpoint=*/false);
    Attempt a = OpenOnce(path_, options_, /*check=*/false);
    if (a.outcome != Attempt::kOpen) {
      broken_ = "open " + path_ + " again: " + a.why;
      return Failure{broken_};
    }
    db_ = std::move(a.db);
    indexSeen_ = 0;
    index = SizeOf(path_ + "-shm");
  }
  uint32_t frames = 0, pageSize = 0;
  if (writing && index >= kIndexRegion && IndexHeader(db_.get(), &frames, &pageSize) &&
      frames > 0) {
    const int64_t needed = 32 + static_cast<int64_t>(frames) * (24 + pageSize);
    const int64_t log = SizeOf(path_ + "-wal");
    if (log < needed) {
      return Broken("its write-ahead log holds " + std::to_string(std::max<int64_t>(log, 0)) +
                    " bytes of the " + std::to_string(needed) + " committed");
    }
  }
  indexSeen_ = std::max(indexSeen_, index);
  return Status::Ok();
}

void History::Impl::Observe() { indexSeen_ = std::max(indexSeen_, SizeOfIndex()); }

int64_t History::Impl::SizeOfIndex() const { return SizeOf(path_ + "-shm"); }

History::History(std::string path, HistoryOptions options, std::unique_ptr<Impl> impl,
                 std::string markPath, std::unique_ptr<FileLock> mark)
    : path_(std::move(path)),
      options_(std::move(options)),
      impl_(std::move(impl)),
      markPath_(std::move(markPath)),
      mark_(std::move(mark)) {}

History::~History() {
  const bool leave = impl_->LeaveMark();
  impl_.reset();
  // Removed while held: a process that finds it free finds it gone.
  if (mark_ && !leave) ::unlink(markPath_.c_str());
  mark_.reset();
}

History::Opening History::Open(const std::string& path, HistoryOptions options) {
  if (options.env == nullptr) options.env = Env::Default();
  Opening opening;
  if (sqlite3_threadsafe() == 0) {
    opening.problem = Opening::kUnavailable;
    opening.failure = "open " + path + ": SQLite built without threads";
    return opening;
  }
  // A failure to make the folder shows as the failure to open in it.
  (void)MakeDirectories(DirectoryOf(path), options.env);
  // The marks of processes that did not end cleanly, then this History's
  // own, durable before anything is read or written.
  auto left = LeftMarks(path, options.env);
  const bool check = !left.empty() && options.checkAfterUncleanEnd;
  std::string markPath = NewMarkPath(path);
  std::unique_ptr<FileLock> mark;
  if (Result<std::unique_ptr<FileLock>> m = options.env->LockFile(markPath); m.ok()) {
    mark = std::move(m.value());
    SyncDirectory(DirectoryOf(path), options.env);
  }
  auto dropMark = [&] {
    if (mark) ::unlink(markPath.c_str());
    mark.reset();
  };
  for (int attempt = 0;; ++attempt) {
    Attempt a = OpenOnce(path, options, check && attempt == 0);
    if (a.outcome == Attempt::kOpen) {
      if (check) {
        for (auto& [file, lock] : left) ::unlink(file.c_str());  // checked: their work is done
      }
      if (!mark) markPath.clear();
      opening.history.reset(new History(path, options,
                                        std::make_unique<Impl>(path, std::move(a.db), options),
                                        markPath, std::move(mark)));
      return opening;
    }
    if (a.outcome == Attempt::kDamaged && attempt == 0) {
      const std::string aside = KeepAside(path, options.env);
      if (aside.empty()) {
        opening.problem = Opening::kUnavailable;
        opening.failure = "open " + path + ": damaged (" + a.why +
                          ") and cannot be kept aside: " + std::strerror(errno);
        dropMark();
        return opening;
      }
      opening.keptAside = aside;
      continue;
    }
    opening.problem = a.outcome == Attempt::kNewer ? Opening::kNewer : Opening::kUnavailable;
    opening.failure = "open " + path + ": " + a.why;
    dropMark();
    return opening;
  }
}

namespace {

// `path` as the path of a file: URI (RFC 3986: what is not unreserved or
// a slash is escaped).
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace

History::Opening History::OpenToRead(const std::string& path, HistoryOptions options) {
  if (options.env == nullptr) options.env = Env::Default();
  Opening opening;
  opening.problem = Opening::kUnavailable;
  std::string why = "SQLite built without threads";
  // As it is, then (when its index cannot be read or made beside it: a
  // read-only folder) as an unchanging file, without its write-ahead log.
  for (bool unchanging : {false, true}) {
    if (sqlite3_threadsafe() == 0) break;
    const std::string name = unchanging ? FileUri(path) + "?immutable=1" : path;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        name.c_str(), &raw,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (unchanging ? SQLITE_OPEN_URI : 0), nullptr);
    DbPtr db(raw);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(raw, 1);
      sqlite3_busy_timeout(raw, options.busyTimeoutMs);
      const int64_t v = VersionOf(QueryText(raw, "PRAGMA user_version", &rc));
      if (rc == SQLITE_OK && v < 1) {
        why = "not a history (no schema version of this program)";
        break;
      }
      // Whatever its version, a file whose entries answer the lookup serves.
      sqlite3_stmt* probe = nullptr;
      if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(raw, FindSuccessSql().c_str(), -1, &probe, nullptr);
        sqlite3_finalize(probe);
      }
      if (rc == SQLITE_OK) {
        opening.problem = Opening::kNone;
        auto impl = std::make_unique<Impl>(path, std::move(db), options);
        impl->ReadOnly();
        opening.history.reset(new History(path, std::move(options), std::move(impl), "", nullptr));
        return opening;
      }
    }
    why = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
  }
  opening.failure = "open " + path + ": " + why;
  return opening;
}

std::string History::LockPath(int64_t id) const { return path_ + ".lock-" + std::to_string(id); }

// ---------------------------------------------------------------------------
// A batch in flight.

size_t BatchState::Done() const {
  size_t n = 0;
  for (const auto& r : records) n += r ? 1 : 0;
  return n;
}

std::vector<size_t> BatchState::MaybeSubmittedTwice() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < submitting.size(); ++i) {
    if (submitting[i] && !locations[i] && !records[i]) out.push_back(i + 1);
  }
  return out;
}

Result<std::unique_ptr<HistoryBatch>> History::Begin(
    const BatchStart& start, size_t entries,
    const std::function<SimulationRequest(size_t)>& entryAt) {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  std::unique_ptr<FileLock> owner;
  int64_t id = 0;
  static const std::string insertEntry =
      "INSERT INTO entries (batch_id, position, expression, type, settings, " +
      JoinColumns(SettingColumnNames()) + ") VALUES (" +
      Placeholders(5 + SettingColumns().size()) + ")";
  Status s = db.Transaction([&]() -> Status {
    Status st = db.Run(
        "INSERT INTO batches (kind, started_at, list_path, list_sha256, entries, options, runs) "
        "VALUES ('run', ?, ?, ?, ?, ?, 1)",
        [&](Query& q) {
          q.Int(options_.env->WallSeconds()).Text(start.listPath).Text(start.listDigest);
          q.Int(static_cast<int64_t>(entries)).TextOrNull(start.options);
        });
    if (!st.ok()) return st;
    id = sqlite3_last_insert_rowid(db.db());
    // Owned before anyone can see it.
    Result<std::unique_ptr<FileLock>> l = options_.env->LockFile(LockPath(id));
    if (!l.ok()) return Failure{l.failure()};
    owner = std::move(l.value());
    for (size_t i = 0; i < entries; ++i) {
      const SimulationRequest r = entryAt(i);
      const json::Value settings = ToJson(r.Settings);
      st = db.Run(insertEntry, [&](Query& q) {
        q.Int(id).Int(static_cast<int64_t>(i + 1)).Text(r.Regular).Text(r.Type);
        q.Text(SubmittedSettingsJson(r.Settings));
        for (const json::Member& m : *settings.AsObject()) q.Value(m.second);
      });
      if (!st.ok()) return st;
    }
    return Status::Ok();
  });
  if (!s.ok()) {
    if (owner) ::unlink(LockPath(id).c_str());
    return Failure{s.failure()};
  }
  return std::unique_ptr<HistoryBatch>(new HistoryBatch(this, id, LockPath(id), std::move(owner)));
}

HistoryBatch::~HistoryBatch() {
  std::lock_guard<std::mutex> lock(history_->mu_);
  lock_.reset();
}

namespace {

Status OneEntry(int changed, int64_t batch, size_t entry) {
  if (changed == 1) return Status::Ok();
  return Failure{"batch " + std::to_string(batch) + " has no entry " + std::to_string(entry)};
}

}  // namespace

Status HistoryBatch::Submitting(size_t entry) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  int changed = 0;
  Status s = history_->impl_->Run(
      "UPDATE entries SET submitting = 1 WHERE batch_id = ? AND position = ?",
      [&](Query& q) { q.Int(id_).Int(static_cast<int64_t>(entry)); }, &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

Status HistoryBatch::Location(size_t entry, const std::string& location) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  int changed = 0;
  Status s = history_->impl_->Run(
      "UPDATE entries SET progress_url = ?, submitting = 0 WHERE batch_id = ? AND position = ?",
      [&](Query& q) { q.Text(location).Int(id_).Int(static_cast<int64_t>(entry)); }, &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

Status HistoryBatch::AlphaID(size_t entry, const std::string& alphaID) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  int changed = 0;
  Status s = history_->impl_->Run(
      "UPDATE entries SET alpha_id = ? WHERE batch_id = ? AND position = ?",
      [&](Query& q) { q.Text(alphaID).Int(id_).Int(static_cast<int64_t>(entry)); }, &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

namespace {

const std::string& RecordSql() {
  static const std::string sql = "UPDATE entries SET submitting = 0, " +
                                 JoinColumns(RecordColumns(), " = ?") +
                                 " WHERE batch_id = ? AND position = ?";
  return sql;
}

}  // namespace

Status HistoryBatch::Records(const std::vector<std::pair<size_t, SimulationResult>>& records) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  History::Impl& db = *history_->impl_;
  return db.Transaction([&]() -> Status {
    for (const auto& [entry, record] : records) {
      int changed = 0;
      Status s = db.Run(
          RecordSql(),
          [&](Query& q) {
            BindRecord(q, record);
            q.Int(id_).Int(static_cast<int64_t>(entry));
          },
          &changed);
      if (s.ok()) s = OneEntry(changed, id_, entry);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  });
}

Status HistoryBatch::Reused(const std::vector<Reuse>& reused) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  static const std::string sql =
      "UPDATE entries SET submitting = 0, " + JoinColumns(RecordColumns(), " = ?") +
      ", (reused_batch, reused_position) = (SELECT coalesce(o.reused_batch, o.batch_id), "
      "coalesce(o.reused_position, o.position) FROM entries AS o WHERE o.batch_id = ? AND "
      "o.position = ?) WHERE batch_id = ? AND position = ?";
  History::Impl& db = *history_->impl_;
  return db.Transaction([&]() -> Status {
    for (const Reuse& r : reused) {
      int changed = 0;
      Status s = db.Run(
          sql,
          [&](Query& q) {
            BindRecord(q, r.record);
            q.Int(r.batch).Int(static_cast<int64_t>(r.position));
            q.Int(id_).Int(static_cast<int64_t>(r.entry));
          },
          &changed);
      if (s.ok()) s = OneEntry(changed, id_, r.entry);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  });
}

Status HistoryBatch::Record(size_t entry, const SimulationResult& record) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  const std::string& sql = RecordSql();
  int changed = 0;
  Status s = history_->impl_->Run(
      sql,
      [&](Query& q) {
        BindRecord(q, record);
        q.Int(id_).Int(static_cast<int64_t>(entry));
      },
      &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

namespace {

const char kRecordFile[] =
    "INSERT INTO results_files (batch_id, path, sha256, complete, published, recorded_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (batch_id, path) DO UPDATE SET "
    "sha256 = excluded.sha256, complete = excluded.complete, published = excluded.published, "
    "recorded_at = excluded.recorded_at";

// The same for a name about to be tried: a file of that name that this
// batch already published (an earlier run's, in the same second) keeps its
// row, since the try will find the name taken.
const char kRecordTry[] =
    "INSERT INTO results_files (batch_id, path, sha256, complete, published, recorded_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (batch_id, path) DO UPDATE SET "
    "sha256 = excluded.sha256, complete = excluded.complete, published = excluded.published, "
    "recorded_at = excluded.recorded_at WHERE results_files.published = 0";

}  // namespace

Status HistoryBatch::Publishing(const std::string& resultsFile, const std::string& sha256,
                                bool complete) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  return history_->impl_->Run(kRecordTry, [&](Query& q) {
    q.Int(id_).Text(resultsFile).Text(sha256).Int(complete ? 1 : 0).Int(0);
    q.Int(history_->options_.env->WallSeconds());
  });
}

Status HistoryBatch::Published(const std::string& resultsFile, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  return history_->impl_->Run(kRecordFile, [&](Query& q) {
    q.Int(id_).Text(resultsFile).Text(sha256).Int(0).Int(1).Int(history_->options_.env->WallSeconds());
  });
}

Status HistoryBatch::Finish(const std::string& resultsFile, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  History::Impl& db = *history_->impl_;
  const std::time_t now = history_->options_.env->WallSeconds();
  Status s = db.Transaction([&]() -> Status {
    Status st = db.Run(kRecordFile, [&](Query& q) {
      q.Int(id_).Text(resultsFile).Text(sha256).Int(1).Int(1).Int(now);
    });
    if (!st.ok()) return st;
    return db.Run("UPDATE batches SET ended_at = ?, results_file = ? WHERE id = ?",
                  [&](Query& q) { q.Int(now).Text(resultsFile).Int(id_); });
  });
  if (!s.ok()) return s;
  // Removed while held: whoever opens the old name after this finds the
  // batch finished once it has the lock.
  ::unlink(lockPath_.c_str());
  lock_.reset();
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Finding and taking up.

// The complete results file of batch `id` that was recorded before being
// published and is there with the recorded bytes: the batch's process ended
// before it could mark the batch finished, so it is marked now (best effort:
// the file tells it either way). "" when there is none.
Result<std::string> History::PublishedFile(int64_t id) {
  Impl& db = *impl_;
  std::vector<std::pair<std::string, std::string>> files;
  Status s = db.Rows(
      "SELECT path, sha256 FROM results_files WHERE batch_id = ? AND complete = 1 "
      "ORDER BY recorded_at DESC LIMIT 16",
      [&](Query& q) { q.Int(id); },
      [&](const Query& q) {
        files.emplace_back(q.TextAt(0), q.TextAt(1));
        return true;
      });
  if (!s.ok()) return Failure{s.failure()};
  for (const auto& [file, sha] : files) {
    Result<std::string> bytes = ReadWholeFile(file);
    if (!bytes.ok() || Sha256Hex(bytes.value()) != sha) continue;
    (void)db.Transaction([&]() -> Status {
      Status st = db.Run("UPDATE results_files SET published = 1 WHERE batch_id = ? AND path = ?",
                         [&](Query& q) { q.Int(id).Text(file); });
      if (!st.ok()) return st;
      return db.Run(
          "UPDATE batches SET ended_at = ?, results_file = ? WHERE id = ? AND ended_at IS NULL",
          [&](Query& q) { q.Int(options_.env->WallSeconds()).Text(file).Int(id); });
    });
    return file;
  }
  return std::string();
}

Result<BatchSearch> History::FindUnfinished(const std::string& digest, size_t entries) {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  BatchSearch found;
  struct Candidate {
    int64_t id;
    std::string listPath;
    std::string digest;
    int64_t entries;
    std::time_t startedAt;
  };
  auto read = [](std::vector<Candidate>* to) {
    return [to](const Query& q) {
      to->push_back({q.IntAt(0), q.TextAt(1), q.TextAt(2), q.IntAt(3), q.IntAt(4)});
      return true;
    };
  };
  // The newest unfinished batches of the list, and of the other lists those
  // that no later batch of their list finished.
  std::vector<Candidate> mine, others;
  Status s = db.Rows(
      "SELECT id, list_path, list_sha256, entries, started_at FROM batches WHERE kind = 'run' "
      "AND ended_at IS NULL AND list_sha256 = ? ORDER BY id DESC LIMIT 64",
      [&](Query& q) { q.Text(digest); }, read(&mine));
  if (s.ok()) {
    s = db.Rows(
        "SELECT id, list_path, list_sha256, entries, started_at FROM batches AS b WHERE "
        "kind = 'run' AND ended_at IS NULL AND list_sha256 IS NOT ? AND NOT EXISTS (SELECT 1 "
        "FROM batches AS f WHERE f.kind = 'run' AND f.ended_at IS NOT NULL AND "
        "f.list_sha256 = b.list_sha256 AND f.id > b.id) ORDER BY id DESC LIMIT 10",
        [&](Query& q) { q.Text(digest); }, read(&others));
  }
  if (!s.ok()) return Failure{s.failure()};

  for (const Candidate& c : mine) {
    PassedOver p;
    p.id = c.id;
    std::optional<int64_t> later;
    s = db.Rows(
        "SELECT min(id) FROM batches WHERE kind = 'run' AND ended_at IS NOT NULL AND "
        "list_sha256 = ? AND id > ?",
        [&](Query& q) { q.Text(digest).Int(c.id); },
        [&](const Query& q) {
          later = q.OptIntAt(0);
          return false;
        });
    if (!s.ok()) return Failure{s.failure()};
    Result<std::string> published = later ? std::string() : PublishedFile(c.id);
    if (!published.ok()) return Failure{published.failure()};
    if (later) {
      p.why = PassedOver::kSuperseded;
      p.by = *later;
    } else if (!published.value().empty()) {
      p.why = PassedOver::kPublished;
      p.resultsFile = published.value();
    } else if (found.match) {
      p.why = PassedOver::kNewerUnfinished;
      p.by = found.match->id;
    } else if (c.entries < 0 || static_cast<uint64_t>(c.entries) != entries) {
      p.why = PassedOver::kOtherLength;
    } else {
      BatchState state;
      state.id = c.id;
      state.digest = digest;
      state.listPath = c.listPath;
      state.entries = entries;
      state.startedAt = c.startedAt;
      s = db.LoadState(c.id, entries, &state);
      if (!s.ok()) return Failure{s.failure()};
      found.match = std::move(state);
      continue;
    }
    found.passedOver.push_back(p);
  }
  for (const Candidate& c : others) {
    Result<std::string> published = PublishedFile(c.id);
    if (!published.ok()) return Failure{published.failure()};
    if (published.value().empty()) found.others.push_back({c.id, c.listPath, c.digest, c.startedAt});
  }
  return found;
}

Result<History::TakenUp> History::TakeUp(int64_t id, size_t entries) {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  const std::string label = "批次 " + std::to_string(id);
  Result<std::unique_ptr<FileLock>> owner = options_.env->LockFile(LockPath(id));
  if (owner.Is(Code::kBusy)) return Failure{label + " 正由另一个进程运行", Code::kBusy};
  if (!owner.ok()) return Failure{label + " 无法由本进程接管: " + owner.failure()};
  TakenUp taken;
  Status s = db.Transaction([&]() -> Status {
    bool found = false;
    std::optional<int64_t> ended;
    int64_t claimed = -1;
    std::string kind;
    Status st = db.Rows(
        "SELECT ended_at, entries, kind, list_path, list_sha256, started_at FROM batches "
        "WHERE id = ?",
        [&](Query& q) { q.Int(id); },
        [&](const Query& q) {
          found = true;
          ended = q.OptIntAt(0);
          claimed = q.IntAt(1);
          kind = q.TextAt(2);
          taken.state.listPath = q.TextAt(3);
          taken.state.digest = q.TextAt(4);
          taken.state.startedAt = q.IntAt(5);
          return false;
        });
    if (!st.ok()) return st;
    if (!found || kind != "run") return Failure{label + " 不存在"};
    if (ended) return Failure{label + " 已经完成"};
    if (claimed < 0 || static_cast<uint64_t>(claimed) != entries) {
      return Failure{label + " 有 " + std::to_string(claimed) + " 个条目，列表有 " +
                     std::to_string(entries) + " 个"};
    }
    st = db.Run("UPDATE batches SET runs = runs + 1 WHERE id = ?", [&](Query& q) { q.Int(id); });
    if (!st.ok()) return st;
    taken.state.id = id;
    taken.state.entries = entries;
    return db.LoadState(id, entries, &taken.state);
  });
  if (!s.ok()) return Failure{s.failure()};
  taken.batch.reset(new HistoryBatch(this, id, LockPath(id), std::move(owner.value())));
  return taken;
}

// ---------------------------------------------------------------------------
// Lookups, import and the report's queries.

Result<std::optional<PriorSuccess>> History::FindSuccess(const std::string& expression,
                                                         const SimulationSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<PriorSuccess> found;
  Status s = impl_->Lookup(
      FindSuccessSql(), [&](Query& q) { q.Text(expression).Text(SubmittedSettingsJson(settings)); },
      [&](const Query& q) {
        PriorSuccess p;
        p.batchId = q.IntAt(0);
        p.position = static_cast<size_t>(q.IntAt(1));
        p.record = ReadRecord(q, 2);
        p.record.Expression = expression;
        found = std::move(p);
        return false;
      });
  if (!s.ok()) return Failure{s.failure()};
  return found;
}

namespace {

// The batch that knows a results file by its bytes' SHA-256 (?1): its
// import, its record as a batch's results file (published, or about to be
// when the process ended: the same bytes are that batch's file), or a file
// read before.
const char kKnownFileSql[] =
    "SELECT batch_id FROM imports WHERE sha256 = ?1 UNION ALL "
    "SELECT batch_id FROM results_files WHERE sha256 = ?1 UNION ALL "
    "SELECT batch_id FROM files WHERE sha256 = ?1";

// `path` as one text for every spelling of it: absolute, without `.`, `..`
// or repeated slashes, symbolic links resolved.
std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return ec ? path : p.string();
}

// A file's size and modification time (nanoseconds); false when it cannot be
// looked at.
bool SizeAndTime(const std::string& path, int64_t* size, int64_t* modified) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  *modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// The row that holds the simulation of record `r` (?): by its alpha ID, or
// for a failure without one, by its time, expression and message; a
// reference resolved to its source.
const char kSameSuccessSql[] =
    "SELECT coalesce(reused_batch, batch_id), coalesce(reused_position, position) FROM entries "
    "WHERE alpha_id = ? AND status IS NOT NULL ORDER BY figures DESC, batch_id, position LIMIT 1";
const char kSameFailureSql[] =
    "SELECT coalesce(reused_batch, batch_id), coalesce(reused_position, position) FROM entries "
    "WHERE timestamp = ? AND status = 'failed' AND expression = ? AND message IS ? AND "
    "alpha_id IS NULL LIMIT 1";

}  // namespace

Result<History::Imported> History::Import(const std::string& resultsFile) {
  const std::string canonical = CanonicalPath(resultsFile);
  int64_t size = 0, modified = 0;
  const bool looked = SizeAndTime(canonical, &size, &modified);
  if (looked) {
    // A file met before, unchanged, costs a lookup: it is not read again.
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<int64_t> batch;
    bool met = false;
    Status s = impl_->Rows(
        "SELECT batch_id FROM files WHERE path = ? AND size = ? AND modified_ns = ?",
        [&](Query& q) { q.Text(canonical).Int(size).Int(modified); },
        [&](const Query& q) {
          met = true;
          batch = q.OptIntAt(0);
          return false;
        });
    if (!s.ok()) return Failure{s.failure()};
    if (met) {
      Imported imported;
      imported.already = true;
      imported.batchId = batch.value_or(0);
      return imported;
    }
  }
  Result<std::string> bytes = ReadWholeFile(resultsFile);
  if (!bytes.ok()) return Failure{bytes.failure()};
  const std::string sha = Sha256Hex(bytes.value());
  // A file met before under another name, or rewritten with the same
  // bytes, costs its hash, not its parse.
  {
    std::lock_guard<std::mutex> lock(mu_);
    Result<std::optional<int64_t>> known = KnownFile(sha);
    if (!known.ok()) return Failure{known.failure()};
    if (known.value()) {
      NoteFile(canonical, sha, *known.value());
      Imported imported;
      imported.already = true;
      imported.read = true;
      imported.batchId = *known.value();
      return imported;
    }
  }
  Result<std::vector<SimulationResult>> records = ParseResultsFile(bytes.value());
  if (!records.ok()) return Failure{"import " + resultsFile + ": " + records.failure()};
  const std::vector<SimulationResult>& list = records.value();
  Result<Imported> imported = Import(resultsFile, sha, list.size(),
                                     [&](size_t i) -> const SimulationResult& { return list[i]; });
  if (imported.ok()) imported.value().read = true;
  return imported;
}

Result<std::optional<int64_t>> History::KnownFile(const std::string& sha) {
  std::optional<int64_t> batch;
  Status s = impl_->Rows(kKnownFileSql, [&](Query& b) { b.Text(sha); },
                         [&](const Query& r) {
                           batch = r.IntAt(0);
                           return !r.IsNull(0) ? false : true;
                         });
  if (!s.ok()) return Failure{s.failure()};
  return batch;
}

void History::NoteFile(const std::string& canonical, const std::string& sha, int64_t batch) {
  int64_t size = 0, modified = 0;
  if (!SizeAndTime(canonical, &size, &modified)) return;
  // Best effort: a file not noted is only read again.
  (void)impl_->Run(
      "INSERT INTO files (path, size, modified_ns, sha256, batch_id) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (path) DO UPDATE SET size = excluded.size, modified_ns = excluded.modified_ns, "
      "sha256 = excluded.sha256, batch_id = excluded.batch_id",
      [&](Query& q) {
        q.Text(canonical).Int(size).Int(modified).Text(sha);
        batch != 0 ? q.Int(batch) : q.Null();
      });
}

Result<History::Imported> History::Import(
    const std::string& resultsFile, const std::string& sha, size_t count,
    const std::function<const SimulationResult&(size_t)>& record) {
  struct stat st;
  std::time_t written = ::stat(resultsFile.c_str(), &st) == 0 ? st.st_mtime : 0;
  const std::string canonical = CanonicalPath(resultsFile);

  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  Imported imported;
  static const std::string insertEntry =
      "INSERT INTO entries (batch_id, position, expression, " + JoinColumns(RecordColumns()) +
      ", reused_batch, reused_position) VALUES (" + Placeholders(5 + RecordColumns().size()) + ")";
  Status s = db.Transaction([&]() -> Status {
    Result<std::optional<int64_t>> known = KnownFile(sha);
    if (!known.ok()) return Failure{known.failure()};
    if (known.value()) {
      imported.already = true;
      imported.batchId = *known.value();
      return Status::Ok();
    }
    // Each record's simulation, when the history holds it already.
    std::vector<std::optional<std::pair<int64_t, int64_t>>> same(count);
    size_t fresh = 0;
    int64_t firstKnown = 0;
    for (size_t i = 0; i < count; ++i) {
      const SimulationResult& r = record(i);
      auto found = [&](const Query& q) {
        same[i] = std::make_pair(q.IntAt(0), q.IntAt(1));
        return false;
      };
      if (r.AlphaID.empty() && r.Status != "failed") {
        ++fresh;
        continue;
      }
      Status q = r.AlphaID.empty()
                     ? db.Rows(
                           kSameFailureSql,
                           [&](Query& b) {
                             b.Text(r.Timestamp).Text(r.Expression).TextOrNull(r.Message);
                           },
                           found)
                     : db.Rows(kSameSuccessSql, [&](Query& b) { b.Text(r.AlphaID); }, found);
      if (!q.ok()) return q;
      if (!same[i]) ++fresh;
      if (same[i] && firstKnown == 0) firstKnown = same[i]->first;
    }
    const std::time_t now = options_.env->WallSeconds();
    if (fresh == 0 && count > 0) {
      // Every record is one the history holds: the file adds nothing.
      imported.already = true;
      imported.batchId = firstKnown;
      NoteFile(canonical, sha, firstKnown);
      return Status::Ok();
    }
    Status q = db.Run(
        "INSERT INTO batches (kind, ended_at, entries, runs, results_file) "
        "VALUES ('import', ?, ?, 0, ?)",
        [&](Query& b) {
          b.Int(written != 0 ? written : now).Int(static_cast<int64_t>(count));
          b.Text(resultsFile);
        });
    if (!q.ok()) return q;
    imported.batchId = sqlite3_last_insert_rowid(db.db());
    for (size_t i = 0; i < count; ++i) {
      const SimulationResult& r = record(i);
      q = db.Run(insertEntry, [&](Query& b) {
        b.Int(imported.batchId).Int(static_cast<int64_t>(i + 1)).Text(r.Expression);
        BindRecord(b, r);
        if (same[i]) {
          b.Int(same[i]->first).Int(same[i]->second);
        } else {
          b.Null().Null();
        }
      });
      if (!q.ok()) return q;
    }
    imported.records = fresh;
    q = db.Run("INSERT INTO imports (path, sha256, batch_id, imported_at) VALUES (?, ?, ?, ?)",
               [&](Query& b) { b.Text(canonical).Text(sha).Int(imported.batchId).Int(now); });
    if (!q.ok()) return q;
    NoteFile(canonical, sha, imported.batchId);
    return Status::Ok();
  });
  if (!s.ok()) return Failure{s.failure()};
  return imported;
}

Result<std::vector<BatchInfo>> History::Batches() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<BatchInfo> batches;
  Status s = impl_->Rows(
      "SELECT id, kind, started_at, ended_at, list_path, list_sha256, entries, options, runs, "
      "results_file FROM batches ORDER BY id",
      [](Query&) {},
      [&](const Query& q) {
        BatchInfo b;
        b.id = q.IntAt(0);
        b.kind = q.TextAt(1);
        if (auto v = q.OptIntAt(2)) b.startedAt = *v;
        if (auto v = q.OptIntAt(3)) b.endedAt = *v;
        b.listPath = q.TextAt(4);
        b.listDigest = q.TextAt(5);
        b.entries = static_cast<size_t>(std::max<int64_t>(0, q.IntAt(6)));
        b.options = q.TextAt(7);
        b.runs = q.IntAt(8);
        b.resultsFile = q.TextAt(9);
        batches.push_back(std::move(b));
        return true;
      });
  if (!s.ok()) return Failure{s.failure()};
  return batches;
}

Status History::ForEachRow(const std::function<void(const HistoryRow&)>& each,
                           std::optional<int64_t> only) {
  std::lock_guard<std::mutex> lock(mu_);
  static const std::string columns = "SELECT batch_id, position, expression, type, settings, "
                                     "progress_url, " +
                                     JoinColumns(RecordColumns()) + " FROM simulations ";
  static const std::string all =
      columns + "WHERE status IS NOT NULL ORDER BY batch_id, position";
  static const std::string one =
      columns + "WHERE status IS NOT NULL AND batch_id = ? ORDER BY position";
  return impl_->Rows(
      only ? one : all,
      [&](Query& q) {
        if (only) q.Int(*only);
      },
      [&](const Query& q) {
        HistoryRow row;
        row.batchId = q.IntAt(0);
        row.position = static_cast<size_t>(q.IntAt(1));
        row.type = q.TextAt(3);
        if (!q.IsNull(4)) {
          Result<json::Value> v = json::ParseDocument(q.TextAt(4));
          if (v.ok()) row.settings = std::move(v.value());
        }
        row.progressURL = q.TextAt(5);
        row.record = ReadRecord(q, 6);
        row.record.Expression = q.TextAt(2);
        each(row);
        return true;
      });
}
