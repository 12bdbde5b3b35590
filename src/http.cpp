#include "http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "format.h"
#include "url.h"

const char kCancelledText[] = "请求已中断";

namespace {

// Owns a curl easy handle.
class CurlEasy {
 public:
  CurlEasy() : h_(curl_easy_init()) {}
  ~CurlEasy() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

// Owns a curl multi handle: it drives the client's one transfer, and its
// connection cache keeps at most one connection between transfers.
class CurlMulti {
 public:
  CurlMulti() : m_(curl_multi_init()) {
    if (m_ != nullptr && curl_multi_setopt(m_, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
      curl_multi_cleanup(m_);
      m_ = nullptr;
    }
  }
  ~CurlMulti() {
    if (m_ != nullptr) curl_multi_cleanup(m_);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  CURLM* get() const { return m_; }

 private:
  CURLM* m_;
};

// Owns a curl header list.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  // False when the line could not be added.
  bool Append(const char* line) {
    curl_slist* l = curl_slist_append(list_, line);
    if (l == nullptr) return false;
    list_ = l;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The longest text that curl takes for one option.
constexpr size_t kMaxOptionBytes = 8000000;

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const BodyPolicy* wantBody = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  const std::function<double()>* now = nullptr;
  // The time limit: measured on `limitClock`, from `limitStart`, without
  // the time stopped (`stoppedSeconds`: the spans between two looks across
  // which `resumes` changed).
  const std::function<double()>* limitClock = nullptr;
  const std::function<unsigned()>* resumes = nullptr;
  double limitSeconds = 0;
  double limitStart = 0;
  double lastLook = 0;
  double stoppedSeconds = 0;
  unsigned resumesSeen = 0;
  // A connection was set up (the pre-request callback ran): from then on
  // the limit is this one's; before, libcurl's on the connection's set-up.
  bool connected = false;
  bool timedOut = false;
  HttpResponse response;
  bool inHeaders = false;  // between a status line and its blank line
  bool final = false;      // the headers of the final response are complete
  bool want = false;       // its body is read
  bool skipping = false;   // its body is not wanted: dropped
  bool drain = false;      // ... but small enough to read to its end
  double drainUntil = 0;   // ... by this monotonic time
  bool drainExpired = false;
  bool tooLarge = false;
  size_t streamed = 0;   // bytes of the body given to the request's sink
  bool aborted = false;  // cancelled
  bool sent = false;     // the request was let go (connectedBeforeSend passed)
  bool cancelSeen = false;  // `cancelled` said true, first at cancelSeenAt
  double cancelSeenAt = 0;
  bool outOfMemory = false;
  std::optional<std::string> sinkFailure;      // the request's sink failed
  std::optional<std::string> refusedRedirect;  // why a redirect was not followed
  bool sinkBegun = false;  // the sink has a body under way: Finish is owed

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { EndSinkBody(); }
  // Tells the sink that its body has ended, if one is under way.
  void EndSinkBody() {
    if (!sinkBegun) return;
    sinkBegun = false;
    request->bodySink->Finish();
  }
};

// A status line begins a new response of the chain: nothing of the one
// before it (an interim answer, a redirect, a proxy's answer) carries over.
void ResetResponse(Transfer* t) {
  t->response.headers.clear();
  t->response.status = 0;
  t->response.body.clear();
  t->final = false;
  t->want = false;
  t->skipping = false;
  t->drain = false;
  t->drainUntil = 0;
  t->drainExpired = false;
  t->tooLarge = false;
  t->streamed = 0;
  t->EndSinkBody();
}

// Decides, once the headers of one response of the chain are complete,
// what happens next. False stops the transfer.
bool EndOfHeaders(Transfer* t) {
  long s = t->response.status;
  bool interim = s >= 100 && s < 200;
  std::string location = t->response.Header("Location");
  bool redirect = s >= 300 && s < 400 && !location.empty();
  if (interim) return true;
  if (redirect) {
    if (!t->request->sameOriginRedirects) return true;
    char* effective = nullptr;
    curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string current = effective != nullptr ? effective : "";
    Result<std::string> next = ResolveUrl(current, location);
    Result<UrlParts> from = ParseUrl(current);
    Result<UrlParts> to = next.ok() ? ParseUrl(next.value()) : Result<UrlParts>(Failure{""});
    if (!from.ok() || !to.ok() || !SameOrigin(from.value(), to.value())) {
      t->refusedRedirect =
          Say(t->request->language, Msg::kRedirectRefused, {next.ok() ? next.value() : location});
      return false;
    }
    return true;
  }
  t->final = true;
  t->want = (*t->wantBody)(t->response);
  t->skipping = !t->want;
  if (t->want && t->request->bodySink != nullptr) {
    Status begun = t->request->bodySink->Begin();
    if (!begun.ok()) {
      t->sinkFailure = begun.failure();
      return false;
    }
    t->sinkBegun = true;
  }
  if (t->skipping) {
    // Read small unwanted bodies to their end to keep the connection; stop
    // a large or unbounded one at once.
    std::string declared = t->response.Header("Content-Length");
    char* end = nullptr;
    unsigned long long cl = std::strtoull(declared.c_str(), &end, 10);
    t->drain = !declared.empty() && end != nullptr && *end == '\0' &&
               cl <= HttpClient::kDrainBytes;
    t->drainUntil = (*t->now)() + HttpClient::kDrainSeconds;
  }
  return true;
}

// A look at the time limit's clock: a resumption noted since the last look
// makes the span since then time stopped. The seconds of the exchange so
// far, not counting the time stopped.
double Look(Transfer* t) {
  const double now = (*t->limitClock)();
  if (*t->resumes) {
    const unsigned r = (*t->resumes)();
    if (r != t->resumesSeen) {
      t->resumesSeen = r;
      if (now > t->lastLook) t->stoppedSeconds += now - t->lastLook;
    }
  }
  t->lastLook = now;
  return now - t->limitStart - t->stoppedSeconds;
}

bool TimeUp(Transfer* t) {
  if (Look(t) > t->limitSeconds) t->timedOut = true;
  return t->timedOut;
}

bool DrainTimeUp(Transfer* t) {
  if (t->skipping && t->drain && (*t->now)() > t->drainUntil) {
    t->drainExpired = true;
    return true;
  }
  return false;
}

// CURLOPT_HEADERFUNCTION: each header line of each response of the chain,
// on the thread that called Send.
size_t OnHeaderLine(char* data, size_t size, size_t n, void* userp) {
  Transfer* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  try {
    std::string line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response of the chain (an interim, a redirect, or the final).
      ResetResponse(t);
      size_t sp = line.find(' ');
      if (sp != std::string::npos)
        t->response.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
      t->inHeaders = true;
      return len;
    }
    if (!t->inHeaders) return len;
    if (line == "\r\n" || line == "\n") {
      t->inHeaders = false;
      return EndOfHeaders(t) ? len : 0;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      t->response.headers.emplace_back(Trim(line.substr(0, colon)),
                                       Trim(line.substr(colon + 1)));
    }
    return len;
  } catch (const std::exception&) {
    // Nothing may cross into libcurl.
    t->outOfMemory = true;
    return 0;
  }
}

// CURLOPT_WRITEFUNCTION: the bytes of each body of the chain, on the
// thread that called Send.
size_t OnBodyBytes(char* data, size_t size, size_t n, void* userp) {
  Transfer* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (!t->final) return len;  // the body of a redirect being followed
  if (t->skipping) return t->drain && !DrainTimeUp(t) ? len : 0;
  if (t->sinkBegun) {
    // The same cap as a body held whole: the sink may keep all of it.
    if (t->streamed + len > HttpClient::kMaxBodyBytes) {
      t->tooLarge = true;
      return 0;
    }
    t->streamed += len;
    Status taken = t->request->bodySink->Consume(std::string_view(data, len));
    Look(t);  // a stop during the sink's wait is not counted
    if (!taken.ok()) {
      t->sinkFailure = taken.failure();
      return 0;
    }
    return len;
  }
  if (t->response.body.size() + len > HttpClient::kMaxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  try {
    t->response.body.append(data, len);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return len;
}

// Whether the transfer stops now that `cancelled` said true. A sendOnce
// request stops only before it is sent: once sent, its answer alone tells
// whether the platform acted on it. Any other transfer has a short grace,
// so that an answer on its way is kept.
bool StopsOnCancel(Transfer* t) {
  if (t->request->sendOnce) return !t->sent;
  double now = (*t->now)();
  if (!t->cancelSeen) {
    t->cancelSeen = true;
    t->cancelSeenAt = now;
  }
  return !(now - t->cancelSeenAt < HttpClient::kCancelGraceSeconds);
}

bool Cancelled(Transfer* t) { return *t->cancelled && (*t->cancelled)(); }

// CURLOPT_XFERINFOFUNCTION: on every round of the transfer loop (Perform),
// so at least every kCancelLookSeconds while a connection is set up, the
// answer is awaited or a body arrives, and whenever bytes do; on the
// thread that called Send.
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer* t = static_cast<Transfer*>(userp);
  try {
    if (Cancelled(t) && StopsOnCancel(t)) {
      t->aborted = true;
      return 1;
    }
    if (t->connected && TimeUp(t)) return 1;
    // The caller's clock, like its probe, may throw: nothing crosses into
    // libcurl.
    return DrainTimeUp(t) ? 1 : 0;
  } catch (const std::exception&) {
    t->outOfMemory = true;
    return 1;
  }
}

// CURLOPT_PREREQFUNCTION: once the connection is set up, before each
// request of the chain is sent, on the thread that called Send; only the
// first one asks the request's hook.
int OnConnectedBeforeSend(void* userp, char*, char*, int, int) {
  Transfer* t = static_cast<Transfer*>(userp);
  t->connected = true;
  if (t->sent) return CURL_PREREQFUNC_OK;
  try {
    if (t->request->sendOnce && Cancelled(t)) {
      t->aborted = true;
      return CURL_PREREQFUNC_ABORT;
    }
    Look(t);
    const bool go = !t->request->connectedBeforeSend || t->request->connectedBeforeSend();
    Look(t);  // a stop during the hook's wait is not counted
    if (!go) {
      t->aborted = true;
      return CURL_PREREQFUNC_ABORT;
    }
    // Asked last: an interrupt during the hook's wait sends nothing.
    if (t->request->sendOnce && Cancelled(t)) {
      t->aborted = true;
      return CURL_PREREQFUNC_ABORT;
    }
  } catch (const std::exception&) {
    // Nothing may cross into libcurl.
    t->outOfMemory = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent = true;
  return CURL_PREREQFUNC_OK;
}

// The system's trusted roots, as OpenSSL's hashed directory when it has
// hash links (only the certificates that a handshake needs are read), or
// empty to keep libcurl's default bundle file (read whole).
constexpr char kSystemCertDir[] = "/etc/ssl/certs";

bool HasHashLinks(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    size_t len = std::strlen(n);
    if (len < 10 || n[8] != '.') continue;
    bool hex = true;
    for (int k = 0; k < 8; ++k) hex = hex && std::isxdigit(static_cast<unsigned char>(n[k]));
    bool digits = true;
    for (size_t k = 9; k < len; ++k) digits = digits && std::isdigit(static_cast<unsigned char>(n[k]));
    if (hex && digits) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

const std::string& SystemCertDir() {
  static const std::string dir = HasHashLinks(kSystemCertDir) ? kSystemCertDir : "";
  return dir;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a transfer's failure is the network's (the connection, TLS, the
// name, the time limit), as opposed to a rule of the request or the
// transport (a protocol or a redirect refused, an option, memory).
bool IsNetworkFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Runs the transfer of `easy` on `multi` to its end, on the calling thread;
// its result. libcurl calls the progress callback on each
// curl_multi_perform of a transfer that has a connection (connecting, TLS,
// awaiting the answer, receiving), and the wait between two of them lasts
// at most kCancelLookSeconds, so that `shouldAbort` is asked that often
// (curl_easy_perform would wait up to a second between them).
CURLcode Perform(CURLM* multi, CURL* easy) {
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          rc = m->data.result;
          done = true;
        }
      }
      constexpr int kLookMs = static_cast<int>(HttpClient::kCancelLookSeconds * 1000);
      if (!done) mc = curl_multi_poll(multi, nullptr, 0, kLookMs, nullptr);
    }
    if (mc != CURLM_OK) {
      // Not expected: the handles are valid and used on one thread.
      rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
      done = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return rc;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualIgnoringCase(k, name)) return v;
  }
  return "";
}

namespace {

// What libcurl cannot see for itself: texts that its C strings would cut
// short at a NUL, or that pass its limit on one option; with `parseUrl`,
// also whether the address parses (checked between the two, as always).
Status CheckTexts(const HttpRequest& request, bool parseUrl) {
  const Language lang = request.language;
  if (request.url.find('\0') != std::string::npos) return Failure{Say(lang, Msg::kAddressNul)};
  if (parseUrl) {
    if (Result<UrlParts> u = ParseUrl(request.url); !u.ok()) return u.status();
  }
  for (auto [what, text] : {std::pair{Msg::kUserNameText, &request.username},
                            std::pair{Msg::kPasswordText, &request.password}}) {
    if (text->find('\0') != std::string::npos) {
      return Failure{Say(lang, Msg::kTextNul, {Say(lang, what)})};
    }
    if (text->size() > kMaxOptionBytes) {
      return Failure{
          Say(lang, Msg::kTextTooLong, {Say(lang, what), std::to_string(kMaxOptionBytes)})};
    }
  }
  return Status::Ok();
}

}  // namespace

Status CheckRequest(const HttpRequest& request) { return CheckTexts(request, true); }

struct HttpClient::Impl {
  // The multi handle holds the connection cache and outlives every
  // transfer; the easy handle is added to it only during one.
  CurlMulti multi;
  CurlEasy easy;
  long timeoutMs;
  std::string caFile;
  bool caIsDirectory = false;
  std::function<bool()> cancelled;
  std::function<double()> now;
  std::function<unsigned()> resumes;
  std::function<double()> limitClock;

  Result<HttpResponse> Send(const HttpRequest& request, const BodyPolicy& wantBody);
};

HttpClient::HttpClient(long timeoutMs, std::string caFile, std::function<bool()> cancelled,
                       std::function<double()> now, std::function<unsigned()> resumes,
                       std::function<double()> limitClock)
    : impl_(new Impl) {
  GlobalInit();
  impl_->timeoutMs = timeoutMs;
  impl_->caFile = std::move(caFile);
  impl_->caIsDirectory = !impl_->caFile.empty() && IsDirectory(impl_->caFile);
  impl_->cancelled = std::move(cancelled);
  impl_->now = now ? std::move(now) : std::function<double()>(MonotonicSeconds);
  impl_->resumes = std::move(resumes);
  impl_->limitClock =
      limitClock ? std::move(limitClock) : std::function<double()>(MonotonicSeconds);
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Send(const HttpRequest& request, const BodyPolicy& wantBody) {
  try {
    return impl_->Send(request, wantBody);
  } catch (const std::bad_alloc&) {
    return Failure{"out of memory"};
  }
}

Result<HttpResponse> HttpClient::Impl::Send(const HttpRequest& request,
                                            const BodyPolicy& wantBody) {
  CURL* h = easy.get();
  if (h == nullptr) return Failure{"curl_easy_init failed"};
  if (multi.get() == nullptr) return Failure{"curl_multi_init failed"};
  // The address is curl's to parse; what it cannot see is checked here.
  if (Status s = CheckTexts(request, false); !s.ok()) return s;
  // Options never carry over from the last request; the connection cache
  // does.
  curl_easy_reset(h);

  Transfer t;
  t.handle = h;
  t.request = &request;
  t.wantBody = &wantBody;
  t.cancelled = &cancelled;
  t.now = &now;
  t.limitClock = &limitClock;
  t.resumes = &resumes;
  t.limitSeconds = static_cast<double>(timeoutMs) / 1000;
  t.resumesSeen = resumes ? resumes() : 0;
  t.limitStart = t.lastLook = limitClock();
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CurlList headers;
  bool listOk = headers.Append("Expect:");
  if (request.contentType.empty()) {
    listOk = listOk && headers.Append("Content-Type:");
  } else {
    listOk = listOk && headers.Append(("Content-Type: " + request.contentType).c_str());
  }
  if (!listOk) return Failure{"out of memory"};

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, o, value);
  };
  opt(CURLOPT_ERRORBUFFER, errorBuffer);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 10L);
  // The exchange's whole limit is Transfer's (TimeUp), which does not count
  // the time stopped; libcurl bounds each connection's set-up.
  opt(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  opt(CURLOPT_USERNAME, request.username.c_str());
  opt(CURLOPT_PASSWORD, request.password.c_str());
  opt(CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT (https_proxy) is not a response of the chain.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, OnBodyBytes);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, OnProgress);
  opt(CURLOPT_XFERINFODATA, &t);
  // Asked for every request, so that a failure tells whether the request
  // was let go.
  opt(CURLOPT_PREREQFUNCTION, OnConnectedBeforeSend);
  opt(CURLOPT_PREREQDATA, &t);
  // One connection kept at a time (the multi handle's CURLMOPT_MAXCONNECTS):
  // a new one (a submission's) replaces the last, and every later request
  // of the simulation reuses it.
  if (request.sendOnce) opt(CURLOPT_FRESH_CONNECT, 1L);
  // Trusted roots: a hashed directory replaces the bundle file (read whole
  // on every run); a file given replaces the system's bundle.
  const std::string& certDir = caFile.empty() ? SystemCertDir() : caIsDirectory ? caFile : "";
  if (!certDir.empty()) {
    opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    opt(CURLOPT_CAPATH, certDir.c_str());
  } else if (!caFile.empty()) {
    opt(CURLOPT_CAINFO, caFile.c_str());
  }
  if (request.method == "POST") {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDS, request.body.data());
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  if (set != CURLE_OK) return Failure{curl_easy_strerror(set)};

