// A stand-in for the research platform: real HTTPS on 127.0.0.1 at a free
// port, with a certificate authority and server certificate made when it
// starts. Each (method, target) answers from its own script of exchanges;
// every request received is recorded. Used by the tests, the end-to-end
// tests, the demo and the benchmark.
#ifndef TAVRIN_TESTING_TEST_PLATFORM_H_
#define TAVRIN_TESTING_TEST_PLATFORM_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One scripted answer.
struct Exchange {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double delaySeconds = 0;  // before the answer is sent
  // Faults: send the body in small pieces over this many seconds; or send
  // half of it and close the connection.
  double trickleSeconds = 0;
  bool closeMidBody = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target: path and query as sent
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remotePort = 0;
  double seconds = 0;  // when it arrived, on the steady clock

  // The first value of header `name` (lower case); "" when missing.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class TestPlatform {
 public:
  struct Options {
    // A certificate authority of its own, which the shared CA file does
    // not hold: clients that trust CaFile() cannot verify this platform.
    bool untrusted = false;
  };

  TestPlatform();
  explicit TestPlatform(Options options);
  ~TestPlatform();  // stops the server
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  // "https://127.0.0.1:<port>".
  std::string Root() const;
  int Port() const;
  // The PEM file of the authority that signs every trusted platform of this
  // process.
  static std::string CaFile();

  // The answers to `method` `target`, in order; the last one repeats.
  // Unscripted requests get 404 with the body {}.
  void Script(const std::string& method, const std::string& target, std::vector<Exchange> answers);

  // Runs simulations itself instead of answering from scripts: POST
  // /simulations admits up to `capacity` at once (201 with Location
  // <root>/sim/<k>, k counted from 1; beyond that 429 with Retry-After: 1);
  // each lasts `seconds` from its admission (its progress answers
  // Retry-After until then), then answers {"alpha":"S<k>"}, and
  // /alphas/S<k> answers {"returns":{"sharpe":<k>}}. Starts afresh: no
  // simulation counted yet.
  void Simulate(int capacity, double seconds);
  // The most simulations that ran at once, and the 429s answered.
  int MaxActive() const;
  int Refused() const;

  // Called for every request as it arrives (on a server thread).
  void OnRequest(std::function<void(const RecordedRequest&)> hook);

  std::vector<RecordedRequest> Requests() const;
  // Forgets the requests and connections seen so far.
  void ClearRecords();
  // How many TCP connections the requests came on.
  size_t Connections() const;
  // How many answers with a trickled or broken body have begun: their head
  // sent, their body to follow.
  size_t StreamedAnswersBegun() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare TLS server on 127.0.0.1, with a certificate of the authority in
// TestPlatform::CaFile(), for faults that an HTTP server cannot make (a
// connection closed after a request, without any answer). Each connection
// is served on a thread of its own by `serve`; returning closes it. Every
// read is bounded in time.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // Reads one HTTP request: its head (request line and headers) and its
  // body as Content-Length declares it. False at the end of the connection
  // or after 5 seconds without data.
  virtual bool ReadRequest(std::string* head, std::string* body) = 0;
  virtual bool Write(const std::string& bytes) = 0;
};

class RawPlatform {
 public:
  explicit RawPlatform(std::function<void(RawConnection&)> serve);
  ~RawPlatform();  // closes every connection and joins the threads
  RawPlatform(const RawPlatform&) = delete;
  RawPlatform& operator=(const RawPlatform&) = delete;

  std::string Root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain-TCP proxy on 127.0.0.1 for https through a tunnel: it takes
// "CONNECT host:port", answers "HTTP/1.1 200 Connection established" and
// then pipes the bytes both ways; any other request gets 405 and the
// connection closes. A tunnel ends when either side closes it, after 30
// seconds without a byte, or when the proxy is destroyed.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();  // closes every tunnel and joins the threads
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", as https_proxy takes it.
  std::string Address() const;
  // The targets of the tunnels opened so far ("host:port"), in order.
  std::vector<std::string> Connects() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Helpers for scripting.
Exchange Answer(int status, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {});
Exchange Wait(const std::string& retryAfter);

#endif  // TAVRIN_TESTING_TEST_PLATFORM_H_
