/*
 * Puts a layer in front of SQLite's default file layer that counts xSync and hands the calls on.
 * Open gives SQLite a File whose method table is kMethods; the functions in that table find the
 * system's file through Real and call its own methods. The layers and the counter are globals set
 * by the constructor, which must not run while another instance lives: it would find `counting` as
 * the default and make it forward to itself.
 */
#include "sync_count_vfs.h"

#include <sqlite3.h>

#include <atomic>

namespace {

sqlite3_vfs* real = nullptr;  // the system's layer
// Static because SQLite keeps the pointer it is given at registration and does not copy the
// struct.
sqlite3_vfs counting;
// Atomic since connections on several threads may sync at once.
std::atomic<int> syncs{0};

// A file of the counting layer: the system's file follows it in the same
// allocation.
struct File {
  // First in the struct, because SQLite holds the File as a sqlite3_file* and the casts here rely
  // on both having the same address.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }

int Close(sqlite3_file* f) { return M(f)->xClose(Real(f)); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return M(f)->xRead(Real(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return M(f)->xWrite(Real(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return M(f)->xTruncate(Real(f), s); }
int Sync(sqlite3_file* f, int flags) {
  // Counted before the call, so a sync that fails counts too.
  ++syncs;
  return M(f)->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return M(f)->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return M(f)->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return M(f)->xUnlock(Real(f), l); }
int CheckReservedLock(sqlite3_file* f, int* r) { return M(f)->xCheckReservedLock(Real(f), r); }
int FileControl(sqlite3_file* f, int op, void* a) { return M(f)->xFileControl(Real(f), op, a); }
int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int r, int s, int e, void volatile** p) {
  return M(f)->xShmMap(Real(f), r, s, e, p);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) { return M(f)->xShmLock(Real(f), o, n, fl); }
void ShmBarrier(sqlite3_file* f) { M(f)->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int d) { return M(f)->xShmUnmap(Real(f), d); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return M(f)->xFetch(Real(f), o, n, p); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return M(f)->xUnfetch(Real(f), o, p); }

// The leading 3 is the table's version; it tells SQLite that the table reaches as far as xFetch
// and xUnfetch.
const sqlite3_io_methods kMethods = {3,        Close,       Read,       Write,
                                     Truncate, Sync,        FileSize,   Lock,
                                     Unlock,   CheckReservedLock, FileControl, SectorSize,
                                     DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
                                     ShmUnmap, Fetch,       Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  // The system's file starts right behind File, in the room that szOsFile asks for.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // The system's layer gets itself as the first argument, not the counting one, as it may look for
  // its own data there.
  int rc = real->xOpen(real, name, file->real, flags, outFlags);
  // SQLite calls xClose even after a failed open when pMethods is set, so the field follows what
  // the system's layer left: null stays null, and nothing is closed.
  file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}
int Delete(sqlite3_vfs*, const char* n, int s) { return real->xDelete(real, n, s); }
int Access(sqlite3_vfs*, const char* n, int f, int* r) { return real->xAccess(real, n, f, r); }
int FullPathname(sqlite3_vfs*, const char* n, int size, char* out) {
  return real->xFullPathname(real, n, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* n) { return real->xDlOpen(real, n); }
void DlError(sqlite3_vfs*, int n, char* m) { real->xDlError(real, n, m); }
void (*DlSym(sqlite3_vfs*, void* h, const char* s))(void) { return real->xDlSym(real, h, s); }
void DlClose(sqlite3_vfs*, void* h) { real->xDlClose(real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return real->xRandomness(real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return real->xSleep(real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return real->xCurrentTime(real, t); }
int GetLastError(sqlite3_vfs*, int n, char* m) { return real->xGetLastError(real, n, m); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return real->xCurrentTimeInt64(real, t); }

}  // namespace

SyncCountingVfs::SyncCountingVfs() {
  sqlite3_initialize();
  real = sqlite3_vfs_find(nullptr);
  syncs = 0;
  counting = sqlite3_vfs{};
  counting.iVersion = 2;
  // SQLite allocates this many bytes for each file: File and the system's own struct in one block.
  counting.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  counting.mxPathname = real->mxPathname;
  counting.zName = "tavrin-sync-count";
  counting.xOpen = Open;
  counting.xDelete = Delete;
  counting.xAccess = Access;
  counting.xFullPathname = FullPathname;
  counting.xDlOpen = DlOpen;
  counting.xDlError = DlError;
  counting.xDlSym = DlSym;
  counting.xDlClose = DlClose;
  counting.xRandomness = Randomness;
  counting.xSleep = Sleep;
  counting.xCurrentTime = CurrentTime;
  counting.xGetLastError = GetLastError;
  counting.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&counting, 1);
}

SyncCountingVfs::~SyncCountingVfs() {
  // The system's layer becomes the default again before `counting` goes, so the choice of the next
  // default is not left to SQLite.
  sqlite3_vfs_register(real, 1);
  sqlite3_vfs_unregister(&counting);
}

int SyncCountingVfs::Syncs() const { return syncs; }
