// The POSIX Env's own primitives: the lock file and process liveness. The
// clocks, sleeps and file calls are exercised through every unit that
// uses them.
#include "env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "fake_env.h"
#include "temp_dir.h"

namespace {

// Whether another process can take the lock at `path` (0: yes, 1: busy,
// 2: another failure).
int LockInChild(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    Result<std::unique_ptr<FileLock>> lock = Env::Default()->LockFile(path);
    ::_exit(lock.ok() ? 0 : lock.Is(Code::kBusy) ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EnvLockFile, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.File("history.lock");
  Env* env = Env::Default();
  {
    Result<std::unique_ptr<FileLock>> held = env->LockFile(path);
    ASSERT_TRUE(held.ok()) << held.failure();
    EXPECT_TRUE(dir.Exists("history.lock"));
    // Another lock of this process, and another process, are refused.
    Result<std::unique_ptr<FileLock>> again = env->LockFile(path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.code(), Code::kBusy);
    EXPECT_EQ(again.failure(), "lock " + path + ": Resource temporarily unavailable");
    EXPECT_EQ(LockInChild(path), 1);
  }
  // Released with its object; the file stays, for the next holder.
  EXPECT_TRUE(dir.Exists("history.lock"));
  EXPECT_EQ(LockInChild(path), 0);
  Result<std::unique_ptr<FileLock>> later = env->LockFile(path);
  EXPECT_TRUE(later.ok()) << later.failure();
}

TEST(EnvLockFile, AFileThatCannotBeOpened) {
  TempDir dir;
  const std::string path = dir.File("missing/history.lock");
  Result<std::unique_ptr<FileLock>> lock = Env::Default()->LockFile(path);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.code(), Code::kIO);
  EXPECT_EQ(lock.failure(), "lock " + path + ": No such file or directory");
}

TEST(EnvProcessGone, ALiveAndAReapedProcess) {
  EXPECT_FALSE(Env::Default()->ProcessGone(::getpid()));
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(Env::Default()->ProcessGone(pid));
}

// The fake's switches: the n-th call fails, alone or with those after it.
TEST(FakeEnv, FaultsCountFromWhenTheyAreSet) {
  TempDir dir;
  dir.Write("a", "x");
  FakeEnv env;
  EXPECT_EQ(env.Link(dir.File("a").c_str(), dir.File("b").c_str()), 0);
  env.Fail(FakeEnv::Call::kLink, 2, EMLINK);
  EXPECT_EQ(env.Link(dir.File("a").c_str(), dir.File("c").c_str()), 0);
  EXPECT_EQ(env.Link(dir.File("a").c_str(), dir.File("d").c_str()), -1);
  EXPECT_EQ(errno, EMLINK);
  EXPECT_FALSE(dir.Exists("d"));
  EXPECT_EQ(env.Link(dir.File("a").c_str(), dir.File("e").c_str()), 0);
  env.Fail(FakeEnv::Call::kLink, 1, EPERM, true);
  EXPECT_EQ(env.Link(dir.File("a").c_str(), dir.File("f").c_str()), -1);
  EXPECT_EQ(env.Link(dir.File("a").c_str(), dir.File("g").c_str()), -1);
  EXPECT_EQ(env.Calls(FakeEnv::Call::kLink), 6);
}

TEST(FakeEnv, SleepAdvancesTheClockUnlessInterrupted) {
  FakeEnv env(10, 100);
  EXPECT_TRUE(env.Sleep(1.5));
  EXPECT_EQ(env.NowSeconds(), 11.5);
  EXPECT_EQ(env.WallSeconds(), 101);
  env.SleepUntilNextSecond();
  EXPECT_EQ(env.NowSeconds(), 12);
  EXPECT_EQ(env.WallSeconds(), 102);
  env.onSleep = [&](double) { env.SetInterrupt(SIGTERM); };
  EXPECT_FALSE(env.Sleep(5));
  EXPECT_EQ(env.NowSeconds(), 12);
  EXPECT_EQ(env.Sleeps(), (std::vector<double>{1.5, 5}));
  EXPECT_EQ(env.LocalTimestamp(), "1970-01-01 00:01:42");
}

}  // namespace
