// HTTPS exchanges, on libcurl: one transfer handle per client, reused for
// every request and run by a multi handle of the client's own, which keeps
// the connection to the platform between them (one at most).
//
// Every request is https only, redirects included; redirects are followed
// here; Basic authorization goes through curl's own options, so curl never
// forwards the credentials to another host, port or scheme; server
// certificates are verified; there is no cookie engine and no
// "Expect: 100-continue". A request carries no Content-Type unless it names
// one. The proxy variables (https_proxy, no_proxy, ...) are libcurl's; a
// proxy's answer to CONNECT is never taken for a response of the platform.
// libcurl's types stay inside http.cpp; the address rules it applies are
// url.h's. What a body means is the caller's: it is held whole, or handed
// to the caller's BodySink as it arrives.
#ifndef TAVRIN_HTTP_H_
#define TAVRIN_HTTP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "result.h"

// Takes a wanted body as it arrives, in place of HttpResponse::body: the
// caller supplies one per request (HttpRequest::bodySink), so that a body
// can be read while it arrives with memory kept flat. The transport calls
// it only on the thread that called HttpClient::Send, from inside curl's
// callbacks, with no lock held (the HttpClient has none); no call may
// throw or use the same HttpClient.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's body is wanted and about to arrive (its status
  // and headers are complete). A failure stops the exchange: Send fails
  // with its text.
  virtual Status Begin() = 0;
  // The body's next bytes, in order; the transport counts them against
  // HttpClient::kMaxBodyBytes and gives no byte beyond it. It may wait a
  // little (for a consumer to catch up; the time limit keeps running). A
  // failure stops the exchange: Send fails with its text.
  virtual Status Consume(std::string_view bytes) = 0;
  // No more bytes come, once for every Begin and before Send returns: the
  // body ended, or the transfer stopped (time limit, broken connection,
  // the size cap, cancellation, a failure of the sink). Which one is the
  // response's bodyFailure or Send's failure; nothing tells the sink.
  virtual void Finish() = 0;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;         // POST only; an empty body states Content-Length: 0
  std::string contentType;  // empty: no Content-Type header
  std::string username;
  std::string password;
  // Never sent twice: the request goes out on a connection of its own, so
  // that the transport cannot repeat it when a kept connection turns out
  // to be closed. Nor cut short once sent: `shouldAbort` stops it only
  // before it goes out, and once it has, its answer is awaited (the time
  // limit bounds it), since only the answer tells what the platform did.
  bool sendOnce = false;
  // When set, asked once the request's connection is set up (TLS
  // included, or a kept connection taken up) and before any byte of the
  // request is sent; a redirect's next request does not ask again. It
  // runs on the thread that called Send, inside the transfer (curl's
  // pre-request callback), with no lock of the HttpClient held: it may
  // block (the time limit keeps running), and must not use the same
  // HttpClient. False sends nothing: Send fails with kCancelledText
  // (Code::kInterrupted).
  std::function<bool()> connectedBeforeSend;
  // Redirects are followed only within the request's own origin (scheme,
  // host and port); one that leads elsewhere fails the exchange.
  bool sameOriginRedirects = false;
  // When set, a wanted body goes to this sink as it arrives and
  // HttpResponse::body stays empty; otherwise HttpResponse::body holds it
  // whole. Either way it may have at most HttpClient::kMaxBodyBytes; a
  // longer one is a bodyFailure. Not owned; it must outlive the Send.
  BodySink* bodySink = nullptr;
  // The language of the failures' own texts (libcurl's stay as they are).
  Language language = Language::kZh;
};

struct HttpResponse {
  long status = 0;
  // The header lines of the last response of the redirect chain.
  std::vector<std::pair<std::string, std::string>> headers;
  // A wanted body held whole (empty when it went to a BodySink).
  std::string body;
  // Set when the body was wanted but could not be read whole: the time
  // limit ran out, the connection broke, or the body exceeded kMaxBodyBytes
  // (held or given to a sink: "响应体超过 16 MiB 上限").
  std::optional<std::string> bodyFailure;
  // With a bodyFailure: Code::kTransport when the connection broke or the
  // time limit ran out while the body arrived, kFailed otherwise (the cap).
  Code bodyFailureCode = Code::kFailed;

  // The first value of the header `name` (letter case ignored), trimmed of
  // blanks and tabs; empty when the header is missing.
  std::string Header(const std::string& name) const;
};

// Whether an operation reads the body of a response with this status and
// these headers (the body is empty and unset in the argument). Asked once
// per Send, when the final response's headers are complete, on the thread
// that called Send (inside curl's header callback, no lock held); it must
// not use the same HttpClient.
using BodyPolicy = std::function<bool(const HttpResponse&)>;

