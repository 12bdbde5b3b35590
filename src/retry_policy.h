// When a request that failed is sent again (--retries N), and after how
// long: pure rules, apart from any network or clock. The randomness of the
// jitter is the caller's, given as a number in [0, 1).
//
// What is retried, by request:
//  - the login: a transport failure (no connection, or one that broke), or
//    any 5xx answer;
//  - a progress request: a transport failure, a body cut short by one, or
//    500, 502, 503 or 504 without a Retry-After (with one, it is a wait);
//  - a figures request: a transport failure, a body cut short by one, or
//    500, 502, 503 or 504;
//  - a submission: only where the platform certainly did not take it: no
//    connection was set up (nothing was sent), or the answer was 429 or 503.
//    Never after the request may have reached the platform without an
//    answer: that could make two simulations of one entry.
//
// Thread-safety: every function is pure and may be called from any thread.
#ifndef TAVRIN_RETRY_POLICY_H_
#define TAVRIN_RETRY_POLICY_H_

#include <optional>
#include <string>

#include "messages.h"
#include "result.h"

// The most retries --retries takes.
constexpr int kMaxRetries = 20;
// The longest wait before a retry.
constexpr double kMaxRetryWaitSeconds = 60;
// How long a parallel batch's submission goes on waiting on a platform that
// answers 429 while none of the batch's own simulations is in flight, by
// default (--max-wait-full SECONDS), and the most that may be asked.
constexpr int kDefaultMaxWaitFullSeconds = 180;
constexpr int kMostMaxWaitFullSeconds = 86400;

enum class RequestKind { kLogin, kSubmission, kProgress, kFigures };

// One attempt's outcome, as far as the rules look at it.
struct AttemptOutcome {
  // The transfer failed (no final answer): its code (Code::kConnectFailed,
  // kTransport, ...). Unset: an answer arrived.
  std::optional<Code> failure;
  long status = 0;           // the answer's status
  bool hasRetryAfter = false;  // the answer has a Retry-After header
  // The answer's wanted body was cut short: its bodyFailureCode.
  std::optional<Code> bodyFailure;
};

// Whether an attempt of `kind` with `outcome` is sent again (when retries
// are left).
bool ShouldRetry(RequestKind kind, const AttemptOutcome& outcome);

// The wait before the `retry`-th retry (1: the first): 2^(retry-1) seconds,
// at most kMaxRetryWaitSeconds, scaled by a jitter of -20% to +20%
// (`unitRandom` in [0, 1): 0.5 is none) and never above
// kMaxRetryWaitSeconds. When the answer had a Retry-After (`retryAfter`,
// read as a 429's wait: 1 to 60 s), the longer of the two.
double RetryWait(int retry, double unitRandom, const std::string& retryAfter = "");

// The retry's console line: "重试 k/n: W 秒后重新发送<what> (原因: <reason>)"
// with W as %.2f, ending in a newline (in English "retry k/n: sending
// <what> again in W s (reason: <reason>)").
std::string RetryLine(int retry, int retries, double wait, const std::string& what,
                      const std::string& reason, Language lang = Language::kZh);

// The reason of a retry for an answer of `status`: "状态码 <status>"
// ("status <status>").
std::string StatusReason(long status, Language lang = Language::kZh);

#endif  // TAVRIN_RETRY_POLICY_H_
