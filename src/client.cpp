#include "client.h"

#include <cmath>
#include <new>
#include <optional>
#include <random>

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

std::optional<Result<HttpResponse>> TavrinClient::Send(HttpRequest* req, const BodyPolicy& wantBody,
                                                       Attempts* a) {
  for (;;) {
    if (a->before && !a->before(req)) return std::nullopt;
    Result<HttpResponse> resp = http_.Send(*req, wantBody);
    const Then then = a->after ? a->after(resp) : Then::kJudge;
    if (then == Then::kInterrupted) return std::nullopt;
    if (then == Then::kReturn) return resp;
    if (a->retried >= settings_.retries || !ShouldRetry(a->kind, OutcomeOf(resp))) return resp;
    // What is retried made nothing: an interrupt stops the next attempt.
    if (StopRequested()) return std::nullopt;
    ++a->retried;
    double unit = settings_.jitter ? settings_.jitter() : ThreadRandom();
    std::string retryAfterValue = resp.ok() ? resp.value().Header("Retry-After") : "";
    double wait = RetryWait(a->retried, unit, retryAfterValue);
    reporter_->Retrying(entry_, RetryNote{a->kind, a->retried, settings_.retries, wait,
                                          ReasonOf(resp, settings_.language)});
    if (!env_->Sleep(wait) || StopRequested()) return std::nullopt;
  }
}

TavrinClient::TavrinClient(std::string username, std::string password, ClientSettings s,
                           Env* e, RunReporter* r)
    : http_(
          s.timeoutMs, s.caFile, [e] { return e->Interrupted(); },
          [e] { return e->NowSeconds(); }, [e] { return e->Resumes(); }),
      baseURL_(s.baseURL),
      username_(std::move(username)),
      password_(std::move(password)),
      settings_(std::move(s)),
      env_(e),
      reporter_(r != nullptr ? r : NoReporter()) {}

std::unique_ptr<TavrinClient> TavrinClient::Twin() const {
  std::unique_ptr<TavrinClient> twin(
      new TavrinClient(username_, password_, settings_, env_, reporter_));
  twin->isLoggedIn_ = isLoggedIn_;
  return twin;
}

std::unique_ptr<TavrinClient> NewTavrinClient(const std::string& username,
                                              const std::string& password,
                                              ClientSettings settings, Env* env,
                                              RunReporter* reporter) {
  return std::make_unique<TavrinClient>(username, password, std::move(settings), env, reporter);
}

HttpRequest TavrinClient::NewRequest(const std::string& method, const std::string& url) const {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.username = username_;
  r.password = password_;
  r.language = settings_.language;
  return r;
}

bool TavrinClient::StopRequested() const { return env_->Interrupted(); }

Status TavrinClient::CheckLoggedIn() const {
  if (!isLoggedIn_) return Failure{Say(settings_.language, Msg::kNotLoggedIn)};
  return Status::Ok();
}

Status TavrinClient::Login() try {
  HttpRequest req = NewRequest("POST", baseURL_ + "/authentication");
  if (Status s = CheckRequest(req); !s.ok())
    return Failure{Say(settings_.language, Msg::kLoginNotMade, {s.failure()})};
  auto wantBody = [](const HttpResponse& r) { return r.status != 201; };
  Attempts attempts(RequestKind::kLogin);
  std::optional<Result<HttpResponse>> sent = Send(&req, wantBody, &attempts);
  if (!sent) return Interrupted(settings_.language);
  const Result<HttpResponse>& resp = *sent;
  if (!resp.ok()) {
    return Failure{
        Say(settings_.language, Msg::kLoginNotSent, {FailureText(resp, settings_.language)}),
        resp.code()};
  }
  long status = resp.value().status;
  reporter_->LoginAnswered(status);
  if (status == 201) {
    isLoggedIn_ = true;
    return Status::Ok();
  }
  Result<json::Value> errorResp = DecodeObject(resp.value());
  if (!errorResp.ok()) {
    return Failure{Say(settings_.language, Msg::kLoginRefusedStatus, {std::to_string(status)}),
                   Code::kRefused};
  }
  return Failure{Say(settings_.language, Msg::kLoginFailed, {ValueText(errorResp.value())}),
                 Code::kRefused};
} catch (const std::bad_alloc&) {
  return Failure{Say(settings_.language, Msg::kLoginNotSent, {"out of memory"})};
}

