/*
 * Parses and resolves addresses with libcurl's URL API, and compares and percent-encodes them as
 * plain text. ParseUrl and ResolveUrl each load a fresh handle, which its wrapper frees on every
 * way out, and give a value or a Failure with its text. SameOrigin compares the parts that
 * ParseUrl returns and relies on the default port being filled in there.
 */
#include "url.h"

#include <curl/curl.h>

#include <cctype>

namespace {

// Owns a curl URL handle.
class CurlUrl {
 public:
  // curl_url gives null when memory runs out, so callers test get() before they use the handle.
  CurlUrl() : u_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(u_); }
  // A copy would free the same handle a second time.
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  CURLU* get() const { return u_; }

 private:
  CURLU* u_;
};

UrlParts PartsOf(CURLU* u) {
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
    if (curl_url_get(u, w.part, &value, w.flags) == CURLUE_OK && value != nullptr) {
      *w.out = value;
    }
    // The text belongs to curl's allocator; freeing null after a failed lookup does nothing.
    curl_free(value);
  }
  return parts;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<UrlParts> ParseUrl(const std::string& url) {
  CurlUrl u;
  if (u.get() == nullptr) return Failure{"out of memory"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failure{curl_url_strerror(rc)};
  return PartsOf(u.get());
}

Result<std::string> ResolveUrl(const std::string& base, const std::string& reference) {
  CurlUrl u;
  if (u.get() == nullptr) return Failure{"out of memory"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) return Failure{curl_url_strerror(rc)};
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    return Failure{"bad redirect address"};
  }
  std::string out = full;
  curl_free(full);
  return out;
}

bool SameOrigin(const UrlParts& a, const UrlParts& b) {
  return EqualIgnoringCase(a.scheme, b.scheme) && EqualIgnoringCase(a.host, b.host) &&
         a.port == b.port;
}

bool HasScheme(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (char c : url) {
    // A colon counts only if scheme characters alone came before it: "a/b:c" already fails at the
    // slash.
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

std::string FileUrl(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (IsUnreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high half of the byte comes first: a space, 0x20, becomes "%20".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string EncodePathSegment(const std::string& segment) {
  // "." and ".." would be taken as dot segments and change the path.
  bool dotsOnly = !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // ".." becomes "%2E%2E" while "a.b" stays as it is. A slash is encoded too, so it cannot split
    // the segment.
    if (IsUnreserved(c) && !(dotsOnly && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
