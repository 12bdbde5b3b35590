/*
 * Runs three servers for tests on loopback ports, with threads of their own: TestPlatform answers
 * HTTPS requests from scripts or from a simulation of limited capacity, RawPlatform hands each TLS
 * connection to a function of the test, and ConnectProxy tunnels CONNECT requests to loopback
 * ports. The TLS servers take certificates from one authority per process, whose PEM file clients
 * trust, unless a TestPlatform is to be untrusted. Impl::Handle records a request and picks its
 * answer under the lock, then writes it without the lock. The destructors signal a stop before
 * they join the threads.
 */
#include "test_platform.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are worked out from the certificates named here, so
  // the subject's public key has to be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  // X509_add_ext stores a copy, at the end of the list for -1; the one made here is still to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key`, signed by issuerKey in the name of `issuer`. With both null it
// signs itself, which is how MakeAuthority gets its root.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  static long serial = 1;
  Cert cert(X509_new());
  // X.509 counts versions from 0, so 2 is version 3, the one that may carry extensions.
  X509_set_version(cert.get(), 2);
  // The count goes on across calls, so certificates made one after another by the same authority
  // differ in their serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, so a reader whose clock is somewhat behind accepts it, and for 7 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Set on authorities too: the "keyid:always" of a server certificate is taken from this
  // extension of its signer, and fails without it.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Last, because the signature covers all the fields and extensions set above.
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

struct Authority {
  Key key;
  Cert cert;
  std::string file;  // PEM of cert; empty for an untrusted one
};

Authority MakeAuthority(const char* cn) {
  Authority a;
  a.key.reset(EVP_EC_gen("P-256"));
  a.cert = MakeCert(a.key.get(), cn, nullptr, nullptr, true);
  return a;
}

// Declared ahead because SharedAuthority registers it and it calls SharedAuthority in turn.
void RemoveCaFile();

// The authority of every trusted platform of this process.
Authority& SharedAuthority() {
  // Made by the first caller, while other threads wait for the static to be ready. It lives on the
  // heap and is not deleted, so it is still there when the exit handler reads its path.
  static Authority* a = [] {
    auto* made = new Authority(MakeAuthority("tavrin test authority"));
    char path[] = "/tmp/tavrin-test-ca-XXXXXX";
    int fd = ::mkstemp(path);
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, made->cert.get());
    std::fclose(f);
    made->file = path;
    // Registered in the one-time initialisation, so the file is removed once, at normal exit.
    std::atexit(RemoveCaFile);
    return made;
  }();
  return *a;
}

void RemoveCaFile() { ::unlink(SharedAuthority().file.c_str()); }

