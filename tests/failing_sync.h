// System calls for durable files that fail on chosen objects: a sync of one
// directory or of every directory, or every data sync. The
// choice is global; a test sets it and FailingSync::Calls() gives calls that
// obey it.
#ifndef TAVRIN_TESTS_FAILING_SYNC_H_
#define TAVRIN_TESTS_FAILING_SYNC_H_

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "files.h"

struct FailingSync {
  // What fails, with errno `err`.
  static inline bool everyDirectory = false;
  static inline std::string directory;  // this one (empty: none)
  static inline bool dataSync = false;
  static inline int err = EIO;

  static void Reset() {
    everyDirectory = false, directory.clear(), dataSync = false, err = EIO;
  }
  static const FileSystemCalls& Calls() {
    static const FileSystemCalls calls{RealFileSystem().renameNoReplace, RealFileSystem().link,
                                       Fsync, DataSync};
    return calls;
  }

 private:
  static int Fsync(int fd) {
    struct stat st, chosen;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        (everyDirectory || (::stat(directory.c_str(), &chosen) == 0 &&
                            st.st_dev == chosen.st_dev && st.st_ino == chosen.st_ino))) {
      errno = err;
      return -1;
    }
    return ::fsync(fd);
  }
  static int DataSync(int fd) {
    if (dataSync) {
      errno = err;
      return -1;
    }
    return ::fdatasync(fd);
  }
};

#endif  // TAVRIN_TESTS_FAILING_SYNC_H_
