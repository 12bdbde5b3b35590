#include "interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>

#include "format.h"

namespace interrupt {

namespace {

// Lock-free, so safe in a signal handler and between threads.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<unsigned> resizes{0};
std::atomic<unsigned> resumes{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// A signal goes to one thread of the process; sleepers on the others see
// the flag within this long.
constexpr double kSliceSeconds = 0.05;

void OnSignal(int sig) {
  const int savedErrno = errno;
  int expected = 0;
  // A hang-up after any signal is the same hang-up (or a terminal closed
  // while the run winds down): it never counts as a second signal.
  if (!noted.compare_exchange_strong(expected, sig) && sig != SIGHUP) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = savedErrno;
}

void OnResize(int) { resizes.fetch_add(1, std::memory_order_relaxed); }

void OnResume(int) { resumes.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void Arm() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // A write or read in progress goes on: nothing waits for EINTR (the
  // sleep's ppoll returns early regardless, and the transfers look at the
  // flag).
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void WatchResize() {
  struct sigaction sa = {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, nullptr);
}

unsigned Resizes() { return resizes.load(std::memory_order_relaxed); }

void WatchResumes() {
  struct sigaction sa = {};
  sa.sa_handler = OnResume;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &sa, nullptr);
}

unsigned Resumes() { return resumes.load(std::memory_order_relaxed); }

bool Requested() { return noted != 0; }
int SignalNumber() { return noted; }

bool Sleep(double seconds) {
  // The signals stay blocked between the test of the flag and the wait, and
  // ppoll unblocks them atomically: none is missed.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  const double deadline = MonotonicSeconds() + seconds;
  while (noted == 0) {
    double left = deadline - MonotonicSeconds();
    if (left <= 0) break;
    if (left > kSliceSeconds) left = kSliceSeconds;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
    ::ppoll(nullptr, 0, &ts, &old);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return noted == 0;
}

}  // namespace interrupt
