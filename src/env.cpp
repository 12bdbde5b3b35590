#include "env.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "format.h"
#include "interrupt.h"

namespace {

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
  int Link(const char* from, const char* to) override { return ::link(from, to); }
  bool ProcessGone(pid_t pid) override { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return LockFailure(path, errno);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      return LockFailure(path, err);
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  bool StartThread(std::function<void()> body, std::thread* thread) override {
    try {
      *thread = std::thread(std::move(body));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  static Failure LockFailure(const std::string& path, int err) {
    return Failure{"lock " + path + ": " + std::strerror(err),
                   err == EWOULDBLOCK ? Code::kBusy : Code::kIO};
  }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;  // never destroyed: threads may outlive main's locals
  return env;
}
