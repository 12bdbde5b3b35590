#include "interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Runs `body` in a child process and returns its wait status.
template <typename F>
int InChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    alarm(20);  // bounded, whatever happens
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Interrupt, FirstSignalIsNotedSecondEndsAtOnce) {
  int status = InChild([] {
    interrupt::Arm();
    ::raise(SIGINT);
    if (!interrupt::Requested() || interrupt::SignalNumber() != SIGINT) return 2;
    ::raise(SIGTERM);
    return 3;  // still alive: wrong
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Interrupt, SleepIsCutShort) {
  int status = InChild([] {
    interrupt::Arm();
    std::thread([] {
      ::usleep(100000);
      ::kill(::getpid(), SIGTERM);
    }).detach();
    auto start = std::chrono::steady_clock::now();
    bool completed = interrupt::Sleep(15);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (took > 10) return 6;  // slept on through the signal
    return !completed && interrupt::SignalNumber() == SIGTERM ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Once interrupted, sleeping returns at once.
  status = InChild([] {
    interrupt::Arm();
    ::raise(SIGINT);
    auto start = std::chrono::steady_clock::now();
    if (interrupt::Sleep(15)) return 5;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return took > 10 ? 6 : 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Interrupt, UnarmedSleepCompletes) {
  EXPECT_TRUE(interrupt::Sleep(0.01));
  EXPECT_FALSE(interrupt::Requested());
}

}  // namespace
