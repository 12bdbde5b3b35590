/*
 * Reads input whole or in pieces through OpenInput, which holds the rules on file kind and size.
 * Writing starts in OpenTemporary: the data lands under a temporary name in the target directory,
 * is synced, normally gets its final name by a rename, and then the directory is synced.
 * DurableFile has its data from the start while StreamedFile collects it piece by piece; in both,
 * published_ decides whether the destructor removes the temporary file. What a killed process
 * leaves behind is recognised by TemporaryPid, which must accept exactly the names that
 * TemporaryName makes.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>

namespace {

// The errors of a call that the file system does not offer at all.
bool Unsupported(int err) {
  // EPERM belongs here because link() reports it on a file system without hard links. EEXIST must
  // stay out: Publish would otherwise take a name in use for a missing feature and go on to its
  // next method.
  return err == EINVAL || err == ENOSYS || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
}

// The name of DurableFile's temporary file number `attempt` of process
// `pid`; the one place that knows its form.
constexpr char kTemporaryPrefix[] = ".tmp-";
// The last number tried, so 0 to 100 gives 101 names per process and directory. TemporaryPid uses
// the same bound.
constexpr int kMaxTemporaryAttempt = 100;
std::string TemporaryName(long long pid, long long attempt) {
  return kTemporaryPrefix + std::to_string(pid) + "-" + std::to_string(attempt);
}

// The pid in a name that TemporaryName gives, or 0 for any other name.
pid_t TemporaryPid(const std::string& name) {
  // sizeof counts the closing NUL, hence the minus 1: five characters.
  const size_t from = sizeof kTemporaryPrefix - 1;
  if (name.compare(0, from, kTemporaryPrefix) != 0) return 0;
  // Reads digits from *at and moves it past them; -1 when there are none. The stop at 11 digits
  // keeps stoll from overflowing, and still lets a number above INT_MAX through to be refused
  // below. For ".tmp-123-4" the first call gives 123 and stops at the dash, the second gives 4.
  auto number = [&](size_t* at) -> long long {
    size_t start = *at;
    while (*at < name.size() && *at - start < 11 && name[*at] >= '0' && name[*at] <= '9') ++*at;
    return *at == start ? -1 : std::stoll(name.substr(start, *at - start));
  };
  size_t at = from;
  long long pid = number(&at);
  if (pid < 1 || pid > INT_MAX || at >= name.size() || name[at] != '-') return 0;
  ++at;
  long long attempt = number(&at);
  if (attempt < 0 || attempt > kMaxTemporaryAttempt) return 0;
  // Leading zeros, a sign or anything after the numbers: not ours.
  if (TemporaryName(pid, attempt) != name) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

Failure SystemFailure(const char* op, const std::string& path, int err) {
  return Failure{std::string(op) + " " + path + ": " + std::strerror(err), Code::kIO};
}

Status MakeDirectories(const std::string& dir, Env* env) {
  Status synced = Status::Ok();
  // Cuts the path at each slash and at its end, parents first: "/a/b" makes "/a", then "/a/b".
  // Starting at 1 skips a leading slash. A failing mkdir is passed over, since for a directory
  // that already exists that is the usual outcome.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string made = dir.substr(0, pos);
    // A new directory is durable once the directory that holds it is.
    if (::mkdir(made.c_str(), 0755) == 0 && synced.ok()) {
      if (int err = SyncDirectory(DirectoryOf(made), env); err != 0) {
        synced = SystemFailure("sync", made, err);
      }
    }
  }
  return synced;
}

bool FileIsMissing(const std::string& path) {
  struct stat st;
  // Because stat follows links, a symbolic link whose target is gone counts as missing too.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  // The normalising works on the text alone and never looks at the disk, so "link/.." is dropped
  // without regard to where the link leads.
  const std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Failure{ec.message()};
  return p.string();
}

namespace {

Failure TooLarge(const std::string& path) {
  // The shift by 30 turns bytes into GiB: 2^30 bytes reads as 1. A limit that is not a whole
  // number of GiB would be rounded down in the text.
  return Failure{"read " + path + ": larger than " + std::to_string(kMaxReadBytes >> 30) + " GiB"};
}

// Opens an input file under the rules of ReadWholeFile: a regular file of
// at most kMaxReadBytes, or a directory (whose reading then fails as the
// system says). `size` receives a regular file's size, else 0.
Status OpenInput(const std::string& path, int* fd, uint64_t* size) {
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return SystemFailure("open", path, errno);
  struct stat st;
  Status s = Status::Ok();
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // read even if the name is given to another one meanwhile.
  if (::fstat(*fd, &st) != 0) {
    s = SystemFailure("stat", path, errno);
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    s = Failure{"read " + path + ": not a regular file"};
  } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxReadBytes) {
    s = TooLarge(path);
  }
  // On failure the descriptor is closed here and set to -1, so callers have nothing to close and
  // FileSource's destructor does not close it a second time.
  if (!s.ok()) {
    ::close(*fd);
    *fd = -1;
    return s;
  }
  *size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return s;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = -1;
  uint64_t size = 0;
  if (Status s = OpenInput(path, &fd, &size); !s.ok()) return s;
  std::string data;
  try {
    // The size only saves reallocations. The loop reads until end of file, so a file that has
    // grown or shrunk since the fstat is still read as it is.
    data.reserve(static_cast<size_t>(size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return SystemFailure("read", path, err);
      }
      if (n == 0) break;
      // Checked before appending, so data never exceeds the limit even when the file grows during
      // the read.
      if (data.size() + static_cast<size_t>(n) > kMaxReadBytes) {
        ::close(fd);
        return TooLarge(path);
      }
      data.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    // Running out of memory, in the reserve or in an append, becomes an ordinary read failure,
    // with the descriptor closed first.
    return SystemFailure("read", path, ENOMEM);
  }
  ::close(fd);
  return data;
}

FileSource::FileSource(std::string path, std::function<void(std::string_view)> onBytes)
    : path_(std::move(path)), onBytes_(std::move(onBytes)) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::More(std::string* to) {
  if (!opened_) {
    // Set before the attempt, so a failed open is not tried again; later calls end at the fd_ test
    // below.
    opened_ = true;
    uint64_t size = 0;
    if (Status s = OpenInput(path_, &fd_, &size); !s.ok()) {
      SetFailure(s.failure());
      return false;
    }
  }
  if (fd_ < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetFailure(SystemFailure("read", path_, errno).text);
      return false;
    }
    if (n == 0) return false;
    read_ += static_cast<uint64_t>(n);
    // A piece that crosses the limit is dropped whole: neither onBytes_ nor the reader gets it.
    if (read_ > kMaxReadBytes) {
      SetFailure(TooLarge(path_).text);
      return false;
    }
    // The callback sees the same bytes in the same order as the reader, one piece per successful
    // call. The view points into a local buffer, so it must not be kept after the callback
    // returns.
    if (onBytes_) onBytes_(std::string_view(buf, static_cast<size_t>(n)));
    to->append(buf, static_cast<size_t>(n));
    return true;
  }
}

int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  // Each turn writes what is left: if 10 bytes are asked for and 4 are taken, the next write
  // starts at offset 4 with 6 to go. Empty data returns 0 without a write.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit, so on a non-blocking descriptor this function still blocks
      // until there is room or an error.
      pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, -1);  // the next write tells how it went
    } else {
      // A write of 0 bytes sets no errno and could repeat for ever, so it is reported as EIO.
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".". The root needs its own case because cutting
  // at slash 0 would leave an empty string.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int SyncDirectory(const std::string& dir, Env* env) {
  // A new or removed name is durable once its directory is.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = env->Sync(fd) == 0 ? 0 : errno;
  // File systems that cannot sync a directory say so; nothing more can be
  // done there.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) err = 0;
  // Closing a descriptor opened only for reading loses nothing.
  ::close(fd);
  return err;
}

void RemoveStaleTemporaries(const std::string& dir, std::time_t now, Env* env) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    pid_t pid = TemporaryPid(name);
    // Pid 0 means the name is not of our form. This process's own files are skipped because a
    // DurableFile or StreamedFile may still be using them.
    if (pid == 0 || pid == ::getpid()) continue;
    struct stat st;
    // Links are not followed, so a symbolic link fails the regular-file test and stays. With now
    // at 10000, a file last modified at 6400 or earlier goes on to the process check.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_mtime > now - kStaleTemporarySeconds) {
      continue;
    }
    // EPERM: alive, someone else's. A pid taken again by another process
    // keeps the file too: the safe side.
    if (!env->ProcessGone(pid)) continue;
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

std::vector<std::string> NamesIn(const std::string& dir, const std::string& prefix,
                                 const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The strict size test demands something in between and also keeps the subtraction on the next
    // line from wrapping. With prefix "a" and suffix "b", "axb" is taken and "ab" is not.
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(d);
  return names;
}

Status CreateNewFile(const std::string& path, const std::string& data, mode_t mode, Env* env) {
  Result<std::unique_ptr<DurableFile>> file =
      DurableFile::Create(DirectoryOf(path), data, mode, path, env);
  if (!file.ok()) return file.status();
  if (int err = file.value()->Publish(path); err != 0) {
    // published() tells the two failures apart: "write" means the file did not get its name,
    // "sync" that it has the name but may not survive a crash. On a "write" failure the temporary
    // file goes when `file` is destroyed.
    return SystemFailure(file.value()->published() ? "sync" : "write", path, err);
  }
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, const std::string& data, mode_t mode, Env* env) {
  Result<std::unique_ptr<DurableFile>> file =
      DurableFile::Create(DirectoryOf(path), data, mode, path, env);
  if (!file.ok()) return file.status();
  // The rename swaps the file in one step, so a reader opening `path` finds either the old
  // contents or all of the new.
  if (int err = file.value()->Replace(path); err != 0) {
    return SystemFailure(file.value()->published() ? "sync" : "write", path, err);
  }
  return Status::Ok();
}

namespace {

// A new temporary file in `dir`, opened exclusively with `flags`
// (O_CREAT | O_EXCL | O_CLOEXEC added) under the next free name: its
// descriptor, its path in `tmp`; a failure names `nameForErrors`.
Result<int> OpenTemporary(const std::string& dir, int flags, mode_t mode,
                          const std::string& nameForErrors, std::string* tmp) {
  for (int attempt = 0;; ++attempt) {
    *tmp = dir + "/" + TemporaryName(::getpid(), attempt);
    int fd = ::open(tmp->c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Only a name already in use moves on to the next number; any other error would repeat for
    // each name and is reported at once. EEXIST itself is reported after the last attempt.
    if (errno != EEXIST || attempt >= kMaxTemporaryAttempt) {
      return SystemFailure("write", nameForErrors, errno);
    }
  }
}

}  // namespace

DurableFile::DurableFile(std::string dir, std::string tmp, std::string data, mode_t mode,
                         Env* env)
    : dir_(std::move(dir)), tmp_(std::move(tmp)), data_(std::move(data)), mode_(mode), env_(env) {}

DurableFile::~DurableFile() {
  // Publishing frees the temporary name, and the next Create in this process may take it again.
  // Without the test, this would delete that other object's file.
  if (!published_) ::unlink(tmp_.c_str());
}

Result<std::unique_ptr<DurableFile>> DurableFile::Create(const std::string& dir, std::string data,
                                                         mode_t mode,
                                                         const std::string& nameForErrors,
                                                         Env* env) {
  std::string tmp;
  Result<int> opened = OpenTemporary(dir, O_WRONLY, mode, nameForErrors, &tmp);
  if (!opened.ok()) return opened.status();
  const int fd = opened.value();
  int err = WriteAll(fd, data);
  // Synced before the file can get its final name, so that a crash after the rename does not leave
  // the name on incomplete data. err keeps the first failure.
  if (err == 0 && env->Sync(fd) != 0) err = errno;
  // The descriptor is closed on every path.
  if (::close(fd) != 0 && err == 0) err = errno;
  // No object exists yet whose destructor would remove the file, so it is done here.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return SystemFailure("write", nameForErrors, err);
  }
  // The data stays in memory after being written because WriteInPlace may need to write it again.
  return std::unique_ptr<DurableFile>(new DurableFile(dir, tmp, std::move(data), mode, env));
}

int DurableFile::Publish(const std::string& path) {
  // The temporary file is gone once published, so an object names at most one file. After a
  // failure before that point, the temporary file is still there and the call can be repeated with
  // another name.
  if (published_) return EEXIST;
  int err = 0;
  if (env_->RenameNoReplace(tmp_.c_str(), path.c_str()) == 0) {
    published_ = true;
  } else if (err = errno; Unsupported(err)) {
    // No RENAME_NOREPLACE here: link() refuses an existing name too.
    if (env_->Link(tmp_.c_str(), path.c_str()) == 0) {
      // The file has its name; a temporary name that stays (the unlink
      // failing) is removed by a later run (RemoveStaleTemporaries).
      ::unlink(tmp_.c_str());
      published_ = true;
    } else if (err = errno; Unsupported(err)) {
      // Neither (some network and shared-folder mounts).
      err = WriteInPlace(path);
      if (err == 0) {
        ::unlink(tmp_.c_str());  // as above
        published_ = true;
      }
    }
  }
  // published_ is set before the directory sync, so a failing sync returns its errno while the
  // destructor leaves the named file alone.
  if (!published_) return err;
  return SyncDirectory(dir_, env_);
}

int DurableFile::Replace(const std::string& path) {
  if (published_) return EEXIST;
  // Plain rename with no fallback: on failure `path` keeps what it held and the temporary file
  // waits for the destructor.
  if (env_->Rename(tmp_.c_str(), path.c_str()) != 0) return errno;
  published_ = true;
  return SyncDirectory(dir_, env_);
}

int DurableFile::WriteInPlace(const std::string& path) {
  // O_EXCL keeps the promise not to replace a file. Unlike the rename, the name is visible from
  // here on, before its data is complete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
  if (fd < 0) return errno;
  int err = WriteAll(fd, data_);
  if (err == 0 && env_->Sync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(path.c_str());  // ours: created exclusively above
  return err;
}

StreamedFile::StreamedFile(std::string dir, std::string tmp, std::string name, int fd, Env* env)
    : dir_(std::move(dir)), tmp_(std::move(tmp)), name_(std::move(name)), fd_(fd), env_(env) {}

StreamedFile::~StreamedFile() {
  // Still open only if Replace never got as far as closing it, as with a scratch file.
  if (fd_ >= 0) ::close(fd_);
  if (!published_) ::unlink(tmp_.c_str());
}

Failure StreamedFile::Fault(int err) const { return SystemFailure("write", name_, err); }

Result<std::unique_ptr<StreamedFile>> StreamedFile::Create(const std::string& dir, mode_t mode,
                                                           const std::string& nameForErrors,
                                                           Env* env) {
  std::string tmp;
  // Opened for reading as well, since CopyTo reads the pieces back through the same descriptor.
  Result<int> fd = OpenTemporary(dir, O_RDWR, mode, nameForErrors, &tmp);
  if (!fd.ok()) return fd.status();
  return std::unique_ptr<StreamedFile>(new StreamedFile(dir, tmp, nameForErrors, fd.value(), env));
}

Status StreamedFile::Append(std::string_view data) {
  if (fd_ < 0) return Fault(EBADF);
  if (int err = WriteAll(fd_, data); err != 0) return Fault(err);
  // Counted only once the whole piece is written. CopyTo takes size_ as the end of the data.
  size_ += data.size();
  return Status::Ok();
}

Status StreamedFile::CopyTo(StreamedFile& to) {
  if (fd_ < 0) return Fault(EBADF);
  std::string buffer(size_t{1} << 20, '\0');
  // size_ is looked at again on each turn, so `to` must be another object: copying a file onto
  // itself would keep moving the end. With 2.5 MiB written and full reads, the pieces are 1, 1 and
  // 0.5 MiB.
  for (uint64_t at = 0; at < size_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - at));
    // pread leaves the file offset where it is, so an Append after the copy continues at the end
    // of the file.
    ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Reaching end of file before size_ means the file is shorter than what was written, reported
    // as EIO.
    if (n <= 0) return Fault(n < 0 ? errno : EIO);
    if (Status s = to.Append(std::string_view(buffer.data(), static_cast<size_t>(n))); !s.ok()) {
      return s;
    }
    at += static_cast<uint64_t>(n);
  }
  return Status::Ok();
}

Status StreamedFile::Replace(const std::string& path) {
  if (fd_ < 0 || published_) return Fault(EBADF);
  int err = env_->Sync(fd_) != 0 ? errno : 0;
  if (::close(fd_) != 0 && err == 0) err = errno;
  // Cleared whatever close returned, so the destructor does not close it again. From here Append,
  // CopyTo and a second Replace fail with EBADF: a failed Replace cannot be retried.
  fd_ = -1;
  if (err != 0) return Fault(err);
  if (env_->Rename(tmp_.c_str(), path.c_str()) != 0) return Fault(errno);
  published_ = true;
  if (int synced = SyncDirectory(dir_, env_); synced != 0) {
    return SystemFailure("sync", path, synced);
  }
  return Status::Ok();
}
