// The platform client: login, simulation runs and alpha figures over the
// platform's HTTPS API, every request with Basic authorization.
#ifndef TAVRIN_CLIENT_H_
#define TAVRIN_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env.h"
#include "http.h"
#include "json_value.h"
#include "messages.h"
#include "models.h"
#include "protocol.h"
#include "result.h"
#include "retry_policy.h"
#include "run_reporter.h"

// The platform's API root address, fixed when the program is built
// (src/platform_root.cpp).
extern const char kPlatformRoot[];
// The time limit of one exchange (time the process was stopped not
// counted: http.h).
constexpr long kRequestTimeoutMs = 30000;

// What the client is built with. The program uses the defaults; tests and
// the end-to-end build point it elsewhere.
struct ClientSettings {
  std::string baseURL = kPlatformRoot;  // scheme https, host, no trailing slash
  long timeoutMs = kRequestTimeoutMs;
  std::string caFile;  // empty: the system's trusted roots
  // Whether the per-poll waits are told (RunReporter::Waiting).
  bool showWaits = true;
  // How many times in a row a failed request is sent again (--retries, 0
  // to kMaxRetries; retry_policy.h says which failures): 0 sends every
  // request once, as always. Each retry is told (RunReporter::Retrying)
  // and waits the back-off on the Env (so that it shows as a wait, and an
  // interrupt cuts it short).
  int retries = 0;
  // How long, in seconds of the Env's clock, a submission goes on waiting
  // on 429 answers while the batch has none of its own simulations in
  // flight (SubmissionGate::othersInFlight), before its entry fails with
  // the platform's message (--max-wait-full).
  double maxWaitFullSeconds = kDefaultMaxWaitFullSeconds;
  // The jitter of the retry waits: a number in [0, 1) per call, asked on
  // the thread of the run (twins share it: it must be safe from any
  // thread). Empty: a pseudo-random generator of each thread.
  std::function<double()> jitter;
  // The language of the failures' texts (the records' messages); the
  // failures quoted below are their Chinese forms.
  Language language = Language::kZh;
};

// The callbacks of one run (SimulateAlpha, ContinueSimulation,
// FinishAlpha). Each is called on the thread that called the run, with no
// lock of the client held, and may be empty; the locks they take are their
// owner's (the batch: batch.h gives the order).

// Told as the run learns what the platform made, so that a cut-off batch
// can be finished later (the history).
struct RunObserver {
  // The submission was accepted: its progress address. Told before the
  // interrupt is looked at again.
  std::function<void(const std::string& location)> locationKnown;
  // The final answer named an alpha.
  std::function<void(const std::string& alphaID)> alphaKnown;
};

// A parallel batch's hold on the submission: when it may go, and what it
// is told of it.
struct SubmissionGate {
  // Asked before each submission attempt, before its connection is set up;
  // false (an interrupt) ends the run as interrupted. It may wait.
  std::function<bool()> mayConnect;
  // Asked for each attempt once its connection is set up, just before it
  // is sent, inside the transfer (it may wait; the attempt's time limit
  // runs); false sends nothing and ends the run as interrupted. Used to
  // space the submissions as the platform receives them.
  std::function<bool()> maySend;
  // Told after each attempt, once it is answered or has failed.
  std::function<void()> attemptAnswered;
  // Told once the submission is settled: accepted, refused, or failed, or
  // the run ended before it.
  std::function<void()> settled;
  // A 429 is waited on (its Retry-After, 1 to 60 s; each wait told as
  // RunReporter::Busy) and submitted again, instead of being a refusal;
  // such waits are not retries and count against no --retries. While none
  // of the batch's own simulations is in flight (othersInFlight says
  // false, or is empty), the first such 429 also carries the platform's
  // message, and once 429s have come so for
  // ClientSettings::maxWaitFullSeconds the submission is a refusal:
  // "模拟请求失败: <the platform's message>" (Code::kBusy). The retries of a submission (ClientSettings::
  // retries) happen while the turn is held: each attempt asks mayConnect
  // and maySend again and is told to attemptAnswered, and settled comes
  // once, after the last.
  bool retryWhenBusy = false;
  // Whether any other simulation of the batch is in flight (submitted and
  // not finished); asked on each 429 waited on. It may take the batch's
  // lock.
  std::function<bool()> othersInFlight;
};

struct RunContext {
  RunObserver observer;
  SubmissionGate gate;
  // The entry the run is for, in what it tells its reporter.
  size_t entry = kNoEntry;
};

// Failure text of an operation cut short by an interrupt; its code is
// Code::kInterrupted. kCancelledText (http.h), a transfer that the
// interrupt cut, is the same event told where it happened. The Chinese
// forms: an English client's are Msg::kInterrupted's and
// Msg::kRequestInterrupted's.
extern const char kInterruptedText[];

class TavrinClient {
 public:
  // Clocks, sleeps and the interrupt are `env`'s: a run ends once
  // env->Interrupted() says so. A submission is stopped only before it is
  // sent; once sent, its answer is awaited and its progress address told
  // (RunObserver::locationKnown) before the run ends. Any other exchange
  // gets HttpClient::kCancelGraceSeconds to finish, then is cut. What the
  // runs see is told to `reporter` (nullptr: nobody), on the thread of the
  // call, with no lock of the client held; the client prints nothing.
  TavrinClient(std::string username, std::string password, ClientSettings settings, Env* env,
               RunReporter* reporter);
  TavrinClient(const TavrinClient&) = delete;
  TavrinClient& operator=(const TavrinClient&) = delete;

