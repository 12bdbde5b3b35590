// The end-to-end build's Env (tavrin-batch-e2e, its TAVRIN_PAUSE_SECONDS
// the `most` here), with short waits over `target`: a sleep takes at most
// `most` seconds, and the monotonic clock counts the rest of it as passed; so does the wait for the wall clock's
// next second, which both clocks count as passed. Once an interrupt is
// noted, the monotonic clock runs 1/most times as fast (when `most` is
// below 1), so that what is measured on it from then on (the transfers'
// grace) takes `most` real seconds per second of it.
//
// Thread-safety: as every Env, callable from any thread.
#ifndef TAVRIN_TESTING_SHORT_WAIT_ENV_H_
#define TAVRIN_TESTING_SHORT_WAIT_ENV_H_

#include <atomic>
#include <ctime>
#include <string>

#include "env.h"

class ShortWaitEnv : public EnvWrapper {
 public:
  ShortWaitEnv(Env* target, double most);
  double NowSeconds() override;
  std::time_t WallSeconds() override;
  std::string LocalTimestamp() override;
  bool Sleep(double seconds) override;
  // Not cut short by an interrupt, as the real one.
  void SleepUntilNextSecond() override;

 private:
  static constexpr long long kNsPerSecond = 1000000000;
  // The wall clock with what was skipped, in nanoseconds since the epoch.
  long long WallNs() const;
  // The real monotonic time at which an interrupt was first seen here
  // (`real` when that is now), or -1 before.
  double InterruptedSince(double real);

  const double most_;
  const long long mostNs_;
  const double fast_;
  std::atomic<long long> skippedNs_{0};
  std::atomic<long long> wallSkippedNs_{0};
  std::atomic<double> interruptedAt_{-1};
};

#endif  // TAVRIN_TESTING_SHORT_WAIT_ENV_H_
