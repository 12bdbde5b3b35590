/*
 * Carries out the program's clocks, signals, file calls, locks, threads and child processes on the
 * real system, mostly by passing the call on. The thin file calls leave their error in errno,
 * while locks and process starts return a Failure with its text. StartProcess and ProcessEnded
 * belong together: a started child stays a zombie until ProcessEnded has reported its end. One
 * instance, made on the first use of Env::Default(), serves the whole process.
 */
#include "env.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "format.h"
#include "interrupt.h"

namespace {

// Owns the descriptor it is given; nothing else may close it, or the lock would be lost early.
class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing the descriptor unlocks

 private:
  int fd_;
};

class PosixEnv : public Env {
 public:
  PosixEnv() { interrupt::WatchResumes(); }
  double NowSeconds() override { return MonotonicSeconds(); }
  std::time_t WallSeconds() override { return std::time(nullptr); }
  std::string LocalTimestamp() override { return ::LocalTimestamp(WallSeconds()); }
  bool Sleep(double seconds) override { return interrupt::Sleep(seconds); }
  void SleepUntilNextSecond() override {
    auto now = std::chrono::system_clock::now();
    // The added nanosecond makes a time already on a whole second move on: 12.0 waits until 13, as
    // 12.4 does.
    auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::nanoseconds(1));
    std::this_thread::sleep_until(next);
  }
  void ArmInterrupts() override { interrupt::Arm(); }
  int InterruptSignal() override { return interrupt::SignalNumber(); }
  unsigned Resumes() override { return interrupt::Resumes(); }
  int Sync(int fd) override { return ::fsync(fd); }
  int DataSync(int fd) override { return ::fdatasync(fd); }
  int RenameNoReplace(const char* from, const char* to) override {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int Link(const char* from, const char* to) override { return ::link(from, to); }
  // Signal 0 delivers nothing and only tests for the process. One that has ended but is not yet
  // reaped still counts as present.
  bool ProcessGone(pid_t pid) override { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override {
    // Without O_CLOEXEC a program started by StartProcess would inherit the descriptor and keep
    // the lock held after this process closed its own.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return LockFailure(path, errno);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return LockFailure(path, err);
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  // `*thread` must not hold a running thread, since assigning over a joinable one ends the
  // program. When false is returned it is unchanged.
  bool StartThread(std::function<void()> body, std::thread* thread) override {
    try {
      *thread = std::thread(std::move(body));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  Result<pid_t> StartProcess(const std::vector<std::string>& argv) override;

  bool ProcessEnded(pid_t pid, int* status) override {
    int ws = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &ws, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG, 0 means that the child is still running.
    if (got == 0) return false;
    // A child killed by signal 9 gives 137, and one that exited with 3 gives 3. The -1 still goes
    // with a true result, so a caller that polls will stop.
    if (got < 0) {
      *status = -1;  // not a child of ours (or reaped before)
    } else {
      *status = WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
    }
    return true;
  }

 private:
  static Failure LockFailure(const std::string& path, int err) {
    return Failure{"lock " + path + ": " + std::strerror(err),
                   err == EWOULDBLOCK ? Code::kBusy : Code::kIO};
  }
};

// fork and exec: everything the child needs is made before the fork, so
// that the child calls only async-signal-safe functions (the parent may
// have threads). An exec that fails sends its errno up a pipe that a
// successful one closes (O_CLOEXEC).
Result<pid_t> PosixEnv::StartProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Failure{"no program", Code::kIO};
  const std::string& path = argv[0];
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which stay in place until the exec; execve does
  // not change them, and needs the null after the last.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return Failure{path + ": " + std::strerror(errno), Code::kIO};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // Its signals as a program started afresh gets them: this process
    // ignores SIGPIPE, which an exec would pass on, and may block some.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGWINCH}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      // If a standard descriptor was closed in the parent, open may have returned 0, 1 or 2; it is
      // then one of the three and must stay open.
      if (null > 2) ::close(null);
    }
    ::execve(path.c_str(), args.data(), environ);
    // The child leaves by _exit, not exit, so that exit handlers and unwritten stdio buffers
    // copied from the parent are not run or flushed twice.
    const int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // Kept before close can change it. The parent must close its writing end before reading, or the
  // read would never see the end of the pipe.
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Failure{path + ": " + std::strerror(forkErr), Code::kIO};
  }
  int err = 0;
  ssize_t n;
  // Waits until the child's exec has succeeded or failed: 0 bytes mean that it closed the pipe, a
  // whole int is the errno of the failure.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int ignored;
    // The caller gets no process id for a failed exec, so the child is reaped here.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return Failure{path + ": " + std::strerror(err), Code::kIO};
  }
  return pid;
}

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;  // never destroyed: threads may outlive main's locals
  return env;
}
