#include "client.h"

#include <cmath>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "format.h"
#include "json_body.h"
#include "json_reader.h"
#include "json_writer.h"
#include "url.h"
#include "value_text.h"

const char kInterruptedText[] = "已中断";

namespace {

Failure Interrupted(Language lang) {
  return Failure{Say(lang, Msg::kInterrupted), Code::kInterrupted};
}

// A transfer's failure as a record tells it: an interrupted one in `lang`.
std::string FailureText(const Result<HttpResponse>& resp, Language lang) {
  return resp.Is(Code::kInterrupted) ? Say(lang, Msg::kRequestInterrupted) : resp.failure();
}

// A response's body as an object, read from `streamed` when the body went
// there and from the body held otherwise; a body that could not be read
// whole fails with its reading failure.
Result<json::Value> DecodeObject(const HttpResponse& r, JsonBody* streamed = nullptr) {
  if (r.bodyFailure) return Failure{*r.bodyFailure};
  if (streamed != nullptr) {
    if (std::optional<Result<json::Value>> v = streamed->TakeValue()) return ObjectOf(std::move(*v));
  }
  return DecodeObjectBody(r.body);
}

// What the figures are taken from: the three groups' figures and the six
// top-level ones; the rest of a description is read, not kept.
const json::Keep& FiguresKeep() {
  static const json::Keep keep = [] {
    json::Keep k;
    for (const auto& [group, members] : FigureMembers()) {
      json::Keep* g = group.empty() ? &k : &k.members[group];
      for (const std::string& m : members) g->members[m];
    }
    return k;
  }();
  return keep;
}

// A number in [0, 1) from a generator of the calling thread.
double ThreadRandom() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(generator);
}

// What the retry rules look at in an attempt, and why it failed as the
// retry line tells it.
AttemptOutcome OutcomeOf(const Result<HttpResponse>& resp) {
  AttemptOutcome o;
  if (!resp.ok()) {
    o.failure = resp.code();
    return o;
  }
  o.status = resp.value().status;
  o.hasRetryAfter = !resp.value().Header("Retry-After").empty();
  if (resp.value().bodyFailure) o.bodyFailure = resp.value().bodyFailureCode;
  return o;
}

// A refusal's body as the console shows it ("map[...]"; an empty object
// when it is not one).
std::string BodyText(const HttpResponse& r) {
  Result<json::Value> decoded = DecodeObject(r);
  return ValueText(decoded.ok() ? decoded.value() : json::Value(json::Object{}));
}

std::string ReasonOf(const Result<HttpResponse>& resp, Language lang) {
  if (!resp.ok()) return FailureText(resp, lang);
  const HttpResponse& r = resp.value();
  if (r.bodyFailure && r.bodyFailureCode == Code::kTransport) {
    return Say(lang, Msg::kBodyIncomplete, {StatusReason(r.status, lang), *r.bodyFailure});
  }
  return StatusReason(r.status, lang);
}

}  // namespace

TavrinClient::Retry TavrinClient::sendAgain(RequestKind kind,
                                             const Result<HttpResponse>& resp, int* retried) {
  if (*retried >= settings.retries || !ShouldRetry(kind, OutcomeOf(resp))) return Retry::kGiveUp;
  // What is retried made nothing: an interrupt stops the next attempt.
  if (stopRequested()) return Retry::kInterrupted;
  ++*retried;
  double unit = settings.jitter ? settings.jitter() : ThreadRandom();
  std::string retryAfterValue = resp.ok() ? resp.value().Header("Retry-After") : "";
  double wait = RetryWait(*retried, unit, retryAfterValue);
  reporter->Retrying(
      entry, RetryNote{kind, *retried, settings.retries, wait, ReasonOf(resp, settings.language)});
  if (!env->Sleep(wait) || stopRequested()) return Retry::kInterrupted;
  return Retry::kAgain;
}

