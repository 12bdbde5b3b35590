// The history: opening (the open marks, the whole file's check), repair (a
// damaged file kept aside, the files beside it looked at before use) and
// the schema made or brought up to date.
#include "history.h"

#include <fcntl.h>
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
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "digest.h"
#include "env.h"
#include "files.h"
#include "history_db.h"
#include "history_schema.h"
#include "json_reader.h"
#include "results_reader.h"

using namespace history_internal;  // NOLINT: the history's own units

// ---------------------------------------------------------------------------
// Opening.

namespace {

// The whole file's check: its pages, and every index against its table
// (a stale index passes a check of the pages alone, and lookups by
// position would then miss entries a scan finds).
constexpr const char* kWholeCheck = "PRAGMA integrity_check(1)";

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
  *rc = Prepare(db, sql, -1, 0, &raw);
  StmtPtr s(raw);
  if (*rc != SQLITE_OK) return "";
  *rc = Step(raw);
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
    int rc = Prepare(db, sql.c_str(), -1, 0, &s);
    Finalize(s);
    if (rc != SQLITE_OK) {
      *why = std::string("not a history: ") + sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

// SQLite's index of the log (the -shm file): 32 KiB regions, the first
// beginning with the header (two copies of 48 bytes: isInit at byte 12,
// the page size at 14, the frames the log holds at 16); the page numbers
// of 4062 frames in the first region and of 4096 in each after; its write
// lock the byte at 120.
constexpr int64_t kIndexRegion = 32768;
constexpr off_t kWriteLockByte = 120;  // and the checkpoint's lock after it

// The frames the log holds by the index's header `h` (its first 96 bytes),
// and its page size; false while a writer changes the header (its two
// copies differ) or it was never set.
bool ReadIndexHeader(const unsigned char (&h)[96], uint32_t* frames, uint32_t* pageSize) {
  if (std::memcmp(h, h + 48, 48) != 0 || h[12] == 0) return false;  // isInit
  uint16_t size = 0;
  std::memcpy(&size, h + 14, 2);
  std::memcpy(frames, h + 16, 4);
  *pageSize = size == 1 ? 65536 : size;
  return true;
}

constexpr int64_t kFirstRegionFrames = 4062, kRegionFrames = 4096;
constexpr int64_t kHashOffset = 16384;  // in each region: its hash table of 8192 slots
constexpr uint32_t kHashSlots = 8192;

// Whether the index at `shm` lost part of its tables while its header was
// kept: fewer bytes than the regions its header's frames need, or a frame
// of the log that its tables do not find (a page number of 0, or no slot
// of its hash table naming it: the file cut, then grown again with zeros
// by a process that mapped it). SQLite trusts such an index where another
// process has the file open (it rebuilds it only when its header is bad,
// or as the first process to open the file), and reads through it miss
// the log's latest pages: a stale history, which a write would then
// overwrite. Read from the file, never through a mapping; a header being
// changed, never set or itself cut away is SQLite's to rebuild.
// The index's bytes [offset, offset + n), within one region, into `to`:
// false when they are not there.
using IndexBytes = std::function<bool(int64_t offset, size_t n, unsigned char* to)>;

// IndexLostTables for an index of `size` bytes read through `bytes`.
bool TablesLost(int64_t size, const IndexBytes& bytes) {
  unsigned char h[96];
  uint32_t frames = 0, pageSize = 0;
  if (!bytes(0, sizeof h, h) || !ReadIndexHeader(h, &frames, &pageSize) || frames == 0) {
    return false;
  }
  const int64_t regions =
      frames <= kFirstRegionFrames
          ? 1
          : 1 + (frames - kFirstRegionFrames + kRegionFrames - 1) / kRegionFrames;
  if (size < regions * kIndexRegion) return true;
  std::vector<unsigned char> region(static_cast<size_t>(kIndexRegion));
  int64_t loaded = -1;
  for (uint32_t k = 1; k <= frames; ++k) {
    // Frame k's region, its place there (from 1) and its page number.
    const int64_t r = k <= kFirstRegionFrames ? 0 : 1 + (k - kFirstRegionFrames - 1) / kRegionFrames;
    if (r != loaded) {
      if (!bytes(r * kIndexRegion, region.size(), region.data())) return true;  // cut meanwhile
      loaded = r;
    }
    const int64_t zero = r == 0 ? 0 : kFirstRegionFrames + (r - 1) * kRegionFrames;
    const uint32_t place = static_cast<uint32_t>(k - zero);
    uint32_t page = 0;
    std::memcpy(&page, region.data() + (r == 0 ? 136 : 0) + 4 * (place - 1), 4);
    if (page == 0) return true;
    bool found = false;
    for (uint32_t key = (page * 383) & (kHashSlots - 1), probes = 0; probes < kHashSlots;
         key = (key + 1) & (kHashSlots - 1), ++probes) {
      uint16_t slot = 0;
      std::memcpy(&slot, region.data() + kHashOffset + 2 * key, 2);
      if (slot == 0) break;
      if (slot == place) {
        found = true;
        break;
      }
    }
    if (!found) return true;
  }
  return false;
}

// Read through `fd`, a descriptor of the file.
bool IndexLostTablesIn(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 &&
         TablesLost(st.st_size, [fd](int64_t offset, size_t n, unsigned char* to) {
           return ::pread(fd, to, n, offset) == static_cast<ssize_t>(n);
         });
}

// Read from its file. Only where no connection of this process has the
// file open: closing the descriptor drops the process's locks on it.
bool IndexLostTables(const std::string& shm) {
  const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool lost = IndexLostTablesIn(fd);
  ::close(fd);
  return lost;
}

// The index read through the mapping of `db`, the connection of this
// process (a second descriptor of the file would drop its locks): a region
// cut away under the mapping is a bus error caught, and not there. Empty
// when the connection has no index to map.
// The database file of `db`, as SQLite's VFS has it open, when that maps
// an index; null otherwise.
sqlite3_file* IndexOwner(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr || f->pMethods->iVersion < 2 ||
      f->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  return f;
}

// The mapping of region `r` of the index of `f`; null when it is not there.
volatile unsigned char* MappedRegion(sqlite3_file* f, int r) {
  volatile void* region = nullptr;
  if (f->pMethods->xShmMap(f, r, kIndexRegion, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<volatile unsigned char*>(region);
}

IndexBytes MappedIndex(sqlite3* db) {
  sqlite3_file* f = IndexOwner(db);
  if (f == nullptr) return nullptr;
  return [f](int64_t offset, size_t n, unsigned char* to) {
    volatile unsigned char* region = MappedRegion(f, static_cast<int>(offset / kIndexRegion));
    return region != nullptr && CopyMapped(region + offset % kIndexRegion, to, n);
  };
}

// Clears the header of the index, through the mapping of `db` (MendIndex's
// first write, without its lock): whoever reads the index next rebuilds it
// from the log. False when it could not be written.
bool ClearHeaderMapped(sqlite3* db) {
  sqlite3_file* f = IndexOwner(db);
  volatile unsigned char* region = f == nullptr ? nullptr : MappedRegion(f, 0);
  return region != nullptr && ZeroMapped(region, 96);
}

// IndexLostTables, read through the mapping of `db` (MappedIndex).
bool IndexLostTablesMapped(sqlite3* db, const std::string& shm) {
  struct stat st;
  if (::stat(shm.c_str(), &st) != 0) return false;
  const IndexBytes bytes = MappedIndex(db);
  return bytes && TablesLost(st.st_size, bytes);
}

// Before this process's connection first reads the index: one that lost
// its tables is mended under SQLite's own write and checkpoint locks (no
// writer and no checkpoint is then at work on it): its header cleared,
// which no process trusts, and the file grown back to whole regions (the
// processes that map it no longer meet the cut), so that the next to read
// it rebuilds it from the log (SQLite's recovery, which waits for every
// reader), losing nothing. A writer of another process holding the lock
// is waited for as SQLite waits (o's busy timeout, on its Env); past it,
// the header is cleared and the file grown all the same (see below).
// False when it lost its tables and could not be mended under the lock:
// the connection must not read it. Closing the descriptor drops this
// process's locks on the file: it holds none before its connection's
// first read (no other connection of the process has the file open: one
// History per process and database).
bool MendIndex(const std::string& path, const HistorySettings& o) {
  const std::string shm = path + "-shm";
  if (!IndexLostTables(shm)) return true;
  const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kWriteLockByte;
  lock.l_len = 2;  // the write lock and the checkpoint's: no writer, no checkpoint meanwhile
  bool held = false;
  for (int waited = 0;; waited += 10) {
    held = ::fcntl(fd, F_SETLK, &lock) == 0;
    if (held || waited >= o.busyTimeoutMs || !o.env->Sleep(0.01)) break;
  }
  bool mended = false;
  if (!IndexLostTablesIn(fd)) {  // read through `fd`: a descriptor closed would drop the lock
    mended = true;               // mended meanwhile
  } else {
    // Without the lock (another process's writer holds it past the busy
    // timeout) the header is cleared all the same, and the file grown, but
    // the index is not taken for mended: that writer rewrites the header
    // at its commit, as it would have, and otherwise the next to read the
    // index (the writer's own checkpoint on closing included) rebuilds it
    // from the log, once the lock is free, instead of trusting its tables.
    struct stat st;
    static const unsigned char kCleared[96] = {};
    if (::fstat(fd, &st) == 0) {
      const int64_t whole = std::max<int64_t>(
          kIndexRegion, (st.st_size + kIndexRegion - 1) / kIndexRegion * kIndexRegion);
      // The header cleared first: grown back with zeros, the tables would
      // be read as they are by a process that trusted the header.
      mended = ::pwrite(fd, kCleared, sizeof kCleared, 0) == static_cast<ssize_t>(sizeof kCleared) &&
               (st.st_size >= whole || ::ftruncate(fd, whole) == 0) && held;
    }
  }
  ::close(fd);
  return mended;
}

// As this process lets go of the file at `path` while another may still
// have it open: an index that lost its tables has its header cleared (at
// once, without the write lock: MendIndex), so that the last connection to
// close, a foreign program's too, rebuilds it from the log before it
// copies the log in.
void LetGo(const std::string& path, HistorySettings o) {
  o.busyTimeoutMs = 0;
  MendIndex(path, o);
}

// One attempt to open `path`; `check`: the whole file is checked first.
Attempt OpenOnce(const std::string& path, const HistorySettings& o, bool check) {
  Attempt a;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  a.db.reset(raw);
  auto fail = [&](decltype(Attempt::kOpen) outcome, const std::string& why) {
    if (Abandoned(raw)) DropLocks(path);
    if (sqlite3_get_autocommit(raw) == 0) Exec(raw, "ROLLBACK");
    a.outcome = outcome;
    a.why = why;
    a.db.reset();
    return std::move(a);
  };
  auto message = [&] {
    if (Abandoned(raw)) return std::string("its shared-memory index (-shm) was cut short while read");
    return std::string(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
  };
  auto failed = [&] {
    return fail(IsDamage(rc) ? Attempt::kDamaged : Attempt::kUnavailable, message());
  };
  if (rc != SQLITE_OK) return fail(Attempt::kUnavailable, message());
  sqlite3_extended_result_codes(raw, 1);
  WaitWhileBusy(raw, &o);
  if (!MendIndex(path, o)) {
    return fail(Attempt::kUnavailable,
                "its shared-memory index (-shm) lost its tables and could not be mended (another "
                "process holds its write lock)");
  }

  // Judged in one read transaction (another process may be making the
  // schema) and before anything is written: a file refused or kept aside
  // is left as it was.
  if ((rc = Exec(raw, "BEGIN")) != SQLITE_OK) return failed();
  int64_t v = VersionOf(QueryText(raw, "PRAGMA user_version", &rc));
  if (rc != SQLITE_OK) return failed();
  if (v > kHistorySchemaVersion) {
    return fail(Attempt::kNewer, "made by a newer program (schema version " + std::to_string(v) +
                                     ", this program knows " +
                                     std::to_string(kHistorySchemaVersion) + ")");
  }
  if (sqlite3_db_readonly(raw, "main") == 1) return fail(Attempt::kUnavailable, "read-only");
  if (check) {
    std::string found = QueryText(raw, kWholeCheck, &rc);
    if (rc != SQLITE_OK) return failed();
    if (found != "ok") return fail(Attempt::kDamaged, found);
  }
  std::string tables = QueryText(raw, "SELECT count(*) FROM sqlite_master", &rc);
  if (rc != SQLITE_OK) return failed();
  if (v < 0 || (v == 0 && tables != "0")) {
    return fail(Attempt::kDamaged, "not a history (no schema version of this program)");
  }
  std::string why;
  if (v == kHistorySchemaVersion && !HasOurTables(raw, &why)) {
    // A probe cut short by the index's cut says nothing of the tables.
    return Abandoned(raw) ? failed() : fail(Attempt::kDamaged, why);
  }
  if (v > 0 && v < kHistorySchemaVersion) {
    // An older history is brought up to date below: one without the
    // tables of its version is none.
    sqlite3_stmt* probe = nullptr;
    rc = Prepare(raw,
                 "SELECT b.id, e.batch_id, e.alpha_id, r.sha256, i.sha256 FROM "
                 "batches AS b, entries AS e, results_files AS r, imports AS i",
                 -1, 0, &probe);
    Finalize(probe);
    if (rc == kIndexCutShort) return failed();
    if (rc != SQLITE_OK) {
      return fail(Attempt::kDamaged, std::string("not a history: ") + sqlite3_errmsg(raw));
    }
  }
  if ((rc = Exec(raw, "COMMIT")) != SQLITE_OK) return failed();

  // WAL: a commit is one append and one sync, and readers never wait.
  // Another connection opening the file at the same time makes the switch
  // fail at once, without the busy handler: tried again within the busy
  // timeout.
  for (int waited = 0;; waited += 10) {
    std::string mode = QueryText(raw, "PRAGMA journal_mode", &rc);
    if (rc == SQLITE_OK && mode != "wal") QueryText(raw, "PRAGMA journal_mode=WAL", &rc);
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= o.busyTimeoutMs) break;
    if (!o.env->Sleep(0.01)) break;  // interrupted: no more waiting
  }
  if (rc != SQLITE_OK) return failed();
  // The page cache as the settings bound it (see HistorySettings::cacheKiB).
  const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(o.cacheKiB);
  // SQLite's automatic checkpoint off: it reads the index without a look
  // first (History::Impl::CheckpointIfLong copies the log in instead).
  for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON",
                          "PRAGMA wal_autocheckpoint=0", cacheSize.c_str()}) {
    if ((rc = Exec(raw, sql)) != SQLITE_OK) return failed();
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
  if ((rc = Exec(raw, "BEGIN IMMEDIATE")) != SQLITE_OK) {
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
    if ((rc = Exec(raw, sql.c_str())) != SQLITE_OK) {
      return fail(Attempt::kUnavailable, message());
    }
  }
  if ((rc = Exec(raw, "COMMIT")) != SQLITE_OK) {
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

// The frames the write-ahead log holds by the index's header, and its page
// size, read through the connection's own mapping of the -shm file (the
// caller knows the file covers the first region); false when it cannot
// be read there (cut short meanwhile: a bus error) or by ReadIndexHeader.
bool IndexHeader(sqlite3* db, uint32_t* frames, uint32_t* pageSize) {
  const IndexBytes bytes = MappedIndex(db);
  unsigned char h[96];
  return bytes && bytes(0, sizeof h, h) && ReadIndexHeader(h, frames, pageSize);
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
  Close();
  damageSeen_ = false;
  if (Gone()) {  // what is at the path now is another file: not kept aside
    broken_ = "write " + path_ + ": the file opened is no longer at its path";
    return Failure{broken_};
  }
  const std::string aside = KeepAside(path_, options_.env);
  if (aside.empty()) {
    leaveMark_ = true;
    broken_ = "write " + path_ + ": damaged (" + why + ") and cannot be kept aside: " +
              std::strerror(errno);
  } else {
    keptAside_ = true;
    broken_ = "write " + path_ + ": damaged (" + why + "), kept aside as " + aside;
  }
  return Failure{broken_};
}

Status History::Impl::Guard(bool writing) {
  if (!db_) return Failure{broken_};
  if (readOnly_) return Status::Ok();
  // Removed, and maybe another file (another run's fresh history) made at
  // the path: opened again, the steps would land in its rows, and its log
  // is not this file's.
  if (Gone()) return Broken("removed");
  if (damageSeen_) {
    int rc = SQLITE_OK;
    std::string found = QueryText(db_.get(), kWholeCheck, &rc);
    if (rc == kIndexCutShort) return CutShort();
    if (rc != SQLITE_OK) return Broken(sqlite3_errmsg(db_.get()));
    if (found != "ok") return Broken(found);
    damageSeen_ = false;
  }
  // An index that shrank would raise SIGBUS where it is mapped; one that
  // vanished is no longer the one other connections share; one that lost
  // its tables (cut, then grown again by another process) would be read as
  // a stale history. A connection of its own maps the file as it is now
  // (SQLite rebuilds a lost index from the log; the opening mends one that
  // lost its tables).
  int64_t index = SizeOf(path_ + "-shm");
  if (reopen_ || (indexSeen_ > 0 && index < indexSeen_) ||
      IndexLostTablesMapped(db_.get(), path_ + "-shm")) {
    reopen_ = false;
    Close();
    Attempt a = OpenOnce(path_, options_, /*check=*/false);
    if (hold_) hold_->Renew();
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

History::Impl::~Impl() {
  auto sound = [&] { return db_ && !Abandoned(db_.get()) && !damageSeen_ && broken_.empty(); };
  EndLookups();
  if (sound() && !readOnly_ && !keptAside_ && hold_ && hold_->OthersHold()) CopyLogIn();
  const bool stillSound = sound();  // CopyLogIn may have met a cut
  Close();
  if (readOnly_ || keptAside_ || (stillSound && CheckpointAlone(path_))) return;
  LetGo(path_, options_);
}

bool History::Impl::IndexWhole(IndexMark* mark) const {
  if (readOnly_) return true;
  if (!db_ || Abandoned(db_.get())) return false;
  mark->size = SizeOf(path_ + "-shm");
  if (mark->size < 0 || mark->size < indexSeen_) return false;
  const IndexBytes bytes = MappedIndex(db_.get());
  if (!bytes) return true;  // no index mapped: nothing to be cut
  uint32_t frames = 0, pageSize = 0;
  return bytes(0, sizeof mark->header, mark->header) &&
         ReadIndexHeader(mark->header, &frames, &pageSize) && !TablesLost(mark->size, bytes);
}

bool History::Impl::Restarted(const IndexMark& now) {
  uint32_t frames = 0, pageSize = 0;
  return ReadIndexHeader(now.header, &frames, &pageSize) && frames == 0;
}

void History::Impl::CopyLogIn(uint32_t least) {
  uint32_t frames = 0, pageSize = 0;
  if (readOnly_ || !db_ || !IndexHeader(db_.get(), &frames, &pageSize) || frames < least) return;
  IndexMark before, after;
  if (!IndexWhole(&before)) return;  // the next step's Guard opens the connection again
  if (history_internal::Exec(db_.get(), "PRAGMA wal_checkpoint(PASSIVE)") == kIndexCutShort) {
    (void)CutShort();
    return;
  }
  if (IndexWhole(&after) && after.size >= before.size) return;
  // Copied through an index cut meanwhile: the frames it no longer named
  // may have been left out while the log was marked copied, and the next
  // writer would begin the log afresh over them. With the header cleared,
  // the next to read the index rebuilds it from the log, which marks
  // nothing copied.
  if (!ClearHeaderMapped(db_.get())) (void)CutShort();
}

void History::Impl::Observe() { indexSeen_ = std::max(indexSeen_, SizeOfIndex()); }

int64_t History::Impl::SizeOfIndex() const { return SizeOf(path_ + "-shm"); }

History::History(std::string path, HistorySettings options, std::unique_ptr<Impl> impl,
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

History::Opening History::Open(const std::string& path, HistorySettings options) {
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
  // Held before the file is first read, while an index cut meanwhile may
  // wait to be mended (SharedHold).
  auto hold = std::make_unique<SharedHold>(path);
  for (int attempt = 0;; ++attempt) {
    Attempt a = OpenOnce(path, options, check && attempt == 0);
    hold->Renew();
    if (a.outcome == Attempt::kOpen) {
      if (check) {
        for (auto& [file, lock] : left) ::unlink(file.c_str());  // checked: their work is done
      }
      if (!mark) markPath.clear();
      opening.history.reset(new History(path, options,
                                        std::make_unique<Impl>(path, std::move(a.db), options,
                                                               std::move(hold)),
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
      hold = std::make_unique<SharedHold>(path);  // the file made there next
      continue;
    }
    opening.problem = a.outcome == Attempt::kNewer ? Opening::kNewer : Opening::kUnavailable;
    opening.failure = "open " + path + ": " + a.why;
    opening.held = std::shared_ptr<SharedHold>(hold.release(), [path, options](SharedHold* h) {
      LetGo(path, options);
      delete h;
    });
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

History::Opening History::OpenToRead(const std::string& path, HistorySettings options) {
  Opening opening;
  opening.problem = Opening::kUnavailable;
  std::string why = "SQLite built without threads";
  // As it is, then (when its index cannot be read or made beside it: a
  // read-only folder) as an unchanging file, without its write-ahead log.
  for (bool unchanging : {false, true}) {
    if (sqlite3_threadsafe() == 0) break;
    // Read as unchanging, the file leaves out its log: one that holds
    // frames could hold the latest steps, so the file is not read so.
    if (unchanging && SizeOf(path + "-wal") > 0) {
      why = "its write-ahead log cannot be read in this folder";
      break;
    }
    const std::string name = unchanging ? FileUri(path) + "?immutable=1" : path;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        name.c_str(), &raw,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (unchanging ? SQLITE_OPEN_URI : 0), nullptr);
    DbPtr db(raw);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(raw, 1);
      WaitWhileBusy(raw, &options);
      if (!unchanging && !MendIndex(path, options)) {
        why = "its shared-memory index (-shm) lost its tables and could not be mended";
        break;
      }
      const int64_t v = VersionOf(QueryText(raw, "PRAGMA user_version", &rc));
      if (rc == SQLITE_OK && v < 1) {
        why = "not a history (no schema version of this program)";
        break;
      }
      // Whatever its version, a file whose entries answer the lookup serves.
      sqlite3_stmt* probe = nullptr;
      if (rc == SQLITE_OK) {
        rc = Prepare(raw, FindSuccessSql().c_str(), -1, 0, &probe);
        Finalize(probe);
      }
      if (rc == SQLITE_OK) {
        opening.problem = Opening::kNone;
        auto impl = std::make_unique<Impl>(path, std::move(db), options, nullptr);
        impl->ReadOnly();
        opening.history.reset(new History(path, std::move(options), std::move(impl), "", nullptr));
        return opening;
      }
    }
    why = Abandoned(raw)       ? "its shared-memory index (-shm) was cut short while read"
          : raw != nullptr ? sqlite3_errmsg(raw)
                           : "out of memory";
    if (Abandoned(raw)) {
      DropLocks(path);
      break;
    }
  }
  opening.failure = "open " + path + ": " + why;
  return opening;
}

bool History::Gone() {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->Gone();
}

std::string History::LockPath(int64_t id) const { return path_ + ".lock-" + std::to_string(id); }
std::string History::SentPath(int64_t id) const { return path_ + ".sent-" + std::to_string(id); }
