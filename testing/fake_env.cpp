/*
 * Puts a program's clocks, sleeps and system calls under a test's control. Advance moves the
 * monotonic and the wall clock together, and an uninterrupted Sleep ends in it, so a run with long
 * waits takes no real time. The calls that faults can be set on first go through Faulted, which
 * counts them and returns the errno to fail with; at 0 the call goes on to Env::Default(). The
 * clocks, the counters and the faults share mu_, while the interrupt is an atomic read without it.
 */
#include "fake_env.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

FakeEnv::FakeEnv(double now, std::time_t wall) : now_(now), wall_(wall) {}

double FakeEnv::NowSeconds() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::time_t FakeEnv::WallSeconds() {
  std::lock_guard<std::mutex> lock(mu_);
  // The floor keeps the wall clock on whole seconds: after Advance(1.9) it shows `wall` + 1.
  // wallExtra_ is held apart from advanced_, so the fraction that SleepUntilNextSecond works from
  // stays untouched.
  return wall_ + static_cast<std::time_t>(std::floor(advanced_)) + wallExtra_;
}

std::string FakeEnv::LocalTimestamp() {
  std::time_t t = WallSeconds();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void FakeEnv::Advance(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += seconds;
  advanced_ += seconds;
}

void FakeEnv::AdvanceWall(std::time_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  wallExtra_ += seconds;
}

bool FakeEnv::Sleep(double seconds) {
  {
    // The lock ends before onSleep runs: mu_ is not recursive, and a hook that calls Advance or
    // Sleeps would otherwise block on it.
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(seconds);
  }
  if (onSleep) onSleep(seconds);
  if (signal_ != 0) return false;
  Advance(seconds);
  return true;
}

void FakeEnv::SleepUntilNextSecond() {
  std::lock_guard<std::mutex> lock(mu_);
  ++nextSecondWaits_;
  // From 2.25 seconds advanced the rest is 0.75; from exactly 2 it is 1, so the wall clock moves
  // on in either case.
  const double rest = 1 - (advanced_ - std::floor(advanced_));
  now_ += rest;
  advanced_ += rest;
}

std::vector<double> FakeEnv::Sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

int FakeEnv::NextSecondWaits() {
  std::lock_guard<std::mutex> lock(mu_);
  return nextSecondWaits_;
}

void FakeEnv::ArmInterrupts() {
  std::lock_guard<std::mutex> lock(mu_);
  ++arms_;
}

int FakeEnv::InterruptSignal() { return signal_; }
void FakeEnv::SetInterrupt(int signal) { signal_ = signal; }
unsigned FakeEnv::Resumes() { return 0; }

int FakeEnv::Arms() {
  std::lock_guard<std::mutex> lock(mu_);
  return arms_;
}

void FakeEnv::Fail(Call call, int n, int err, bool every) {
  std::lock_guard<std::mutex> lock(mu_);
  // With 3 calls counted so far, n = 1 gives at = 4, which the next Faulted reaches. A new fault
  // on the same call replaces the earlier one.
  faults_[call] = Fault{calls_[call] + n, err, every};
}

void FakeEnv::FailDirectorySync(const std::string& dir, int err) {
  std::lock_guard<std::mutex> lock(mu_);
  failEveryDirectory_ = dir.empty();
  failDirectory_ = dir;
  directoryErr_ = err;
}

void FakeEnv::ClearFaults() {
  // calls_ keeps its counts, so Calls still gives the total since the start.
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  failEveryDirectory_ = false;
  failDirectory_.clear();
  directoryErr_ = 0;
}

int FakeEnv::Calls(Call call) {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[call];
}

int FakeEnv::Faulted(Call call) {
  std::lock_guard<std::mutex> lock(mu_);
  const int n = ++calls_[call];
  auto f = faults_.find(call);
  if (f == faults_.end() || f->second.at == 0) return 0;
  if (n == f->second.at || (f->second.every && n > f->second.at)) return f->second.err;
  return 0;
}

int FakeEnv::Sync(int fd) {
  // A fault set by Fail comes first; the directory fault is looked at when there is none.
  int err = Faulted(Call::kSync);
  if (err == 0) {
    std::string dir;
    bool every;
    {
      std::lock_guard<std::mutex> lock(mu_);
      every = failEveryDirectory_;
      dir = failDirectory_;
      if (every || !dir.empty()) err = directoryErr_;
    }
    struct stat st, chosen;
    const bool isDirectory = err != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    // The directory's errno holds for a descriptor of a directory, and of the chosen one when a
    // path was given. For a plain file, or when stat fails on the path, err goes back to 0 and the
    // real sync runs.
    if (!isDirectory ||
        (!every && !(::stat(dir.c_str(), &chosen) == 0 && st.st_dev == chosen.st_dev &&
                     st.st_ino == chosen.st_ino))) {
      err = 0;
    }
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return Env::Default()->Sync(fd);
}

int FakeEnv::DataSync(int fd) {
  if (int err = Faulted(Call::kDataSync); err != 0) {
    errno = err;
    return -1;
  }
  return Env::Default()->DataSync(fd);
}

int FakeEnv::RenameNoReplace(const char* from, const char* to) {
  if (int err = Faulted(Call::kRename); err != 0) {
    errno = err;
    return -1;
  }
  return Env::Default()->RenameNoReplace(from, to);
}

int FakeEnv::Rename(const char* from, const char* to) {
  if (int err = Faulted(Call::kReplace); err != 0) {
    errno = err;
    return -1;
  }
  return Env::Default()->Rename(from, to);
}

int FakeEnv::Link(const char* from, const char* to) {
  if (int err = Faulted(Call::kLink); err != 0) {
    errno = err;
    return -1;
  }
  return Env::Default()->Link(from, to);
}

bool FakeEnv::ProcessGone(pid_t pid) { return Env::Default()->ProcessGone(pid); }

Result<std::unique_ptr<FileLock>> FakeEnv::LockFile(const std::string& path) {
  return Env::Default()->LockFile(path);
}

bool FakeEnv::StartThread(std::function<void()> body, std::thread* thread) {
  // The caller learns of a fault by false alone; the errno given to Fail is not passed on.
  if (Faulted(Call::kStartThread) != 0) return false;
  return Env::Default()->StartThread(std::move(body), thread);
}

Result<pid_t> FakeEnv::StartProcess(const std::vector<std::string>& argv) {
  if (int err = Faulted(Call::kStartProcess); err != 0) {
    return Failure{(argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(err), Code::kIO};
  }
  return Env::Default()->StartProcess(argv);
}

bool FakeEnv::ProcessEnded(pid_t pid, int* status) {
  return Env::Default()->ProcessEnded(pid, status);
}
