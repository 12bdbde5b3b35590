// Whole-file reading and writing on POSIX. Every failure text has one form:
// "<operation> <path>: <system message>".
#ifndef TAVRIN_FILES_H_
#define TAVRIN_FILES_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"
#include "json_source.h"
#include "result.h"

// The largest input file that is read.
constexpr uint64_t kMaxReadBytes = uint64_t{1} << 30;

// The system calls that durability depends on (fsync, the no-replace
// rename, link) and the liveness of a process are the Env's.
//
// Creates `dir` and its missing parents with 0755 (the file-creation mask
// applies) and makes each directory it creates durable by syncing the
// directory that holds it. A failure to create is left for the
// next operation on the directory to report; the first failure to sync is
// returned as "sync <created directory>: <system message>" (the creating
// goes on).
Status MakeDirectories(const std::string& dir, Env* env);

// The directory that `path` is in ("." for a bare name).
std::string DirectoryOf(const std::string& path);

// Makes the names in `dir` durable (an fsync of the directory).
// Returns 0, or the errno of the failed open or sync; a file system that
// cannot sync a directory at all (EINVAL, ENOTSUP and the like) counts as 0.
int SyncDirectory(const std::string& dir, Env* env);

// Removes, best effort and silently, the temporary files that DurableFile
// left in `dir` when its process was killed: a name of exactly the form
// DurableFile gives them (".tmp-<pid>-<attempt>"), a regular file, not
// modified for kStaleTemporarySeconds (by the clock `now`), whose process is
// gone (Env::ProcessGone). A live process with that pid keeps
// the file, as does anything that only looks alike. The age rule keeps the
// file of a process that this one cannot see (another host on a shared
// folder, another pid namespace).
constexpr std::time_t kStaleTemporarySeconds = 3600;
void RemoveStaleTemporaries(const std::string& dir, std::time_t now, Env* env);

// The names in `dir` that begin with `prefix` and end with `suffix` (with
// something between), in no particular order; none when `dir` cannot be
// read.
std::vector<std::string> NamesIn(const std::string& dir, const std::string& prefix,
                                 const std::string& suffix);

// True when `path` (symbolic links followed) does not exist; any other
// outcome of the status query, a failure for another reason included, is
// false.
bool FileIsMissing(const std::string& path);

// `path` made absolute from the working directory, without `.`, `..` or
// repeated slashes (symbolic links kept); fails when the working directory
// cannot be had.
Result<std::string> AbsolutePath(const std::string& path);

// The whole contents of `path`. Only regular files (and directories, whose
// reading fails) are read: a device, pipe or socket fails, as does a file
// larger than kMaxReadBytes or one that grows past it while it is read.
Result<std::string> ReadWholeFile(const std::string& path);

// A file read in pieces for the JSON reader, with the rules of
// ReadWholeFile; a failure to read ends the bytes and is kept in
// failure(). `onBytes`, when set, sees every piece (for a digest).
class FileSource : public json::ByteSource {
 public:
  FileSource(std::string path, std::function<void(std::string_view)> onBytes = nullptr);
  ~FileSource() override;

 protected:
  bool More(std::string* to) override;

 private:
  std::string path_;
  std::function<void(std::string_view)> onBytes_;
  int fd_ = -1;
  bool opened_ = false;
  uint64_t read_ = 0;
};

// Writes all of `data` to `fd` with write(2), the one loop of the program's
// writes (files, the console): resumed after EINTR and partial writes,
// waiting on a full non-blocking descriptor. Returns 0, or the errno of the
// failed write (EIO for one that wrote nothing); the rest is not written.
int WriteAll(int fd, std::string_view data);

// Creates `path` with permission bits `mode` (the file-creation mask
// applies) holding `data`, durably, as DurableFile does. Never replaces an
// existing file: fails when the name exists.
Status CreateNewFile(const std::string& path, const std::string& data, mode_t mode, Env* env);

// A new file written durably: its data goes to a temporary file in the
// directory it will live in and is fsync'd there; Publish then gives it its
// name without ever replacing a file (rename with RENAME_NOREPLACE; where
// the file system lacks that, a hard link; where it lacks both, the name
// created exclusively and the data written and fsync'd in place) and
// fsyncs the directory. The temporary file is removed unless published (a
// kill in between leaves it to RemoveStaleTemporaries).
class DurableFile {
 public:
  // Fails with "write <nameForErrors>: <system message>".
  static Result<std::unique_ptr<DurableFile>> Create(const std::string& dir, std::string data,
                                                     mode_t mode, const std::string& nameForErrors,
                                                     Env* env);
  ~DurableFile();
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  // Names the file `path` (in the directory of Create). Returns 0 once it
  // is there and durable, EEXIST when the name is taken (nothing changes),
  // or another errno; after a failed directory sync the file has its name
  // (published() is true) but is not known to be durable.
  int Publish(const std::string& path);
  // Names the file `path`, replacing a file of that name. Returns 0 or the
  // errno, as Publish does.
  int Replace(const std::string& path);
  // Whether the file has its name.
  bool published() const { return published_; }

 private:
  DurableFile(std::string dir, std::string tmp, std::string data, mode_t mode, Env* env);
  int WriteInPlace(const std::string& path);

  std::string dir_;
  std::string tmp_;
  std::string data_;
  mode_t mode_;
  Env* env_;
  bool published_ = false;
};

// A file written in pieces, then named durably, replacing a file of that
// name: the pieces go to a temporary file of DurableFile's form in `dir`;
// Replace syncs it, renames it to `path` and syncs the directory. Removed
// unless renamed (a kill leaves it to RemoveStaleTemporaries). Also a
// scratch file that is read back (CopyTo) and never named. Failures read
// "write <nameForErrors>: ..." (or "sync <path>: ..." once renamed).
class StreamedFile {
 public:
  static Result<std::unique_ptr<StreamedFile>> Create(const std::string& dir, mode_t mode,
                                                      const std::string& nameForErrors, Env* env);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  Status Append(std::string_view data);
  // Appends to `to` every byte written here so far.
  Status CopyTo(StreamedFile& to);
  Status Replace(const std::string& path);

 private:
  StreamedFile(std::string dir, std::string tmp, std::string name, int fd, Env* env);
  Failure Fault(int err) const;

  std::string dir_, tmp_, name_;
  int fd_;
  Env* env_;
  uint64_t size_ = 0;
  bool published_ = false;
};

// Writes `path` whole and durably, replacing what it held: `data` goes to a
// temporary file beside it, is fsync'd and renamed over it. Fails with
// "write <path>: ..." when `path` keeps what it held, "sync <path>: ..."
// when it holds `data` but the directory could not be synced (as
// CreateNewFile does).
Status ReplaceFile(const std::string& path, const std::string& data, mode_t mode, Env* env);

// "<op> <path>: <message of err>", of Code::kIO.
Failure SystemFailure(const char* op, const std::string& path, int err);

#endif  // TAVRIN_FILES_H_