  // Posts the login. Tells the status of any response not retried
  // (LoginAnswered); 201 sets the logged-in state. Failures: "创建登录请求失败: %v",
  // "发送登录请求失败: %v" (the transport's code), "登录失败，状态码: %d",
  // "登录失败: %v" (Code::kRefused).
  Status Login();

  // Runs one expression: merged settings, submission, progress loop, and
  // the figures of the alpha produced. Returns a record ("success", or
  // "failed" for a final answer without an alpha) or a failure for a run
  // that ended before an outcome. `settings` may be nullptr. A submission
  // sent and never answered (the connection broke, or the time limit ran
  // out, after the request went out) fails with Code::kTransport, and only
  // it: the platform may have received it and be running the simulation
  // ("发送模拟请求失败: %v"; never sent again by --retries). Its other
  // failures have other codes (kConnectFailed: nothing was sent; kRefused:
  // the platform said no; kBusy: it stayed full; kPlatform: an error
  // answer or one the run cannot use; kParse: an answer not readable).
  Result<SimulationResult> SimulateAlpha(const std::string& expression,
                                         const json::Value* settings,
                                         const RunContext& run = RunContext());
  // The same with the settings as they are sent (already merged).
  Result<SimulationResult> SimulateAlpha(const std::string& expression,
                                         const SimulationSettings& settings,
                                         const RunContext& run = RunContext());

  // Continues a run whose submission gave `location` (told as followed,
  // resumed): the progress loop and what follows, as in
  // SimulateAlpha. Nothing is submitted.
  Result<SimulationResult> ContinueSimulation(const std::string& expression,
                                              const std::string& location,
                                              const RunContext& run = RunContext());

  // Finishes a run whose final answer named `alphaID`: tells the alpha's
  // identifier, fetches its figures and returns the success record.
  Result<SimulationResult> FinishAlpha(const std::string& expression, const std::string& alphaID,
                                       const RunContext& run = RunContext());

  // A client of the same account, state, settings, Env and reporter with
  // connections of its own, for running simulations beside this one on
  // another thread.
  std::unique_ptr<TavrinClient> Twin() const;

  // Fetches "/alphas/<id>" (the identifier encoded as one path segment) and
  // picks out the 22 figures. Failures: "创建请求失败: %v", "请求失败: %v",
  // "HTTP状态码: %d" (kPlatform), "解析JSON失败: %v" (kParse); an interrupt during a retry's
  // wait: "请求失败: " kCancelledText (Code::kInterrupted).
  Result<PerformanceMetrics> GetAlphaMetrics(const std::string& alphaID);

  bool IsLoggedIn() const { return isLoggedIn_; }

 private:
  HttpRequest NewRequest(const std::string& method, const std::string& url) const;
  Result<SimulationResult> FollowProgress(const std::string& expression,
                                          const std::string& location, double start,
                                          const RunContext& run);
  // The success record of a run whose final answer named `alphaID`: the
  // identifier told, the figures fetched (a failure to fetch them is told
  // as FiguresFailed), the time since `start`.
  Result<SimulationResult> AlphaRecord(const std::string& expression, const std::string& alphaID,
                                       double start);
  bool StopRequested() const;
  // Ok once a Login succeeded; else the failure "请先调用Login()登录".
  Status CheckLoggedIn() const;

  // What follows an attempt: the retry rules judge it (kJudge), it is the
  // outcome as it is (kReturn), or the run ends as interrupted.
  enum class Then { kJudge, kReturn, kInterrupted };
  // How one request is attempted.
  struct Attempts {
    explicit Attempts(RequestKind k) : kind(k) {}
    RequestKind kind;
    // Before each attempt, on the request (it may set its body sink);
    // false ends the attempts as interrupted. Empty: nothing.
    std::function<bool(HttpRequest*)> before;
    // After each attempt. Empty: kJudge.
    std::function<Then(const Result<HttpResponse>&)> after;
    // The retries in a row so far, counted by Send.
    int retried = 0;
  };
  // The one loop of --retries: sends `*req` until an attempt is not sent
  // again. An attempt judged is sent again when retries are left and
  // retry_policy.h's rules agree: the retry is told (RunReporter::Retrying)
  // and its wait slept on the Env. Returns the last attempt, or nothing
  // when the attempts ended as interrupted (`before` or `after` said so,
  // or an interrupt came before a retry or cut its wait).
  std::optional<Result<HttpResponse>> Send(HttpRequest* req, const BodyPolicy& wantBody,
                                           Attempts* a);

  HttpClient http_;
  std::string baseURL_;
  std::string username_;
  std::string password_;
  bool isLoggedIn_ = false;
  ClientSettings settings_;
  Env* env_;
  RunReporter* const reporter_;
  // The entry of the run under way (kNoEntry: none), for the reporter.
  size_t entry_ = kNoEntry;

  // Sets the entry for one operation.
  class EntryScope {
   public:
    EntryScope(TavrinClient* c, size_t entry) : c_(c), saved_(c->entry_) { c_->entry_ = entry; }
    ~EntryScope() { c_->entry_ = saved_; }

   private:
    TavrinClient* c_;
    size_t saved_;
  };
};

// A new client with `settings` (ClientSettings(): the program's constants,
// root address, 30-second limit, system roots) on `env`, telling `reporter`
// (nullptr: nobody).
std::unique_ptr<TavrinClient> NewTavrinClient(const std::string& username,
                                              const std::string& password, ClientSettings settings,
                                              Env* env, RunReporter* reporter = nullptr);

#endif  // TAVRIN_CLIENT_H_