// Whether `request` can be sent exactly as given: its address parses, and
// its user name and password hold no NUL byte and fit the transport's
// limit. Nothing is sent.
Status CheckRequest(const HttpRequest& request);

class HttpClient {
 public:
  static constexpr size_t kMaxBodyBytes = 16u << 20;
  // A body that is not wanted is read to its end, so that the connection
  // can be kept, only when it is declared this small and arrives within
  // kDrainSeconds; otherwise the connection is dropped.
  static constexpr size_t kDrainBytes = size_t{64} * 1024;
  static constexpr double kDrainSeconds = 1;
  // How long a cancelled transfer (other than a sent submission) goes on.
  static constexpr double kCancelGraceSeconds = 1;
  // The longest time between two questions to `shouldAbort` while a
  // transfer runs (a wait inside the request's own callbacks aside: the
  // pre-request hook, a sink).
  static constexpr double kCancelLookSeconds = 0.1;

  // `timeoutMs` bounds each exchange whole (connecting, redirects, reading
  // the body), and each connection's set-up (name, TCP, TLS) on its own.
  // The whole exchange's limit is the transport's own, not libcurl's (whose
  // limits count the time the process was stopped): it is measured on
  // `limitClock` (monotonic seconds; default the steady clock), from the
  // start of Send, once a connection is set up (before, libcurl's limit on
  // the set-up runs out first, with its own text), and moved by the time
  // stopped. When `resumes` (a count of SIGCONT,
  // Env::Resumes; default none) has changed since the transport's last look
  // at the clock, the time since that look (at most kCancelLookSeconds
  // before the stop, but for a wait inside the request's own callbacks) is
  // taken as stopped and not counted. A stop while a connection is set up
  // may still cost that connection (libcurl's own limit: a failure of
  // Code::kConnectFailed, nothing sent). An exchange that runs out of time
  // fails with libcurl's text: "Operation timed out after N milliseconds
  // with M bytes received" (M out of L when the length is declared), N
  // not counting the time stopped. `caFile`, when not empty, replaces the system's trusted
  // roots: a PEM file, or a directory with OpenSSL's hash links. The
  // system's roots are read from /etc/ssl/certs as such a directory when it
  // has hash links (only what a handshake needs), and otherwise from
  // libcurl's default bundle.
  //
  // `shouldAbort`, when set, is asked while a transfer runs (on the thread
  // that called Send, inside curl's progress callback, with no lock of the
  // HttpClient held): at least every kCancelLookSeconds while the
  // connection is set up (TLS included), the answer is awaited or a body
  // arrives, and whenever bytes arrive. A `sendOnce` request is aborted
  // when it says true before the request is sent, never after. Any other
  // transfer goes on for kCancelGraceSeconds after it first says true, so
  // that an answer arriving then is kept, and is aborted on the next
  // question after that: it ends at most kCancelGraceSeconds + 2 *
  // kCancelLookSeconds after `shouldAbort` turned true. `now` (monotonic
  // seconds; default the steady clock) measures that grace and the drain
  // deadline.
  using ShouldAbort = std::function<bool()>;
  HttpClient(long timeoutMs, std::string caFile, ShouldAbort shouldAbort,
             std::function<double()> now = nullptr, std::function<unsigned()> resumes = nullptr,
             std::function<double()> limitClock = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (which CheckRequest should have passed). Fails when no
  // final response arrived (no connection, TLS failure, time limit before
  // the headers, a refused redirect, cancellation, connectedBeforeSend
  // saying false), with curl's error text or the reason. Otherwise returns the response; its body is read when
  // `wantBody` says so, and left unread (never a failure) otherwise.
  //
  // The failure's code tells what the platform may have seen: a network
  // failure before the request was let go (before connectedBeforeSend
  // would be asked: no connection, no TLS, no name) is
  // Code::kConnectFailed, and the request was certainly not sent; one
  // after it is Code::kTransport (the request may have arrived); a
  // cancellation is kInterrupted; anything else (a refused redirect or
  // protocol, a sink's failure, memory) is kFailed.
  Result<HttpResponse> Send(const HttpRequest& request, const BodyPolicy& wantBody);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Failure text of a transfer cut short by `shouldAbort` or by
// connectedBeforeSend, whose code is Code::kInterrupted; a `sendOnce`
// request that fails so was not sent. (Its Chinese form; an English
// request's is Msg::kRequestInterrupted's.)
extern const char kCancelledText[];

#endif  // TAVRIN_HTTP_H_
