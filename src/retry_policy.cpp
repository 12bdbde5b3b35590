/*
 * Judges from one attempt's outcome whether a request may be sent again, works out the wait and
 * words the console line. ShouldRetry looks at a transfer failure before the status, because
 * without an answer the status says nothing.
 */
#include "retry_policy.h"

#include <algorithm>
#include <cmath>

#include "format.h"
#include "protocol.h"

namespace {

// An unset code gives false, so a body that was not cut short can be passed in directly.
bool IsTransport(const std::optional<Code>& c) {
  return c && (*c == Code::kConnectFailed || *c == Code::kTransport);
}

bool IsGatewayFailure(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

bool ShouldRetry(RequestKind kind, const AttemptOutcome& o) {
  switch (kind) {
    case RequestKind::kSubmission:
      // Nothing was sent, or the platform said it took nothing.
      if (o.failure) return *o.failure == Code::kConnectFailed;
      return o.status == 429 || o.status == 503;
    case RequestKind::kLogin:
      if (o.failure) return IsTransport(o.failure);
      return o.status >= 500 && o.status <= 599;
    case RequestKind::kProgress:
      if (o.failure) return IsTransport(o.failure);
      // Must come before the status check: a 503 with Retry-After is no retry here, though it is
      // one for a figures request.
      if (o.hasRetryAfter) return false;  // a wait, not a failure
      return IsGatewayFailure(o.status) || IsTransport(o.bodyFailure);
    case RequestKind::kFigures:
      if (o.failure) return IsTransport(o.failure);
      return IsGatewayFailure(o.status) || IsTransport(o.bodyFailure);
  }
  return false;
}

double RetryWait(int retry, double unitRandom, const std::string& retryAfter) {
  // The clamp also takes a retry of 0 or less as the first.
  int exponent = std::clamp(retry - 1, 0, 6);  // 2^6 = 64 > 60
  double base = std::min(std::ldexp(1.0, exponent), kMaxRetryWaitSeconds);
  double u = std::isfinite(unitRandom) ? std::clamp(unitRandom, 0.0, 1.0) : 0.5;
  // Retry 3 has base 4, so u = 1 gives 4.8 s. Retry 7 has base 60: u = 0 gives 48 s, and u = 1
  // gives 72, cut to 60.
  double wait = std::min(base * (0.8 + 0.4 * u), kMaxRetryWaitSeconds);
  if (!retryAfter.empty()) wait = std::max(wait, BusyRetryWait(retryAfter));
  return wait;
}

std::string RetryLine(int retry, int retries, double wait, const std::string& what,
                      const std::string& reason, Language lang) {
  return Say(lang, Msg::kRetryLine,
             {std::to_string(retry), std::to_string(retries), FormatFixed(wait, 2), what, reason});
}

std::string StatusReason(long status, Language lang) {
  return Say(lang, Msg::kStatusReason, {std::to_string(status)});
}
