// An Env for tests: a manual clock that sleeping advances, an interrupt that
// the test sets, and fault switches that make chosen system calls of
// durable files (and thread and process starts) fail with a chosen errno. The file
// calls that do not fail are the real ones, on the test's own directory.
//
// Thread-safety: every function may be called from any thread; the state is
// behind one lock, and `onSleep` is called without it.
#ifndef TAVRIN_TESTING_FAKE_ENV_H_
#define TAVRIN_TESTING_FAKE_ENV_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "env.h"

class FakeEnv : public Env {
 public:
  // The calls that faults can be set on.
  // kRename: RenameNoReplace; kReplace: Rename.
  enum class Call { kSync, kDataSync, kRename, kReplace, kLink, kStartThread, kStartProcess };

  // The monotonic clock starts at `now`, the wall clock at `wall`; both
  // move together.
  explicit FakeEnv(double now = 1000, std::time_t wall = 1700000000);

  // The clocks.
  double NowSeconds() override;
  // `wall` and the whole seconds advanced since.
  std::time_t WallSeconds() override;
  // WallSeconds() in UTC: the same on every machine.
  std::string LocalTimestamp() override;
  void Advance(double seconds);
  // The wall clock alone moves (the monotonic clock stays), by `seconds`.
  void AdvanceWall(std::time_t seconds);

  // Records `seconds`, calls `onSleep` (when set) on the sleeping thread,
  // and then, unless the interrupt is set, advances the clocks by `seconds`
  // and returns true; with the interrupt set it returns false at once.
  bool Sleep(double seconds) override;
  // Advances to the wall clock's next whole second; counted.
  void SleepUntilNextSecond() override;
  // What Sleep was asked, in order.
  std::vector<double> Sleeps();
  int NextSecondWaits();
  // Set before the run; called with the seconds asked, before the clock
  // moves (it may set the interrupt, or wait for something in real time).
  std::function<void(double)> onSleep;

  // The interrupt: 0, or the signal the run sees.
  void ArmInterrupts() override;
  int InterruptSignal() override;
  void SetInterrupt(int signal);
  int Arms();

  // The resumptions after a stop: none (the transport's tests inject their
  // own count).
  unsigned Resumes() override;

  // Fault switches. `Fail(call, n, err)`: the n-th call of `call` from now
  // (1: the next) fails with `err`; `every` makes every one from it fail.
  void Fail(Call call, int n, int err, bool every = false);
  // Every Sync of the directory `dir` (by its device and inode; empty: of
  // every directory) fails with `err`.
  void FailDirectorySync(const std::string& dir, int err);
  void ClearFaults();
  // How many times `call` was made since the start.
  int Calls(Call call);

  int Sync(int fd) override;
  int DataSync(int fd) override;
  int RenameNoReplace(const char* from, const char* to) override;
  int Rename(const char* from, const char* to) override;
  int Link(const char* from, const char* to) override;
  bool ProcessGone(pid_t pid) override;
  Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override;
  bool StartThread(std::function<void()> body, std::thread* thread) override;
  // The real ones, counted; a start faulted fails as an exec would.
  Result<pid_t> StartProcess(const std::vector<std::string>& argv) override;
  bool ProcessEnded(pid_t pid, int* status) override;

 private:
  struct Fault {
    int at = 0;  // the call's count that fails first; 0: none
    int err = 0;
    bool every = false;
  };
  // Counts the call; the errno it is to fail with, or 0.
  int Faulted(Call call);

  std::mutex mu_;
  double now_;
  std::time_t wall_;
  double advanced_ = 0;  // since the start, for the wall clock
  std::time_t wallExtra_ = 0;
  std::vector<double> sleeps_;
  int nextSecondWaits_ = 0;
  std::atomic<int> signal_{0};
  int arms_ = 0;
  std::map<Call, int> calls_;
  std::map<Call, Fault> faults_;
  bool failEveryDirectory_ = false;
  std::string failDirectory_;
  int directoryErr_ = 0;
};

#endif  // TAVRIN_TESTING_FAKE_ENV_H_