Result<PerformanceMetrics> TavrinClient::GetAlphaMetrics(const std::string& alphaID) try {
  HttpRequest req = NewRequest("GET", baseURL_ + "/alphas/" + EncodePathSegment(alphaID));
  if (Status s = CheckRequest(req); !s.ok())
    return Failure{Say(settings_.language, Msg::kRequestNotMade, {s.failure()})};
  auto wantBody = [](const HttpResponse& r) { return r.status == 200; };
  // Each attempt reads its body afresh.
  std::optional<JsonBody> body;
  Attempts attempts(RequestKind::kFigures);
  attempts.before = [&](HttpRequest* r) {
    body.emplace(env_, &FiguresKeep());
    r->bodySink = &*body;
    return true;
  };
  std::optional<Result<HttpResponse>> sent = Send(&req, wantBody, &attempts);
  if (!sent) {
    return Failure{Say(settings_.language, Msg::kRequestFailed,
                       {Say(settings_.language, Msg::kRequestInterrupted)}),
                   Code::kInterrupted};
  }
  const Result<HttpResponse>& resp = *sent;
  if (!resp.ok()) {
    return Failure{
        Say(settings_.language, Msg::kRequestFailed, {FailureText(resp, settings_.language)}),
        resp.code()};
  }
  if (resp.value().status != 200) {
    return Failure{Say(settings_.language, Msg::kHttpStatus, {std::to_string(resp.value().status)}),
                   Code::kPlatform};
  }
  Result<json::Value> decoded = DecodeObject(resp.value(), &*body);
  if (!decoded.ok()) {
    return Failure{Say(settings_.language, Msg::kJsonFailed, {decoded.failure()}), Code::kParse};
  }
  return ExtractMetrics(decoded.value());
} catch (const std::bad_alloc&) {
  return Failure{Say(settings_.language, Msg::kRequestFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::SimulateAlpha(const std::string& expression,
                                                     const json::Value* settings,
                                                     const RunContext& run) {
  return SimulateAlpha(expression, MergeSettings(settings), run);
}

Result<SimulationResult> TavrinClient::SimulateAlpha(const std::string& expression,
                                                     const SimulationSettings& settings,
                                                     const RunContext& run) try {
  EntryScope scope(this, run.entry);
  if (Status s = CheckLoggedIn(); !s.ok()) return s;
  const double start = env_->NowSeconds();
  const SubmissionGate& gate = run.gate;

  SimulationRequest simRequest;
  simRequest.Settings = settings;
  simRequest.Regular = expression;
  std::string simData = json::WriteCompact(ToJson(simRequest));

  HttpRequest req = NewRequest("POST", baseURL_ + "/simulations");
  req.body = std::move(simData);
  req.contentType = "application/json";
  // A submission creates a simulation: it is never sent twice, and the
  // expression never leaves the platform's origin.
  req.sendOnce = true;
  req.sameOriginRedirects = true;
  req.connectedBeforeSend = gate.maySend;
  if (Status s = CheckRequest(req); !s.ok())
    return Failure{Say(settings_.language, Msg::kSubmissionNotMade, {s.failure()})};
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
  // refused this submission would refuse the next one alike. They are
  // counted across the 429s waited on, and sent again only where the
  // platform certainly took nothing.
  Attempts attempts(RequestKind::kSubmission);
  attempts.before = [&](HttpRequest*) { return !gate.mayConnect || gate.mayConnect(); };
  auto busyWait = [&](const Result<HttpResponse>& r) {
    return r.ok() && r.value().status == 429 && gate.retryWhenBusy;
  };
  attempts.after = [&](const Result<HttpResponse>& r) {
    if (gate.attemptAnswered) gate.attemptAnswered();
    // A submission is cancelled only before it is sent; once sent, its
    // outcome is the platform's, interrupt or not.
    if (r.Is(Code::kInterrupted)) return Then::kInterrupted;
    return busyWait(r) ? Then::kReturn : Then::kJudge;
  };
  for (;;) {
    std::optional<Result<HttpResponse>> sent = Send(&req, wantBody, &attempts);
    if (!sent) return Interrupted(settings_.language);
    resp = std::move(*sent);
    if (!busyWait(resp)) {
      if (!resp.ok()) {
        // Sent and not answered: the platform may have it (kTransport
        // stays); not sent: nothing was made (kConnectFailed stays).
        Code code = resp.Is(Code::kTransport) || resp.Is(Code::kConnectFailed) ? resp.code()
                                                                               : Code::kFailed;
        return Failure{Say(settings_.language, Msg::kSubmissionNotSent, {resp.failure()}), code};
      }
      break;
    }
    // A 429 made nothing: an interrupt stops the next attempt.
    if (StopRequested()) return Interrupted(settings_.language);
    // The platform runs as many simulations at once as it allows: wait as
    // it asks (1 to 60 s) and submit again. While none of ours runs, the
    // platform is full with others' (another batch, another program): that
    // wait is bounded.
    double wait = BusyRetryWait(resp.value().Header("Retry-After"));
    const bool ours = gate.othersInFlight && gate.othersInFlight();
    const double now = env_->NowSeconds();
    BusyWait busy;
    if (ours) {
      fullSince = -1;
    } else {
      const double limit = settings_.maxWaitFullSeconds;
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
    reporter_->Busy(entry_, busy);
    if (!env_->Sleep(wait) || StopRequested()) return Interrupted(settings_.language);
  }
  settled.Tell();
  long status = resp.value().status;
  reporter_->SubmissionAnswered(entry_, status, gaveUp);
  if (status != 201 && status != 200) {
    return Failure{Say(settings_.language, Msg::kSubmissionRefused, {BodyText(resp.value())}),
                   gaveUp ? Code::kBusy : Code::kRefused};
  }
  std::string location = resp.value().Header("Location");
  if (location.empty()) return Failure{Say(settings_.language, Msg::kNoProgressUrl), Code::kPlatform};
  reporter_->Following(entry_, location, false);
  // Told before the interrupt is looked at: a resumed run follows the
  // simulation from here instead of submitting it again.
  if (run.observer.locationKnown) run.observer.locationKnown(location);
  if (StopRequested()) return Interrupted(settings_.language);
  return FollowProgress(expression, location, start, run);
} catch (const std::bad_alloc&) {
  return Failure{Say(settings_.language, Msg::kSimulationFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::ContinueSimulation(const std::string& expression,
                                                          const std::string& location,
                                                          const RunContext& run) try {
  EntryScope scope(this, run.entry);
  if (Status s = CheckLoggedIn(); !s.ok()) return s;
  const double start = env_->NowSeconds();
  reporter_->Following(entry_, location, true);
  return FollowProgress(expression, location, start, run);
} catch (const std::bad_alloc&) {
  return Failure{Say(settings_.language, Msg::kSimulationFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::FinishAlpha(const std::string& expression,
                                                   const std::string& alphaID,
                                                   const RunContext& run) try {
  EntryScope scope(this, run.entry);
  if (Status s = CheckLoggedIn(); !s.ok()) return s;
  return AlphaRecord(expression, alphaID, env_->NowSeconds());
} catch (const std::bad_alloc&) {
  return Failure{Say(settings_.language, Msg::kSimulationFailed, {"out of memory"})};
}

Result<SimulationResult> TavrinClient::FollowProgress(const std::string& expression,
                                                      const std::string& location, double start,
                                                      const RunContext& run) {
  // The progress address is followed only on the platform's own https
  // origin: the credentials go with every request.
  if (!HasScheme(location)) {
    return Failure{Say(settings_.language, Msg::kProgressNotHttps, {location}), Code::kPlatform};
  }
  Result<UrlParts> where = ParseUrl(location);
  if (!where.ok()) return Failure{Say(settings_.language, Msg::kProgressNotMade, {where.failure()})};
  Result<UrlParts> home = ParseUrl(baseURL_);
  if (!home.ok() || !EqualIgnoringCase(where.value().scheme, "https") ||
      !SameOrigin(where.value(), home.value())) {
    return Failure{Say(settings_.language, Msg::kProgressElsewhere, {location}), Code::kPlatform};
  }

  HttpRequest pollReq = NewRequest("GET", location);
  if (Status s = CheckRequest(pollReq); !s.ok())
    return Failure{Say(settings_.language, Msg::kProgressNotMade, {s.failure()})};
  // The final answer is shown whole when it names no alpha ("当前状态:
  // %v"), so all of it is kept; it is read as it arrives all the same.
  // Each attempt reads its body afresh.
  std::optional<JsonBody> answerBody;
  auto pollPolicy = [](const HttpResponse& r) { return r.Header("Retry-After").empty(); };
  Attempts attempts(RequestKind::kProgress);
  attempts.before = [&](HttpRequest* r) {
    answerBody.emplace(env_);
    r->bodySink = &*answerBody;
    return true;
  };
  attempts.after = [&](const Result<HttpResponse>& r) {
    // A final answer that arrived whole is judged even when an interrupt
    // came with it: the outcome is the platform's.
    bool finalArrived =
        r.ok() && r.value().Header("Retry-After").empty() && !r.value().bodyFailure;
    return StopRequested() && !finalArrived ? Then::kInterrupted : Then::kJudge;
  };
  for (;;) {
    // Retries in a row: an answer that is not retried starts the count afresh.
    attempts.retried = 0;
    std::optional<Result<HttpResponse>> sent = Send(&pollReq, pollPolicy, &attempts);
    if (!sent) return Interrupted(settings_.language);
    const Result<HttpResponse>& pollResp = *sent;
    std::string retryAfter = pollResp.ok() ? pollResp.value().Header("Retry-After") : "";
    // Not the transport's code: only an unanswered submission has kTransport.
    if (!pollResp.ok()) {
      return Failure{Say(settings_.language, Msg::kProgressFailed,
                         {FailureText(pollResp, settings_.language)})};
    }
    if (!retryAfter.empty()) {
      double waitSeconds = ParseRetryAfter(retryAfter);
      if (settings_.showWaits) reporter_->Waiting(entry_, waitSeconds);
      // Values that are not a finite wait of at most 2^63 nanoseconds wait
      // one second.
      double sleepFor = waitSeconds;
      if (!std::isfinite(sleepFor) || sleepFor > 9.2e9) sleepFor = 1;
      if (sleepFor > 0 && !env_->Sleep(sleepFor)) return Interrupted(settings_.language);
      if (StopRequested()) return Interrupted(settings_.language);
      continue;
    }
    Result<json::Value> finalResp = DecodeObject(pollResp.value(), &*answerBody);
    if (!finalResp.ok()) {
      return Failure{Say(settings_.language, Msg::kProgressParseFailed, {finalResp.failure()}),
                     Code::kParse};
    }
    FinalAnswer answer = JudgeFinalAnswer(finalResp.value(), settings_.language);
    if (answer.kind == FinalAnswer::kError) {
      return Failure{Say(settings_.language, Msg::kSimulationFailed, {answer.text}),
                     Code::kPlatform};
    }
    if (answer.kind == FinalAnswer::kAlpha) {
      if (run.observer.alphaKnown) run.observer.alphaKnown(answer.text);
      return AlphaRecord(expression, answer.text, start);
    }
    reporter_->UnexpectedAnswer(entry_, answer.text);
    const double elapsed = env_->NowSeconds() - start;
    return NewRecord("failed", expression, "", Say(settings_.language, Msg::kNoOutcome), elapsed,
                     env_->LocalTimestamp());
  }
}

Result<SimulationResult> TavrinClient::AlphaRecord(const std::string& expression,
                                                   const std::string& alphaIDStr, double start) {
  reporter_->AlphaMade(entry_, alphaIDStr);
  // An interrupt cuts the figures request short like any failure of it:
  // the alpha was made, and its record keeps its identifier.
  Result<PerformanceMetrics> metrics =
      StopRequested() ? Result<PerformanceMetrics>(
                            Failure{Say(settings_.language, Msg::kRequestFailed,
                                        {Say(settings_.language, Msg::kRequestInterrupted)})})
                      : GetAlphaMetrics(alphaIDStr);
  if (!metrics.ok()) reporter_->FiguresFailed(entry_, metrics.failure());
  const double elapsed = env_->NowSeconds() - start;
  SimulationResult result =
      NewRecord("success", expression, alphaIDStr, "", elapsed, env_->LocalTimestamp());
  if (metrics.ok()) result.Metrics = metrics.value();
  return result;
}
