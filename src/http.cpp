#include "http.h"

#include <signal.h>

#include <cstring>
#include <mutex>

namespace {

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A body that is not wanted is still read to its end when it is this small,
// so that the connection can be kept.
constexpr size_t kDrainBytes = size_t{64} * 1024;

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  const BodyPolicy* wantBody;
  const std::function<bool()>* cancelled;
  HttpResponse response;
  bool inHeaders = false;  // between a status line and its blank line
  bool final = false;      // the headers of the final response are complete
  bool want = false;       // its body is read
  bool skipping = false;   // its body is not wanted: dropped
  bool drain = false;      // ... but small enough to read to its end
  bool tooLarge = false;
  bool aborted = false;  // cancelled
};

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  Transfer* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response of the chain (an interim, a redirect, or the final).
    t->response.headers.clear();
    t->response.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string::npos)
      t->response.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    t->inHeaders = true;
    return len;
  }
  if (!t->inHeaders) return len;
  if (line == "\r\n" || line == "\n") {
    t->inHeaders = false;
    long s = t->response.status;
    bool interim = s >= 100 && s < 200;
    bool redirect = s >= 300 && s < 400 && !t->response.Header("Location").empty();
    if (!interim && !redirect) {
      t->final = true;
      t->want = (*t->wantBody)(t->response);
      t->skipping = !t->want;
      if (t->skipping) {
        // Read small unwanted bodies to their end to keep the connection;
        // stop a large or unbounded one at once.
        std::string declared = t->response.Header("Content-Length");
        char* end = nullptr;
        unsigned long long cl = std::strtoull(declared.c_str(), &end, 10);
        t->drain = !declared.empty() && end != nullptr && *end == '\0' && cl <= kDrainBytes;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    t->response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  Transfer* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (!t->final) return len;  // the body of a redirect being followed
  if (t->skipping) return t->drain ? len : 0;
  if (t->response.body.size() + len > HttpClient::kMaxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer* t = static_cast<Transfer*>(userp);
  if (*t->cancelled && (*t->cancelled)()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL a peer that closes the connection would
    // otherwise end the process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualIgnoringCase(k, name)) return v;
  }
  return "";
}

Result<UrlParts> ParseUrl(const std::string& url) {
  CurlUrl u;
  if (u.get() == nullptr) return Failure{"out of memory"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failure{curl_url_strerror(rc)};
  UrlParts parts;
  struct {
    CURLUPart part;
    std::string* out;
    unsigned flags;
  } wanted[] = {{CURLUPART_SCHEME, &parts.scheme, 0},
                {CURLUPART_HOST, &parts.host, 0},
                {CURLUPART_PORT, &parts.port, CURLU_DEFAULT_PORT}};
  for (auto& w : wanted) {
    char* value = nullptr;
    if (curl_url_get(u.get(), w.part, &value, w.flags) == CURLUE_OK && value != nullptr) {
      *w.out = value;
    }
    curl_free(value);
  }
  return parts;
}

HttpClient::HttpClient(long timeoutMs, std::string caFile, std::function<bool()> cancelled)
    : timeoutMs_(timeoutMs), caFile_(std::move(caFile)), cancelled_(std::move(cancelled)) {
  GlobalInit();
}

Result<HttpResponse> HttpClient::Send(const HttpRequest& request, const BodyPolicy& wantBody) {
  CURL* h = easy_.get();
  if (h == nullptr) return Failure{"curl_easy_init failed"};
  // Options never carry over from the last request; the connection cache
  // does.
  curl_easy_reset(h);

  Transfer t;
  t.wantBody = &wantBody;
  t.cancelled = &cancelled_;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CurlList headers;
  headers.Append("Expect:");
  if (request.contentType.empty()) {
    headers.Append("Content-Type:");
  } else {
    headers.Append(("Content-Type: " + request.contentType).c_str());
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, request.username.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  std::string error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  if (t.aborted) return Failure{"请求已中断"};
  if (rc == CURLE_OK) return std::move(t.response);
  if (!t.final) return Failure{error};
  // The final response arrived; only its body went wrong.
  if (t.want) {
    t.response.bodyFailure =
        t.tooLarge ? "响应体超过 " + std::to_string(kMaxBodyBytes >> 20) + " MiB 上限" : error;
  }
  return std::move(t.response);
}
