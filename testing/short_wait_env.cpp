/*
 * Adds what was left out of each shortened wait to the clock readings, so that callers see the
 * full time pass. Sleep adds to skippedNs_ alone, SleepUntilNextSecond to both counters, and
 * NowSeconds and WallNs read them back.
 */
#include "short_wait_env.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "format.h"

ShortWaitEnv::ShortWaitEnv(Env* target, double most)
    : EnvWrapper(target),
      most_(most),
      mostNs_(static_cast<long long>(most * 1e9)),
      fast_(std::max(1.0, 1 / most)) {}

double ShortWaitEnv::NowSeconds() {
  const double real = EnvWrapper::NowSeconds();
  double now = real + static_cast<double>(skippedNs_.load()) * 1e-9;
  const double since = InterruptedSince(real);
  // With `most` 0.05, fast_ is 20: 0.05 real seconds after the interrupt add 0.95 here, which
  // makes 1 second on this clock.
  if (since >= 0) now += (real - since) * (fast_ - 1);
  return now;
}

std::time_t ShortWaitEnv::WallSeconds() {
  return static_cast<std::time_t>(WallNs() / kNsPerSecond);
}

std::string ShortWaitEnv::LocalTimestamp() { return ::LocalTimestamp(WallSeconds()); }

bool ShortWaitEnv::Sleep(double seconds) {
  const double slept = std::min(seconds, most_);
  if (!EnvWrapper::Sleep(slept)) return false;
  // An interrupted sleep has returned above, so its rest is not counted as passed.
  if (seconds > slept) skippedNs_ += static_cast<long long>((seconds - slept) * 1e9);
  return true;
}

void ShortWaitEnv::SleepUntilNextSecond() {
  const long long next = (WallNs() / kNsPerSecond + 1) * kNsPerSecond;
  std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(next - WallNs(), mostNs_)));
  // Measured again after the real sleep, which may have run past `next`; then there is nothing to
  // skip.
  const long long rest = next - WallNs();
  if (rest > 0) {
    skippedNs_ += rest;
    wallSkippedNs_ += rest;
  }
}

long long ShortWaitEnv::WallNs() const {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()) +
         wallSkippedNs_.load();
}

double ShortWaitEnv::InterruptedSince(double real) {
  double since = interruptedAt_.load();
  if (since < 0 && EnvWrapper::InterruptSignal() != 0) {
    // Of several threads that see the interrupt first, one sets the time; the reload gives them
    // the same value.
    interruptedAt_.compare_exchange_strong(since, real);
    since = interruptedAt_.load();
  }
  return since;
}