  CURLcode rc = Perform(multi.get(), h);
  std::string error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  if (t.timedOut && rc == CURLE_ABORTED_BY_CALLBACK) {
    // libcurl's own text for its own limit, with the time counted here.
    rc = CURLE_OPERATION_TIMEDOUT;
    curl_off_t got = 0, size = -1;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    const double counted = t.lastLook - t.limitStart - t.stoppedSeconds;
    const long long ms = static_cast<long long>(counted * 1000);
    error = "Operation timed out after " + std::to_string(ms) + " milliseconds with " +
            std::to_string(static_cast<long long>(got)) +
            (size >= 0 ? " out of " + std::to_string(static_cast<long long>(size)) : "") +
            " bytes received";
  }
  t.EndSinkBody();
  if (t.aborted) {
    return Failure{Say(request.language, Msg::kRequestInterrupted), Code::kInterrupted};
  }
  if (t.outOfMemory) return Failure{"out of memory"};
  if (t.sinkFailure) return Failure{*t.sinkFailure};
  if (t.refusedRedirect) return Failure{*t.refusedRedirect};
  if (rc == CURLE_OK) return std::move(t.response);
  const bool network = IsNetworkFailure(rc);
  if (!t.final) {
    if (!network) return Failure{error};
    return Failure{error, t.sent ? Code::kTransport : Code::kConnectFailed};
  }
  // The final response arrived; only its body went wrong.
  if (t.want) {
    t.response.bodyFailure = t.tooLarge ? Say(request.language, Msg::kBodyTooLarge,
                                              {std::to_string(kMaxBodyBytes >> 20)})
                                        : error;
    if (!t.tooLarge && network) t.response.bodyFailureCode = Code::kTransport;
  }
  return std::move(t.response);
}
