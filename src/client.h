// The platform client: login, simulation runs and alpha figures over the
// platform's HTTPS API, every request with Basic authorization.
#ifndef TAVRIN_CLIENT_H_
#define TAVRIN_CLIENT_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "http.h"
#include "json_value.h"
#include "models.h"
#include "protocol.h"
#include "result.h"

// The platform's API root address, fixed when the program is built
// (src/platform_root.cpp).
extern const char kPlatformRoot[];
// The time limit of one exchange.
constexpr long kRequestTimeoutMs = 30000;

// What the client is built with. The program uses the defaults; tests and
// the end-to-end build point it elsewhere.
struct ClientOptions {
  std::string baseURL = kPlatformRoot;  // scheme https, host, no trailing slash
  long timeoutMs = kRequestTimeoutMs;
  std::string caFile;           // empty: the system's trusted roots
  std::ostream* out = nullptr;  // progress lines; nullptr: standard output
  // Monotonic seconds; default: the steady clock. It also measures the
  // grace that an interrupted exchange gets (HttpClient).
  std::function<double()> now;
  // Sleeps the given seconds; returns false when cut short by an
  // interrupt. Default: an uninterruptible sleep.
  std::function<bool(double)> sleep;
  // True once the run is to stop: the run ends. A submission is stopped
  // only before it is sent; once sent, its answer is awaited and its
  // progress address told (onLocation) before the run ends. Any other
  // exchange gets HttpClient::kCancelGraceSeconds to finish, then is cut.
  std::function<bool()> interrupted;
  // Whether the per-poll wait lines ("等待 %.2f 秒...") are printed.
  bool showWaits = true;
};

// Told as a run learns what the platform made, so that a cut-off batch can
// be finished later; either may be empty.
struct RunHooks {
  std::function<void(const std::string& location)> onLocation;
  std::function<void(const std::string& alphaID)> onAlphaID;
  // The submission's steps, for a parallel batch, all on the run's thread.
  // Asked before each submission attempt, before its connection is set up;
  // false (an interrupt) ends the run as interrupted.
  std::function<bool()> beforeSubmit;
  // Asked for each attempt once its connection is set up, just before it
  // is sent, inside the transfer (it may wait; the attempt's time limit
  // runs); false sends nothing and ends the run as interrupted. Used to
  // space the submissions as the platform receives them.
  std::function<bool()> readyToSubmit;
  // Told after each attempt, once it is answered or has failed.
  std::function<void()> afterSubmitAttempt;
  // Told once the submission is settled: accepted, refused, or failed.
  std::function<void()> onSubmitted;
  // A 429 is waited on (its Retry-After, 1 to 60 s) and submitted again,
  // instead of being a refusal.
  bool retryWhenBusy = false;
  // Where this run's lines go; nullptr: the client's output.
  std::ostream* out = nullptr;
};

// Failure text of an operation cut short by an interrupt.
extern const char kInterruptedText[];

class TavrinClient {
 public:
  TavrinClient(std::string username, std::string password, ClientOptions options);
  TavrinClient(const TavrinClient&) = delete;
  TavrinClient& operator=(const TavrinClient&) = delete;

  // Posts the login. Prints "登录状态: %d" for any response and "登录成功!"
  // on 201, which sets the logged-in state. Failures: "创建登录请求失败: %v",
  // "发送登录请求失败: %v", "登录失败，状态码: %d", "登录失败: %v".
  Status Login();

  // Runs one expression: merged settings, submission, progress loop, and
  // the figures of the alpha produced. Returns a record ("success", or
  // "failed" for a final answer without an alpha) or a failure for a run
  // that ended before an outcome. `settings` may be nullptr.
  Result<SimulationResult> SimulateAlpha(const std::string& expression,
                                         const json::Value* settings,
                                         const RunHooks& hooks = RunHooks());

  // Continues a run whose submission gave `location` (printed as
  // "继续查询进度: %s"): the progress loop and what follows, as in
  // SimulateAlpha. Nothing is submitted.
  Result<SimulationResult> ContinueSimulation(const std::string& expression,
                                              const std::string& location,
                                              const RunHooks& hooks = RunHooks());

  // Finishes a run whose final answer named `alphaID`: prints the alpha's
  // identifier, fetches its figures and returns the success record.
  Result<SimulationResult> FinishAlpha(const std::string& expression, const std::string& alphaID,
                                       const RunHooks& hooks = RunHooks());

  // A client of the same account, state and options with connections of
  // its own, for running simulations beside this one on another thread.
  std::unique_ptr<TavrinClient> Twin() const;

  // Fetches "/alphas/<id>" (the identifier encoded as one path segment) and
  // picks out the 22 figures. Failures: "创建请求失败: %v", "请求失败: %v",
  // "HTTP状态码: %d", "解析JSON失败: %v".
  Result<PerformanceMetrics> getAlphaMetrics(const std::string& alphaID);

  bool IsLoggedIn() const { return isLoggedIn; }

 private:
  HttpRequest newRequest(const std::string& method, const std::string& url) const;
  Result<SimulationResult> followProgress(const std::string& expression,
                                          const std::string& location, double start,
                                          const RunHooks& hooks);
  Result<SimulationResult> finishAlpha(const std::string& expression, const std::string& alphaID,
                                       double start);
  bool stopRequested() const;

  HttpClient httpClient;
  std::string baseURL;
  std::string username;
  std::string password;
  bool isLoggedIn = false;
  ClientOptions options;
  std::ostream* out;

  // Points the output at `to` (when not nullptr) for one operation.
  class OutputScope {
   public:
    OutputScope(TavrinClient* c, std::ostream* to) : c_(c), saved_(c->out) {
      if (to != nullptr) c_->out = to;
    }
    ~OutputScope() { c_->out = saved_; }

   private:
    TavrinClient* c_;
    std::ostream* saved_;
  };
};

// A new client with the program's constants (root address, 30-second
// limit, system roots, standard output), or with `options`.
std::unique_ptr<TavrinClient> NewTavrinClient(const std::string& username,
                                              const std::string& password,
                                              ClientOptions options = ClientOptions());

#endif  // TAVRIN_CLIENT_H_