// Sends small writes at once (no Nagle delay waiting for an acknowledgement).
void NoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// An eventfd that becomes readable, for good, once Set(): polled beside
// the sockets, it wakes every waiting thread at once when a server stops.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd");
  }
  ~StopSignal() { ::close(fd_); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Set() {
    // The eventfd is not read anywhere here, so its count stays above zero and later polls return
    // at once too.
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  // Handle stores the names in lower case, so ask for "content-type", not "Content-Type".
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Exchange Answer(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers) {
  Exchange e;
  e.status = status;
  e.body = std::move(body);
  e.headers = std::move(headers);
  return e;
}

// An empty 200 whose Retry-After asks the client to come again. The text goes out as given, so
// fractions such as "1.5" are possible.
Exchange Wait(const std::string& retryAfter) {
  return Answer(200, "", {{"Retry-After", retryAfter}});
}

struct TestPlatform::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards the fields below it. `port` is set before the server's thread starts and is read
  // without the lock.
  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  // Shared with the handlers that answer from them: a body (megabytes, in
  // some tests) is not copied for each request.
  std::map<std::pair<std::string, std::string>, std::deque<std::shared_ptr<const Exchange>>>
      scripts;
  std::vector<RecordedRequest> requests;
  std::set<int> ports;
  std::function<void(const RecordedRequest&)> onRequest;
  size_t streamedBegun = 0;
  // Simulation mode.
  int capacity = 0;  // 0: scripts answer
  double seconds = 0;
  // A positive time is a simulation not yet counted as done; once it is, the sign is flipped, so
  // the entry stays known and is not counted again.
  std::map<int, double> ends;  // simulation -> when it is done
  int admitted = 0, active = 0, maxActive = 0, refused = 0;

  // The answer of simulation mode, under the lock.
  bool Simulated(const RecordedRequest& r, const std::string& root,
                 std::shared_ptr<const Exchange>* answer) {
    Exchange e;
    if (!SimulatedAnswer(r, root, &e)) return false;
    *answer = std::make_shared<const Exchange>(std::move(e));
    return true;
  }
  // Needs the lock held. False means that the simulation has no answer for this request, and
  // Handle goes on to the scripts.
  bool SimulatedAnswer(const RecordedRequest& r, const std::string& root, Exchange* e) {
    if (capacity <= 0) return false;
    double now = r.seconds;
    for (auto& [k, end] : ends) {
      (void)k;
      // No timer ends a simulation; those whose time has come are settled at the next request,
      // before it is answered. With `seconds` 2, one admitted at 10 ends at 12; a request at 12.5
      // takes `active` down by one and stores -12, which later passes skip.
      if (end > 0 && end <= now) {
        --active;
        end = -end;  // done; counted once
      }
    }
    if (r.method == "POST" && r.target == "/simulations") {
      // Looked at after the settling above, so a place whose time is up can be taken by this very
      // request.
      if (active >= capacity) {
        ++refused;
        *e = Answer(429, R"({"detail":"too many simulations"})", {{"Retry-After", "1"}});
        return true;
      }
      // Numbers start at 1 and stand in the Location target, in the alpha's name and as the key in
      // `ends`.
      int k = ++admitted;
      ends[k] = now + seconds;
      ++active;
      maxActive = std::max(maxActive, active);
      *e = Answer(201, "", {{"Location", root + "/sim/" + std::to_string(k)}});
      return true;
    }
    if (r.method == "GET" && r.target.rfind("/sim/", 0) == 0) {
      // 5 is the length of "/sim/". An unknown number falls through to the scripts, and from there
      // to 404.
      int k = std::atoi(r.target.c_str() + 5);
      auto it = ends.find(k);
      if (it == ends.end()) return false;
      // Settled entries are negative and have nothing left. Otherwise the client is told to wait
      // for the rest, at most half a second: 1.7 left gives "0.500000", 0.2 left gives "0.200000".
      double left = it->second > 0 ? it->second - now : 0;
      if (left > 0) {
        *e = Wait(std::to_string(std::min(left, 0.5)));
      } else {
        *e = Answer(200, "{\"alpha\":\"S" + std::to_string(k) + "\"}");
      }
      return true;
    }
    // The figure is copied as text from behind the 9 characters of "/alphas/S", so alpha S7 has a
    // sharpe of 7 and a test can tell the alphas apart.
    if (r.method == "GET" && r.target.rfind("/alphas/S", 0) == 0) {
      *e = Answer(200, "{\"returns\":{\"sharpe\":" + r.target.substr(9) + "}}");
      return true;
    }
    return false;
  }

  // Sleeps unless the platform stops first; false when it stops.
  bool Pause(double seconds) {
    // Takes mu itself and gives it up while waiting, so callers must not hold it and other
    // requests go on meanwhile.
    std::unique_lock<std::mutex> lock(mu);
    return !stopped.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return stopping; });
  }

  // Called on the server's threads, several at a time. The order is: record, choose, hook, delay,
  // head, body.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(Lower(k), v);
    r.body = req.body;
    r.remotePort = req.remote_port;
    // The steady clock, on which the times in `ends` are set as well.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    // One shared 404 for requests that neither the simulation nor a script answers.
    static const auto notFound = std::make_shared<const Exchange>(Answer(404, "{}"));
    std::shared_ptr<const Exchange> answer = notFound;
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before anything is sent, so a client that has its answer finds the request in
      // Requests().
      requests.push_back(r);
      ports.insert(req.remote_port);
      // Copied here and called after the lock is gone, so the hook may call the platform's own
      // methods, or block, without holding up other requests.
      hook = onRequest;
      if (!Simulated(r, "https://127.0.0.1:" + std::to_string(port), &answer)) {
        auto it = scripts.find({req.method, req.target});
        if (it != scripts.end() && !it->second.empty()) {
          answer = it->second.front();
          // The last answer stays and is repeated: a script of a wait and a 200 gives the wait
          // once and the 200 from then on. `answer` shares ownership, so a popped one lives until
          // it is written.
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
    }
    if (hook) hook(r);
    const Exchange& e = *answer;
    // A stop cuts the delay short, and the handler leaves before the script's status, headers and
    // body are set.
    if (e.delaySeconds > 0 && !Pause(e.delaySeconds)) return;
    res.status = e.status;
    std::string contentType = "application/json";
    for (const auto& [k, v] : e.headers) {
      // Kept out of the header list because the calls that set the body take the type as an
      // argument.
      if (Lower(k) == "content-type") {
        contentType = v;
      } else {
        res.set_header(k, v);
      }
    }
    // An answer that is neither trickled nor broken off. The others always go through the provider
    // below, as a body given whole to set_content could not be paced or cut.
    bool plain = e.trickleSeconds <= 0 && !e.closeMidBody;
    if (plain && e.body.empty()) return;
    if (plain && req.has_header("Accept-Encoding")) {
      // The server may compress it.
      res.set_content(e.body, contentType);
      return;
    }
    // Written from the script's own copy (its length declared, the bytes
    // on the wire as set_content gives them), not copied for each answer.
    res.set_content_provider(e.body.size(), contentType,
                             [this, answer](size_t offset, size_t, httplib::DataSink& sink) {
                               // The provider runs after Handle has returned. The captured shared
                               // pointer keeps the Exchange alive by then, even when the script
                               // has moved on or was replaced.
                               const Exchange& e = *answer;
                               const std::string& body = e.body;
                               if (e.trickleSeconds <= 0 && !e.closeMidBody) {
                                 return sink.write(body.data() + offset, body.size() - offset);
                               }
                               if (offset == 0) {
                                 // Called first once the head is written.
                                 std::lock_guard<std::mutex> lock(mu);
                                 ++streamedBegun;
                               }
                               if (e.closeMidBody) {
                                 // Of a body of 100 bytes the first call sends 50; the second
                                 // comes with offset 50 and returns false, which makes the server
                                 // give up the connection while the declared length is still 100.
                                 // This case is tested before the trickle, so trickleSeconds has
                                 // no effect with it.
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               }
                               // About 20 pieces, each after a twentieth of the time: 1000 bytes
                               // in 2 seconds go as 50 bytes every 0.1 s. Bodies under 20 bytes go
                               // byte by byte and finish sooner, 10 bytes in half the time.
                               size_t piece = std::max<size_t>(1, body.size() / 20);
                               // The last piece may be shorter: 1010 bytes end with a 21st piece
                               // of 10.
                               size_t n = std::min(piece, body.size() - offset);
                               if (!Pause(e.trickleSeconds / 20)) return false;
                               sink.write(body.data() + offset, n);
                               return true;
                             });
  }
};