TavrinClient::TavrinClient(std::string username, std::string password, ClientSettings s,
                           Env* e, RunReporter* r)
    : httpClient(
          s.timeoutMs, s.caFile, [e] { return e->Interrupted(); },
          [e] { return e->NowSeconds(); }, [e] { return e->Resumes(); }),
      baseURL(s.baseURL),
      username(std::move(username)),
      password(std::move(password)),
      settings(std::move(s)),
      env(e),
      reporter(r != nullptr ? r : NoReporter()) {}

std::unique_ptr<TavrinClient> TavrinClient::Twin() const {
  std::unique_ptr<TavrinClient> twin(
      new TavrinClient(username, password, settings, env, reporter));
  twin->isLoggedIn = isLoggedIn;
  return twin;
}

std::unique_ptr<TavrinClient> NewTavrinClient(const std::string& username,
                                              const std::string& password,
                                              ClientSettings settings, Env* env,
                                              RunReporter* reporter) {
  return std::make_unique<TavrinClient>(username, password, std::move(settings), env, reporter);
}

HttpRequest TavrinClient::newRequest(const std::string& method, const std::string& url) const {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.username = username;
  r.password = password;
  r.language = settings.language;
  return r;
}

bool TavrinClient::stopRequested() const { return env->Interrupted(); }

Status TavrinClient::Login() try {
  HttpRequest req = newRequest("POST", baseURL + "/authentication");
  if (Status s = CheckRequest(req); !s.ok())
    return Failure{Say(settings.language, Msg::kLoginNotMade, {s.failure()})};
  auto wantBody = [](const HttpResponse& r) { return r.status != 201; };
  Result<HttpResponse> resp = Failure{""};
  for (int retried = 0;;) {
    resp = httpClient.Send(req, wantBody);
    Retry next = sendAgain(RequestKind::kLogin, resp, &retried);
    if (next == Retry::kInterrupted) return Interrupted(settings.language);
    if (next == Retry::kGiveUp) break;
  }
  if (!resp.ok()) {
    return Failure{
        Say(settings.language, Msg::kLoginNotSent, {FailureText(resp, settings.language)}),
        resp.code()};
  }
  long status = resp.value().status;
  reporter->LoginAnswered(status);
  if (status == 201) {
    isLoggedIn = true;
    return Status::Ok();
  }
  Result<json::Value> errorResp = DecodeObject(resp.value());
  if (!errorResp.ok()) {
    return Failure{Say(settings.language, Msg::kLoginRefusedStatus, {std::to_string(status)}),
                   Code::kRefused};
  }
  return Failure{Say(settings.language, Msg::kLoginFailed, {ValueText(errorResp.value())}),
                 Code::kRefused};
} catch (const std::bad_alloc&) {
  return Failure{Say(settings.language, Msg::kLoginNotSent, {"out of memory"})};
}

