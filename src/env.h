// The program's environment: clocks, sleeping, the interrupt, the system
// calls that durable files depend on, a lock file, and threads. Every unit
// that would otherwise reach the world for one of these takes an Env, so
// that tests replace it whole (testing/fake_env.h) and every path through
// the batch, its waits and its failures runs in-process without waiting.
//
// Thread-safety: every function of Env may be called from any thread at any
// time; Env::Default() is safe so, and so must each implementation be.
#ifndef TAVRIN_ENV_H_
#define TAVRIN_ENV_H_

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "result.h"

// An exclusive lock on a lock file, held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process's POSIX environment (never destroyed): the steady and the
  // system clocks, the local time zone, the signals of interrupt.h (SIGCONT
  // counted from the first call), the system calls themselves.
  static Env* Default();

  // Seconds on a monotonic clock, with sub-second precision; only
  // differences mean anything.
  virtual double NowSeconds() = 0;
  // The wall clock: seconds since the Unix epoch.
  virtual std::time_t WallSeconds() = 0;
  // The local date and time now, "YYYY-MM-DD hh:mm:ss", for records.
  virtual std::string LocalTimestamp() = 0;
  // Sleeps `seconds` of the monotonic clock; false when an interrupt was
  // noted before or during the sleep (which then ends within 50 ms).
  virtual bool Sleep(double seconds) = 0;
  // Sleeps until the wall clock's next whole second (not cut short).
  virtual void SleepUntilNextSecond() = 0;

  // From now on the first SIGINT, SIGTERM or SIGHUP is noted instead of
  // ending the process (interrupt.h tells the rules).
  virtual void ArmInterrupts() = 0;
  // The signal noted, or 0.
  virtual int InterruptSignal() = 0;
  bool Interrupted() { return InterruptSignal() != 0; }
  // How many times the process was continued after a stop (SIGCONT) since
  // the Env began counting (the POSIX Env: since it was made). A change
  // tells that a span of time just measured includes time stopped, which
  // the transport's time limits do not count.
  virtual unsigned Resumes() = 0;

  // The system calls of durable files: each returns 0, or -1 with errno set.
  // fsync(2), for files and directories alike.
  virtual int Sync(int fd) = 0;
  // fdatasync(2).
  virtual int DataSync(int fd) = 0;
  // rename(2) that never replaces `to` (renameat2 with RENAME_NOREPLACE).
  virtual int RenameNoReplace(const char* from, const char* to) = 0;
  // rename(2), which replaces `to`.
  virtual int Rename(const char* from, const char* to) = 0;
  // link(2).
  virtual int Link(const char* from, const char* to) = 0;
  // Whether no process has the id `pid` (kill(pid, 0) fails with ESRCH); a
  // process that this one may not signal is alive.
  virtual bool ProcessGone(pid_t pid) = 0;

  // An exclusive lock on the lock file `path`, created (0644) when missing
  // and never removed: a file that serves as a lock only, never one that
  // holds data. Taken at once or not at all: Code::kBusy when another
  // holder (another process, or another lock in this one) has it, kIO when
  // the file cannot be opened or locked ("lock <path>: <message>"). The
  // lock (flock(2) on a descriptor of its own) goes with the object, and
  // with the process.
  virtual Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) = 0;

  // Starts a thread running `body`; false when none could be started.
  virtual bool StartThread(std::function<void()> body, std::thread* thread) = 0;

  // Starts the program at the path `argv[0]` with the arguments `argv`
  // (no shell, no lookup on PATH) and this process's environment, in a
  // session of its own (the terminal's signals do not reach it), with the
  // default handling of signals and none blocked, its standard input,
  // output and error on /dev/null; returns at once with
  // its process id. A failure (kIO, "<path>: <message>") when it could not
  // be started, its exec's included.
  virtual Result<pid_t> StartProcess(const std::vector<std::string>& argv) = 0;
  // Whether the process `pid` started by StartProcess has ended; then it is
  // reaped and `*status` is its exit status (128 + N for signal N). Never
  // waits.
  virtual bool ProcessEnded(pid_t pid, int* status) = 0;
};

// An Env that passes every call to another (`target`, which must outlive
// it); subclasses change what they need.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  double NowSeconds() override { return target_->NowSeconds(); }
  std::time_t WallSeconds() override { return target_->WallSeconds(); }
  std::string LocalTimestamp() override { return target_->LocalTimestamp(); }
  bool Sleep(double seconds) override { return target_->Sleep(seconds); }
  void SleepUntilNextSecond() override { target_->SleepUntilNextSecond(); }
  void ArmInterrupts() override { target_->ArmInterrupts(); }
  int InterruptSignal() override { return target_->InterruptSignal(); }
  unsigned Resumes() override { return target_->Resumes(); }
  int Sync(int fd) override { return target_->Sync(fd); }
  int DataSync(int fd) override { return target_->DataSync(fd); }
  int RenameNoReplace(const char* from, const char* to) override {
    return target_->RenameNoReplace(from, to);
  }
  int Rename(const char* from, const char* to) override { return target_->Rename(from, to); }
  int Link(const char* from, const char* to) override { return target_->Link(from, to); }
  bool ProcessGone(pid_t pid) override { return target_->ProcessGone(pid); }
  Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override {
    return target_->LockFile(path);
  }
  bool StartThread(std::function<void()> body, std::thread* thread) override {
    return target_->StartThread(std::move(body), thread);
  }
  Result<pid_t> StartProcess(const std::vector<std::string>& argv) override {
    return target_->StartProcess(argv);
  }
  bool ProcessEnded(pid_t pid, int* status) override {
    return target_->ProcessEnded(pid, status);
  }

 private:
  Env* target_;
};

#endif  // TAVRIN_ENV_H_