TestPlatform::TestPlatform() : TestPlatform(Options()) {}

TestPlatform::TestPlatform(Options options) : impl_(new Impl) {
  // A peer that goes away must not end the test process (the server writes
  // to sockets that clients may have closed; in-process clients too).
  ::signal(SIGPIPE, SIG_IGN);
  Authority own;
  Authority* authority = &SharedAuthority();
  // The certificate is then signed by an authority that CaFile() does not hold, so a client that
  // trusts that file refuses the handshake.
  if (options.untrusted) {
    own = MakeAuthority("tavrin untrusted authority");
    authority = &own;
  }
  Key key(EVP_EC_gen("P-256"));
  Cert cert = MakeCert(key.get(), "127.0.0.1", authority->cert.get(), authority->key.get(), false);
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  httplib::SSLServer& s = *impl_->server;
  // Each piece goes out as written: the headers and the body are separate
  // writes, and Nagle's rule would hold the body back until the client's
  // delayed acknowledgement (40 ms per answer).
  s.set_tcp_nodelay(true);
  // High enough that the server does not end a connection after a number of requests; the
  // reconnects would raise Connections().
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(60);
  s.set_read_timeout(60);
  s.set_write_timeout(60);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  // Matches every target, line breaks included, which "." would not. Handle alone decides what a
  // target means.
  s.Get(R"([\s\S]*)", handler);
  s.Post(R"([\s\S]*)", handler);
  s.Put(R"([\s\S]*)", handler);
  s.Delete(R"([\s\S]*)", handler);
  // Bound here and not on the thread, so the port is known once the constructor returns.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test platform: cannot bind");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // A stop() before the server runs would be lost.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) {
    // Polls for up to about 5 seconds and then goes on in any case.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestPlatform::~TestPlatform() {
  {
    // Set under the lock, or a handler between its check of the flag and its wait in Pause would
    // miss the notification and sleep its full time.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  // Before stop(), so that handlers in a delay or a trickle leave at once and the join below does
  // not wait for them.
  impl_->stopped.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestPlatform::Root() const { return "https://127.0.0.1:" + std::to_string(Port()); }
int TestPlatform::Port() const { return impl_->port; }
std::string TestPlatform::CaFile() { return SharedAuthority().file; }

void TestPlatform::Script(const std::string& method, const std::string& target,
                          std::vector<Exchange> answers) {
  std::deque<std::shared_ptr<const Exchange>> script;
  // Wrapped before the lock is taken; the bodies are moved, not copied, as the vector belongs to
  // this call.
  for (Exchange& e : answers) script.push_back(std::make_shared<const Exchange>(std::move(e)));
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces what was left of an earlier script for the same method and target. The target must
  // match exactly, query included; an empty list answers 404.
  impl_->scripts[{method, target}] = std::move(script);
}

// Starts afresh: running simulations are forgotten and numbers begin at 1 again. A capacity of 0
// hands the requests back to the scripts.
void TestPlatform::Simulate(int capacity, double seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->capacity = capacity;
  impl_->seconds = seconds;
  impl_->ends.clear();
  impl_->admitted = impl_->active = impl_->maxActive = impl_->refused = 0;
}

int TestPlatform::MaxActive() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->maxActive;
}

int TestPlatform::Refused() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->refused;
}

