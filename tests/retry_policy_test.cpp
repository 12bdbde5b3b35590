/*
 * Checks which outcomes of a request lead to another attempt, how long the wait before it is, and
 * the line that announces it. ShouldRetry is asked about one table of outcomes for four kinds of
 * request. RetryWait gets its random number and the Retry-After text as arguments, so the waits
 * can be compared with fixed numbers, without sleeping.
 */
#include "retry_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// An attempt that brought no answer: the failure alone is set, and the other members keep their
// defaults.
AttemptOutcome Failed(Code c) {
  AttemptOutcome o;
  o.failure = c;
  return o;
}

// An attempt that was answered. A bodyFailure beside the status means that the status arrived but
// the body could not be read.
AttemptOutcome Answered(long status, bool retryAfter = false,
                        std::optional<Code> bodyFailure = std::nullopt) {
  AttemptOutcome o;
  o.status = status;
  o.hasRetryAfter = retryAfter;
  o.bodyFailure = bodyFailure;
  return o;
}

TEST(RetryPolicy, WhatIsSentAgain) {
  struct Case {
    const char* what;
    AttemptOutcome outcome;
    // What ShouldRetry must say for each kind, in the order of the four checks in the loop.
    bool login, submission, progress, figures;
  } cases[] = {
      {"never connected", Failed(Code::kConnectFailed), true, true, true, true},
      // The request may have reached the platform: never a submission again.
      {"sent, no answer", Failed(Code::kTransport), true, false, true, true},
      {"interrupted", Failed(Code::kInterrupted), false, false, false, false},
      {"refused redirect", Failed(Code::kFailed), false, false, false, false},
      {"500", Answered(500), true, false, true, true},
      {"501", Answered(501), true, false, false, false},
      {"502", Answered(502), true, false, true, true},
      {"503", Answered(503), true, true, true, true},
      {"504", Answered(504), true, false, true, true},
      {"505", Answered(505), true, false, false, false},
      {"429", Answered(429), false, true, false, false},
      // With a Retry-After a progress answer is a wait.
      {"503 Retry-After", Answered(503, true), true, true, false, true},
      {"400", Answered(400), false, false, false, false},
      {"200", Answered(200), false, false, false, false},
      {"201", Answered(201), false, false, false, false},
      {"200 body cut", Answered(200, false, Code::kTransport), false, false, true, true},
      {"200 body too large", Answered(200, false, Code::kFailed), false, false, false, false},
      {"wait, body cut", Answered(200, true, Code::kTransport), false, false, false, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ShouldRetry(RequestKind::kLogin, k.outcome), k.login) << k.what;
    EXPECT_EQ(ShouldRetry(RequestKind::kSubmission, k.outcome), k.submission) << k.what;
    EXPECT_EQ(ShouldRetry(RequestKind::kProgress, k.outcome), k.progress) << k.what;
    EXPECT_EQ(ShouldRetry(RequestKind::kFigures, k.outcome), k.figures) << k.what;
  }
}

TEST(RetryPolicy, BackOffDoublesUpToAMinute) {
  // Without jitter (0.5): 1, 2, 4, ... 32, then 60.
  const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  // The retry number k starts at 1 and the wait is 2^(k-1) seconds: the sixth waits 32, and the
  // seventh would wait 64 but is held at 60.
  for (int k = 1; k <= 9; ++k) EXPECT_DOUBLE_EQ(RetryWait(k, 0.5), expected[k - 1]) << k;
  EXPECT_DOUBLE_EQ(RetryWait(kMaxRetries, 0.5), 60);
  // The jitter: 20% either way, never above the minute.
  EXPECT_DOUBLE_EQ(RetryWait(3, 0), 3.2);
  // The random number runs the factor from 0.8 at 0 to 1.2 near 1, so the third retry's 4 s lies
  // between 3.2 and 4.8.
  EXPECT_NEAR(RetryWait(3, 0.999999), 4.8, 1e-5);
  // The cap comes before the jitter as well as after it: 60 * 0.8 = 48, where the uncapped 64
  // would give 51.2. With 0.99 the product is 71.76 and is cut to 60.
  EXPECT_DOUBLE_EQ(RetryWait(7, 0), 48);
  EXPECT_DOUBLE_EQ(RetryWait(7, 0.99), 60);
  // A random number out of its range is taken as none.
  EXPECT_DOUBLE_EQ(RetryWait(2, std::numeric_limits<double>::quiet_NaN()), 2);
  // A number above the range acts as its upper end, 2 * 1.2 = 2.4, while the NaN above acts as
  // 0.5.
  EXPECT_DOUBLE_EQ(RetryWait(2, 7), 2.4);
}

TEST(RetryPolicy, RetryAfterLengthensTheWait) {
  // The longer of the back-off and the header's seconds is taken, here 5 over 1.
  EXPECT_DOUBLE_EQ(RetryWait(1, 0.5, "5"), 5);
  EXPECT_DOUBLE_EQ(RetryWait(4, 0.5, "5"), 8);    // the back-off is longer
  EXPECT_DOUBLE_EQ(RetryWait(1, 0.5, "900"), 60);  // at most a minute
  EXPECT_DOUBLE_EQ(RetryWait(1, 0.5, "x"), 1);     // not a number: 1 s
}

TEST(RetryPolicy, Line) {
  EXPECT_EQ(RetryLine(2, 5, 4.3, "轮询请求", StatusReason(503)),
            "重试 2/5: 4.30 秒后重新发送轮询请求 (原因: 状态码 503)\n");
}

}  // namespace