Result<PerformanceMetrics> TavrinClient::getAlphaMetrics(const std::string& alphaID) try {
  HttpRequest req = newRequest("GET", baseURL + "/alphas/" + EncodePathSegment(alphaID));
  if (Status s = CheckRequest(req); !s.ok())
    return Failure{Say(settings.language, Msg::kRequestNotMade, {s.failure()})};
  auto wantBody = [](const HttpResponse& r) { return r.status == 200; };
  // Each attempt reads its body afresh.
  std::optional<JsonBody> body;
  Result<HttpResponse> resp = Failure{""};
  for (int retried = 0;;) {
    body.emplace(env, &FiguresKeep());
    req.bodySink = &*body;
    resp = httpClient.Send(req, wantBody);
    Retry next = sendAgain(RequestKind::kFigures, resp, &retried);
    if (next == Retry::kInterrupted) {
      return Failure{Say(settings.language, Msg::kRequestFailed,
                         {Say(settings.language, Msg::kRequestInterrupted)}),
                     Code::kInterrupted};
    }
    if (next == Retry::kGiveUp) break;
  }
  if (!resp.ok()) {
    return Failure{
        Say(settings.language, Msg::kRequestFailed, {FailureText(resp, settings.language)}),
        resp.code()};
  }
  if (resp.value().status != 200) {
    return Failure{Say(settings.language, Msg::kHttpStatus, {std::to_string(resp.value().status)}),
                   Code::kPlatform};
  }
  Result<json::Value> decoded = DecodeObject(resp.value(), &*body);
  if (!decoded.ok()) {
    return Failure{Say(settings.language, Msg::kJsonFailed, {decoded.failure()}), Code::kParse};
  }
  return ExtractMetrics(decoded.value());
} catch (const std::bad_alloc&) {
  return Failure{Say(settings.language, Msg::kRequestFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::SimulateAlpha(const std::string& expression,
                                                     const json::Value* settings,
                                                     const RunContext& run) {
  return SimulateAlpha(expression, MergeSettings(settings), run);
}

Result<SimulationResult> TavrinClient::SimulateAlpha(const std::string& expression,
                                                     const SimulationSettings& settings,
                                                     const RunContext& run) try {
  const Language lang = this->settings.language;
  EntryScope scope(this, run.entry);
  if (!isLoggedIn) return Failure{Say(lang, Msg::kNotLoggedIn)};
  const double start = env->NowSeconds();
  const SubmissionGate& gate = run.gate;

  SimulationRequest simRequest;
  simRequest.Settings = settings;
  simRequest.Regular = expression;
  std::string simData = json::WriteCompact(ToJson(simRequest));

  HttpRequest req = newRequest("POST", baseURL + "/simulations");
  req.body = std::move(simData);
  req.contentType = "application/json";
  // A submission creates a simulation: it is never sent twice, and the
  // expression never leaves the platform's origin.
  req.sendOnce = true;
  req.sameOriginRedirects = true;
  req.connectedBeforeSend = gate.maySend;
  if (Status s = CheckRequest(req); !s.ok())
    return Failure{Say(lang, Msg::kSubmissionNotMade, {s.failure()})};
  auto wantBody = [](const HttpResponse& r) { return r.status != 201 && r.status != 200; };
  // Whatever the outcome of the submission, the next entry may go once it
  // is settled.
  struct Settled {
    const SubmissionGate& gate;
    bool told = false;
    void Tell() {
      if (!told && gate.settled) gate.settled();
      told = true;
    }
    ~Settled() { Tell(); }
  } settled{gate};
  Result<HttpResponse> resp = Failure{""};
  // Since when 429s have come with none of ours in flight.
  double fullSince = -1;  // -1: none
  std::optional<double> gaveUp;  // the seconds waited so, when they ran out
  // The retries happen while this entry holds the turn: the platform that
  // refused this submission would refuse the next one alike.
  for (int retried = 0;;) {
    if (gate.mayConnect && !gate.mayConnect()) return Interrupted(lang);
    resp = httpClient.Send(req, wantBody);
    if (gate.attemptAnswered) gate.attemptAnswered();
    // A submission is cancelled only before it is sent; once sent, its
    // outcome is the platform's, interrupt or not.
    if (resp.Is(Code::kInterrupted)) return Interrupted(lang);
    bool busyWait = resp.ok() && resp.value().status == 429 && gate.retryWhenBusy;
    if (!busyWait) {
      // Sent again only where the platform certainly took nothing.
      Retry next = sendAgain(RequestKind::kSubmission, resp, &retried);
      if (next == Retry::kInterrupted) return Interrupted(lang);
      if (next == Retry::kAgain) continue;
      if (!resp.ok()) {
        // Sent and not answered: the platform may have it (kTransport
        // stays); not sent: nothing was made (kConnectFailed stays).
        Code code = resp.Is(Code::kTransport) || resp.Is(Code::kConnectFailed) ? resp.code()
                                                                               : Code::kFailed;
        return Failure{Say(lang, Msg::kSubmissionNotSent, {resp.failure()}), code};
      }
      break;
    }
    // A 429 made nothing: an interrupt stops the next attempt.
    if (stopRequested()) return Interrupted(lang);
    // The platform runs as many simulations at once as it allows: wait as
    // it asks (1 to 60 s) and submit again. While none of ours runs, the
    // platform is full with others' (another batch, another program): that
    // wait is bounded.
    double wait = BusyRetryWait(resp.value().Header("Retry-After"));
    const bool ours = gate.othersInFlight && gate.othersInFlight();
    const double now = env->NowSeconds();
    BusyWait busy;
    if (ours) {
      fullSince = -1;
    } else {
      const double limit = this->settings.maxWaitFullSeconds;
      const bool first = fullSince < 0;
      if (first) fullSince = now;
      const double waited = now - fullSince;
      if (waited >= limit) {
        gaveUp = waited;
        break;
      }
      if (wait > limit - waited) wait = limit - waited;
      if (first) busy.first = true, busy.platformMessage = BodyText(resp.value());
      busy.limit = limit;
    }
    busy.seconds = wait;
    reporter->Busy(entry, busy);
    if (!env->Sleep(wait) || stopRequested()) return Interrupted(lang);
  }
  settled.Tell();
  long status = resp.value().status;
  reporter->SubmissionAnswered(entry, status, gaveUp);
  if (status != 201 && status != 200) {
    return Failure{Say(lang, Msg::kSubmissionRefused, {BodyText(resp.value())}),
                   gaveUp ? Code::kBusy : Code::kRefused};
  }
  std::string location = resp.value().Header("Location");
  if (location.empty()) return Failure{Say(lang, Msg::kNoProgressUrl), Code::kPlatform};
  reporter->Following(entry, location, false);
  // Told before the interrupt is looked at: a resumed run follows the
  // simulation from here instead of submitting it again.
  if (run.observer.locationKnown) run.observer.locationKnown(location);
  if (stopRequested()) return Interrupted(lang);
  return followProgress(expression, location, start, run);
} catch (const std::bad_alloc&) {
  return Failure{Say(this->settings.language, Msg::kSimulationFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::ContinueSimulation(const std::string& expression,
                                                          const std::string& location,
                                                          const RunContext& run) try {
  EntryScope scope(this, run.entry);
  if (!isLoggedIn) return Failure{Say(settings.language, Msg::kNotLoggedIn)};
  const double start = env->NowSeconds();
  reporter->Following(entry, location, true);
  return followProgress(expression, location, start, run);
} catch (const std::bad_alloc&) {
  return Failure{Say(settings.language, Msg::kSimulationFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::FinishAlpha(const std::string& expression,
                                                   const std::string& alphaID,
                                                   const RunContext& run) try {
  EntryScope scope(this, run.entry);
  if (!isLoggedIn) return Failure{Say(settings.language, Msg::kNotLoggedIn)};
  return alphaRecord(expression, alphaID, env->NowSeconds());
} catch (const std::bad_alloc&) {
  return Failure{Say(settings.language, Msg::kSimulationFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::followProgress(const std::string& expression,
                                                      const std::string& location, double start,
                                                      const RunContext& run) {
  // The progress address is followed only on the platform's own https
  // origin: the credentials go with every request.
  if (!HasScheme(location)) {
    return Failure{Say(settings.language, Msg::kProgressNotHttps, {location}), Code::kPlatform};
  }
  Result<UrlParts> where = ParseUrl(location);
  if (!where.ok()) return Failure{Say(settings.language, Msg::kProgressNotMade, {where.failure()})};
  Result<UrlParts> home = ParseUrl(baseURL);
  if (!home.ok() || !EqualIgnoringCase(where.value().scheme, "https") ||
      !SameOrigin(where.value(), home.value())) {
    return Failure{Say(settings.language, Msg::kProgressElsewhere, {location}), Code::kPlatform};
  }

  HttpRequest pollReq = newRequest("GET", location);
  if (Status s = CheckRequest(pollReq); !s.ok())
    return Failure{Say(settings.language, Msg::kProgressNotMade, {s.failure()})};
  // Retries in a row: an answer that is not retried starts the count afresh.
  int retried = 0;
  for (;;) {
    // The final answer is shown whole when it names no alpha ("当前状态:
    // %v"), so all of it is kept; it is read as it arrives all the same.
    JsonBody answerBody(env);
    pollReq.bodySink = &answerBody;
    auto pollPolicy = [](const HttpResponse& r) { return r.Header("Retry-After").empty(); };
    Result<HttpResponse> pollResp = httpClient.Send(pollReq, pollPolicy);
    std::string retryAfter = pollResp.ok() ? pollResp.value().Header("Retry-After") : "";
    // A final answer that arrived whole is judged even when an interrupt
    // came with it: the outcome is the platform's.
    bool finalArrived = pollResp.ok() && retryAfter.empty() && !pollResp.value().bodyFailure;
    if (stopRequested() && !finalArrived) return Interrupted(settings.language);
    Retry next = sendAgain(RequestKind::kProgress, pollResp, &retried);
    if (next == Retry::kInterrupted) return Interrupted(settings.language);
    if (next == Retry::kAgain) continue;
    retried = 0;
    // Not the transport's code: only an unanswered submission has kTransport.
    if (!pollResp.ok()) {
      return Failure{
          Say(settings.language, Msg::kProgressFailed, {FailureText(pollResp, settings.language)})};
    }
    if (!retryAfter.empty()) {
      double waitSeconds = ParseRetryAfter(retryAfter);
      if (settings.showWaits) reporter->Waiting(entry, waitSeconds);
      // Values that are not a finite wait of at most 2^63 nanoseconds wait
      // one second.
      double sleepFor = waitSeconds;
      if (!std::isfinite(sleepFor) || sleepFor > 9.2e9) sleepFor = 1;
      if (sleepFor > 0 && !env->Sleep(sleepFor)) return Interrupted(settings.language);
      if (stopRequested()) return Interrupted(settings.language);
      continue;
    }
    Result<json::Value> finalResp = DecodeObject(pollResp.value(), &answerBody);
    if (!finalResp.ok()) {
      return Failure{Say(settings.language, Msg::kProgressParseFailed, {finalResp.failure()}),
                     Code::kParse};
    }
    FinalAnswer answer = JudgeFinalAnswer(finalResp.value(), settings.language);
    if (answer.kind == FinalAnswer::kError) {
      return Failure{Say(settings.language, Msg::kSimulationFailed, {answer.text}),
                     Code::kPlatform};
    }
    if (answer.kind == FinalAnswer::kAlpha) {
      if (run.observer.alphaKnown) run.observer.alphaKnown(answer.text);
      return alphaRecord(expression, answer.text, start);
    }
    reporter->UnexpectedAnswer(entry, answer.text);
    SimulationResult result;
    result.Expression = expression;
    result.Status = "failed";
    result.Message = Say(settings.language, Msg::kNoOutcome);
    double elapsed = env->NowSeconds() - start;
    result.TimeCost = elapsed;
    result.FormattedTime = formatTime(elapsed);
    result.Timestamp = env->LocalTimestamp();
    return result;
  }
}

Result<SimulationResult> TavrinClient::alphaRecord(const std::string& expression,
                                                   const std::string& alphaIDStr, double start) {
  SimulationResult result;
  result.Expression = expression;
  reporter->AlphaMade(entry, alphaIDStr);
  // An interrupt cuts the figures request short like any failure of it:
  // the alpha was made, and its record keeps its identifier.
  Result<PerformanceMetrics> metrics =
      stopRequested() ? Result<PerformanceMetrics>(
                            Failure{Say(settings.language, Msg::kRequestFailed,
                                        {Say(settings.language, Msg::kRequestInterrupted)})})
                      : getAlphaMetrics(alphaIDStr);
  if (!metrics.ok()) {
    reporter->FiguresFailed(entry, metrics.failure());
  } else {
    result.Metrics = metrics.value();
  }
  result.Status = "success";
  result.AlphaID = alphaIDStr;
  double elapsed = env->NowSeconds() - start;
  result.TimeCost = elapsed;
  result.FormattedTime = formatTime(elapsed);
  result.Timestamp = env->LocalTimestamp();
  return result;
}