void TestPlatform::OnRequest(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A request already past its copy of the hook may still call the earlier one after this returns.
  impl_->onRequest = std::move(hook);
}

std::vector<RecordedRequest> TestPlatform::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void TestPlatform::ClearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Scripts, the simulation and the count of streamed answers are left as they are.
  impl_->requests.clear();
  impl_->ports.clear();
}

size_t TestPlatform::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Counts the different client ports seen since the last ClearRecords; a port that is used again
  // counts once.
  return impl_->ports.size();
}

size_t TestPlatform::StreamedAnswersBegun() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Covers trickled and broken-off answers; plain ones leave the provider before they are counted.
  return impl_->streamedBegun;
}

// ---------------------------------------------------------------------------
// The bare TLS server.

namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Owns the SSL object and the socket: both end with it, when the serving function returns.
class SslConnection : public RawConnection {
 public:
  SslConnection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~SslConnection() override {
    // The shutdown sends its closing message over the socket, so it comes before the close.
    // SSL_set_fd leaves the socket to the caller, so freeing the SSL object does not close it.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Reads until the blank line, then as many body bytes as Content-Length names. `head` comes
  // without the blank line; bytes beyond the body stay in buffer_ for the next call. False when
  // the connection ends or times out first.
  bool ReadRequest(std::string* head, std::string* body) override {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t length = 0;
    std::string lower = Lower(*head);
    // The leading line break ties the name to the start of a line, so "x-content-length:" does not
    // match. The searched text is 17 characters long, and strtoul skips the space after it.
    // Without the header the length is 0.
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return false;
    }
    *body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return true;
  }

