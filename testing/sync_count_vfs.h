// SyncCountingVfs: while it lives, SQLite's default file layer is the
// system's own with every xSync counted (the fsyncs and fdatasyncs of each
// database, log and journal file). A pass-through: every call goes on to the
// system's layer unchanged. Tests make at most one at a time, before the
// connections they count are opened (those opened before are not counted).
#ifndef TAVRIN_SYNC_COUNT_VFS_H_
#define TAVRIN_SYNC_COUNT_VFS_H_

class SyncCountingVfs {
 public:
  SyncCountingVfs();   // registered as the default
  ~SyncCountingVfs();  // the system's layer the default again
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  // The syncs counted so far. Thread-safe.
  int Syncs() const;
};

#endif  // TAVRIN_SYNC_COUNT_VFS_H_
