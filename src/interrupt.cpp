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

// A signal goes to one thread of the process; sleepers on the others see
// the flag within this long.
constexpr double kSliceSeconds = 0.05;

void OnSignal(int sig) {
  int expected = 0;
  if (!noted.compare_exchange_strong(expected, sig)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace

void Arm() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return early
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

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
