#include "interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "env.h"
#include "in_child.h"

namespace {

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

// Signals raised one after the other (each handled before the next): a
// hang-up is one event however many arrive, a second SIGINT or SIGTERM
// ends the process.
TEST(Interrupt, SecondSignalTable) {
  struct Case {
    std::vector<int> signals;
    int endedBy;  // 0: still alive, and the first signal noted
  } cases[] = {
      {{SIGHUP, SIGHUP}, 0},
      {{SIGHUP, SIGHUP, SIGHUP}, 0},
      {{SIGINT, SIGHUP}, 0},
      {{SIGHUP, SIGINT}, SIGINT},
      {{SIGHUP, SIGHUP, SIGTERM}, SIGTERM},
      {{SIGINT, SIGINT}, SIGINT},
  };
  for (const Case& c : cases) {
    int status = InChild([&c] {
      interrupt::Arm();
      for (int sig : c.signals) ::raise(sig);
      return interrupt::SignalNumber() == c.signals.front() ? 0 : 2;
    });
    if (c.endedBy == 0) {
      ASSERT_TRUE(WIFEXITED(status)) << c.signals.size() << " signals, ended by " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), c.endedBy);
    }
  }
}

// A read that a noted signal interrupts goes on (nothing is lost to EINTR).
TEST(Interrupt, BlockedCallsResume) {
  int status = InChild([] {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    interrupt::Arm();
    pthread_t reader = ::pthread_self();
    std::thread([reader, fd = fds[1]] {
      ::usleep(100000);
      ::pthread_kill(reader, SIGINT);
      ::usleep(100000);
      (void)!::write(fd, "x", 1);
    }).detach();
    char c = 0;
    ssize_t n = ::read(fds[0], &c, 1);
    return n == 1 && c == 'x' && interrupt::Requested() ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Interrupt, ResizesAreCounted) {
  int status = InChild([] {
    interrupt::WatchResize();
    unsigned before = interrupt::Resizes();
    ::raise(SIGWINCH);
    ::raise(SIGWINCH);
    return interrupt::Resizes() == before + 2 && !interrupt::Requested() ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The POSIX Env counts SIGCONT from its creation; the signal's own effect
// (continuing) stays, and it is no interrupt.
TEST(Interrupt, ResumesAreCounted) {
  int status = InChild([] {
    Env* env = Env::Default();
    unsigned before = env->Resumes();
    ::raise(SIGCONT);
    ::raise(SIGCONT);
    return env->Resumes() == before + 2 && !interrupt::Requested() ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