  bool Write(const std::string& bytes) override {
    // A blocking SSL_write returns once everything is written, so another count means failure.
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

 private:
  bool Fill() {
    char buf[4096];
    // Ends with 0 or less on a close, an error, or after the 5 seconds of silence that Accept sets
    // on the socket.
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  SSL* ssl_;
  int fd_;
  std::string buffer_;
};

}  // namespace

struct RawPlatform::Impl {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::function<void(RawConnection&)> serve;
  int listenFd = -1;
  int port = 0;
  // The flag ends the accept loop; the signal beside it ends a poll in progress.
  std::atomic<bool> stopping{false};
  StopSignal stop;
  std::thread acceptor;
  std::mutex mu;
  // Finished workers stay in the list until the destructor joins them.
  std::vector<std::thread> workers;
  std::vector<int> fds;

  void Accept() {
    while (!stopping) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      // A timeout, an error and the stop signal all lead back to the loop's condition.
      if (::poll(p, 2, 100) <= 0 || (p[0].revents & POLLIN) == 0) continue;
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // Bounds each read and write, so a silent client cannot hold its worker for good.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      NoDelay(fd);
      std::lock_guard<std::mutex> lock(mu);
      fds.push_back(fd);
      // The handshake runs on the worker, so a slow client does not keep others from being
      // accepted.
      workers.emplace_back([this, fd] {
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        // A client that refuses the certificate ends here and `serve` is not called. No
        // SslConnection owns the two yet, so they are released by hand.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          return;
        }
        SslConnection conn(ssl, fd);
        serve(conn);
      });
    }
  }
};

RawPlatform::RawPlatform(std::function<void(RawConnection&)> serve) : impl_(new Impl) {
  ::signal(SIGPIPE, SIG_IGN);
  Authority& authority = SharedAuthority();
  Key key(EVP_EC_gen("P-256"));
  Cert cert = MakeCert(key.get(), "127.0.0.1", authority.cert.get(), authority.key.get(), false);
  impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificate and the key, so both may go at the end
  // of this constructor.
  SSL_CTX_use_certificate(impl_->ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(impl_->ctx.get(), key.get());
  impl_->serve = std::move(serve);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, for which the kernel picks a free one; getsockname reads it back into
  // addr.
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw platform: cannot listen");
  }
  impl_->port = ntohs(addr.sin_port);
  // Last, because the thread uses the context, the function and the socket at once.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

RawPlatform::~RawPlatform() {
  // Set before the signal, so a thread woken by it finds the flag true and leaves its loop.
  impl_->stopping = true;
  impl_->stop.Set();
  // Joined first: from here on no worker is added.
  impl_->acceptor.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : impl_->workers) t.join();
  ::close(impl_->listenFd);
}

std::string RawPlatform::Root() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

// ---------------------------------------------------------------------------
// The CONNECT proxy.

