// HTTPS exchanges on libcurl: one easy handle, reused for every request so
// that connections to the platform are kept between them.
//
// Every request is https only, redirects included; redirects are followed
// here; Basic authorization goes through curl's own options, so curl never
// forwards the credentials to another host, port or scheme; server
// certificates are verified; there is no cookie engine and no
// "Expect: 100-continue". A request carries no Content-Type unless it names
// one.
#ifndef TAVRIN_HTTP_H_
#define TAVRIN_HTTP_H_

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;         // POST only; an empty body states Content-Length: 0
  std::string contentType;  // empty: no Content-Type header
  std::string username;
  std::string password;
};

struct HttpResponse {
  long status = 0;
  // The header lines of the last response of the redirect chain.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body was wanted but could not be read whole: the time
  // limit ran out, the connection broke, or the body exceeded kMaxBodyBytes.
  std::optional<std::string> bodyFailure;

  // The first value of the header `name` (letter case ignored), trimmed of
  // blanks and tabs; empty when the header is missing.
  std::string Header(const std::string& name) const;
};

// Whether an operation reads the body of a response with this status and
// these headers (the body is empty and unset in the argument).
using BodyPolicy = std::function<bool(const HttpResponse&)>;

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

// Owns a curl header list.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  void Append(const char* line) { list_ = curl_slist_append(list_, line); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Owns a curl URL handle.
class CurlUrl {
 public:
  CurlUrl() : u_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(u_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  CURLU* get() const { return u_; }

 private:
  CURLU* u_;
};

// ASCII letter case ignored, as in header names and host names.
bool EqualIgnoringCase(const std::string& a, const std::string& b);

// The parts of an absolute address, as curl's URL parser reads it.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default port when none is given
};

// Parses an absolute address with curl's URL API; the failure text is
// curl's.
Result<UrlParts> ParseUrl(const std::string& url);

class HttpClient {
 public:
  static constexpr size_t kMaxBodyBytes = 16u << 20;

  // `timeoutMs` bounds each exchange whole (connecting, redirects, reading
  // the body). `caFile`, when not empty, replaces the system's trusted
  // roots. `cancelled`, when set, is asked while a transfer runs; true
  // aborts it.
  HttpClient(long timeoutMs, std::string caFile, std::function<bool()> cancelled);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request`. Fails when no final response arrived (no connection,
  // TLS failure, time limit before the headers, cancellation), with curl's
  // error text. Otherwise returns the response; its body is read when
  // `wantBody` says so, and left unread (never a failure) otherwise.
  Result<HttpResponse> Send(const HttpRequest& request, const BodyPolicy& wantBody);

 private:
  CurlEasy easy_;
  long timeoutMs_;
  std::string caFile_;
  std::function<bool()> cancelled_;
};

#endif  // TAVRIN_HTTP_H_
