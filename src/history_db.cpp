// The history's calls into SQLite, made so that a bus error in one (the
// -shm file cut short under the process) abandons the connection instead
// of ending the process.
#include "history_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "bus_error.h"

namespace history_internal {
namespace {

// The connections abandoned: never closed, so never freed and never reused
// for another connection's address; held here until the process ends.
std::mutex g_mu;
std::set<sqlite3*>* g_abandoned = nullptr;  // made on first use; never destroyed
std::atomic<bool> g_any{false};

void Abandon(sqlite3* db) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_abandoned == nullptr) g_abandoned = new std::set<sqlite3*>;
  g_abandoned->insert(db);
  g_any.store(true, std::memory_order_release);
}

// Runs `call` on `db`: its result, or kIndexCutShort once `db` is (or
// thereby becomes) abandoned; a call on an abandoned connection (or one of
// its statements) is not made.
template <typename F>
int OnConnection(sqlite3* db, F call) {
  if (Abandoned(db)) return kIndexCutShort;
  int rc = SQLITE_OK;
  auto run = [&] { rc = call(); };
  if (!CatchingBusError(run)) {
    Abandon(db);
    return kIndexCutShort;
  }
  return rc;
}

}  // namespace

bool Abandoned(sqlite3* db) {
  if (db == nullptr || !g_any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  return g_abandoned->count(db) != 0;
}

int Step(sqlite3_stmt* s) {
  return OnConnection(sqlite3_db_handle(s), [s] { return sqlite3_step(s); });
}

void Reset(sqlite3_stmt* s) {
  OnConnection(sqlite3_db_handle(s), [s] {
    sqlite3_reset(s);
    return sqlite3_clear_bindings(s);
  });
}

void Finalize(sqlite3_stmt* s) {
  if (s == nullptr) return;
  OnConnection(sqlite3_db_handle(s), [s] { return sqlite3_finalize(s); });
}

int Exec(sqlite3* db, const char* sql) {
  return OnConnection(db, [db, sql] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); });
}

int Prepare(sqlite3* db, const char* sql, int bytes, unsigned flags, sqlite3_stmt** s) {
  *s = nullptr;
  return OnConnection(db, [=] { return sqlite3_prepare_v3(db, sql, bytes, flags, s, nullptr); });
}

void Close(sqlite3* db) {
  if (db == nullptr) return;
  OnConnection(db, [db] {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return sqlite3_close_v2(db);
  });
}

namespace {

// The range of a database file that SQLite's shared (and exclusive) locks
// cover, after its pending and reserved bytes.
constexpr off_t kSharedFirst = 0x40000000 + 2, kSharedSize = 510;

// A lock of `type` on that range.
struct flock SharedRange(short type) {
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  lock.l_type = type;
  lock.l_start = kSharedFirst;
  lock.l_len = kSharedSize;
  return lock;
}

}  // namespace

void DropLocks(const std::string& path) {
  for (const std::string& file : {path, path + "-shm"}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

SharedHold::SharedHold(std::string path) : path_(std::move(path)) { Renew(); }

SharedHold::~SharedHold() {
  if (fd_ >= 0) ::close(fd_);
}

bool SharedHold::OthersHold() const {
  if (fd_ < 0) return true;
  struct flock lock = SharedRange(F_WRLCK);
  // Through the hold's own descriptor: closing another would drop the
  // process's locks on the file.
  if (::fcntl(fd_, F_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

void SharedHold::Renew() {
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // made since
  // The file's header: its format versions (bytes 18 and 19) are 2 once it
  // is in WAL mode.
  unsigned char header[20];
  if (fd_ >= 0 && ::pread(fd_, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      header[18] == 2 && header[19] == 2) {
    struct flock lock = SharedRange(F_RDLCK);
    (void)::fcntl(fd_, F_SETLK, &lock);
  }
}

bool CheckpointAlone(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return false;
  // Exclusive before the log is first opened: SQLite then keeps the log's
  // index in this connection's memory, made from the log itself.
  if (Exec(raw, "PRAGMA locking_mode=EXCLUSIVE") != SQLITE_OK ||
      Exec(raw, "SELECT count(*) FROM sqlite_master") != SQLITE_OK ||
      Exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)") != SQLITE_OK) {
    return false;
  }
  // No other process has the file open (the exclusive lock is held): the
  // shared index, which this connection never read, goes as SQLite's own
  // last connection would remove it, and the log as it closes (its
  // checkpoint, through the index in its memory, finds nothing more).
  ::unlink((path + "-shm").c_str());
  OnConnection(db.release(), [raw] { return sqlite3_close_v2(raw); });
  return true;
}

bool ZeroMapped(volatile unsigned char* to, size_t n) {
  auto zero = [=] {
    for (size_t i = 0; i < n; ++i) to[i] = 0;
  };
  return CatchingBusError(zero);
}

bool CopyMapped(const volatile unsigned char* from, unsigned char* to, size_t n) {
  auto copy = [=] {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  };
  return CatchingBusError(copy);
}

}  // namespace history_internal