namespace {

// Listens on a free loopback port; returns the socket and sets `port`.
int ListenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take part of the bytes, hence the loop; for n = 0 the result is true at once.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Connects to "127.0.0.1:<port>" (the only host a test tunnels to);
// -1 on failure.
int ConnectTo(const std::string& target) {
  const std::string host = "127.0.0.1:";
  // The address has to be written out: "localhost:8443" gives -1, which Serve answers with 502.
  if (target.rfind(host, 0) != 0) return -1;
  int port = std::atoi(target.c_str() + host.size());
  // atoi gives 0 when no digits follow, so a missing port is refused here as well.
  if (port <= 0 || port > 65535) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  StopSignal stop;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  std::vector<std::string> connects;

  void Accept() {
    while (!stopping) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0 || (p[0].revents & POLLIN) == 0) continue;
      // Close-on-exec, so a child process started meanwhile does not inherit the socket and keep
      // the connection open.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NoDelay(fd);
      std::lock_guard<std::mutex> lock(mu);
      workers.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits up to 100 ms for `fd` to be readable; false when the proxy stops.
  bool Readable(int fd, bool* ready) {
    // The caller also gets `ready` for a hang-up or an error on `fd`; its recv then reports the
    // end.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    *ready = ::poll(p, 2, 100) > 0 && p[0].revents != 0;
    return !stopping;
  }

  // Reads the CONNECT head, opens the target, answers, and pipes until one side ends. Accept's
  // worker closes the client; the socket to the target is closed here.
  void Serve(int client) {
    // The request head: at most 8 KiB, within 5 seconds.
    std::string head;
    for (int waited = 0; head.find("\r\n\r\n") == std::string::npos; ) {
      bool ready;
      // The size is checked before a read, so a head may pass 8192 by up to one buffer of 1024 if
      // that read completes it.
      if (!Readable(client, &ready) || head.size() > 8192) return;
      if (!ready) {
        // Counts the polls of 100 ms that brought nothing, over the whole head; arriving bytes do
        // not reset it. The 51st gives up.
        if (++waited > 50) return;
        continue;
      }
      char buf[1024];
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n") + 4;
    // A client may send the start of its TLS handshake along with the head. recv has already taken
    // those bytes, so they must be passed on by hand before Pipe.
    std::string early = head.substr(end);  // bytes sent before the answer
    head.resize(end);
    if (head.rfind("CONNECT ", 0) != 0) {
      const char refused[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      // One less than sizeof, to leave out the terminating zero.
      SendAll(client, refused, sizeof refused - 1);
      return;
    }
    size_t sp = head.find(' ', 8);
    std::string target = head.substr(8, sp == std::string::npos ? 0 : sp - 8);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Noted before connecting, so targets that cannot be reached are listed too.
      connects.push_back(target);
    }
    int server = ConnectTo(target);
    if (server < 0) {
      const char failed[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      SendAll(client, failed, sizeof failed - 1);
      return;
    }
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The client must see the 200 before any byte of the target, so piping starts after it.
    if (SendAll(client, established, sizeof established - 1) &&
        SendAll(server, early.data(), early.size())) {
      Pipe(client, server);
    }
    ::close(server);
  }

  // Copies bytes both ways until either side closes, 30 seconds pass
  // without a byte, or the proxy stops.
  void Pipe(int a, int b) {
    char buf[16384];
    // Each empty poll is 100 ms, so 300 in a row make the 30 seconds; activity on either side sets
    // the count back.
    for (int idle = 0; !stopping && idle < 300;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      int r = ::poll(p, 3, 100);
      if (r < 0 || p[2].revents != 0) return;
      if (r == 0) {
        ++idle;
        continue;
      }
      idle = 0;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read as well: recv still returns the data that is left, and then
        // the end.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // p[1 - i] is the other side. The end of one direction ends both; there is no half-closed
        // tunnel.
        if (n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(new Impl) {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes before the thread, which polls this socket; if it throws, no thread has been started.
  impl_->listenFd = ListenOnLoopback(&impl_->port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->stopping = true;
  impl_->stop.Set();
  impl_->acceptor.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (std::thread& t : impl_->workers) t.join();
  ::close(impl_->listenFd);
}

std::string ConnectProxy::Address() const {
  // "http" because the client speaks to the proxy in the clear; TLS runs inside the tunnel, end to
  // end with the target.
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ConnectProxy::Connects() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A copy taken under the lock, in the order in which the workers noted the targets.
  return impl_->connects;
}
