// Address rules: parsing an absolute address, resolving a redirect's
// Location against the address it came from, origins (scheme, host and
// port), and the encoding of one path segment. Parsing and resolving use
// libcurl's URL API (its CURLU handles stay inside url.cpp), so that they
// read an address exactly as the transport will; the other rules are plain
// text. Every function keeps no state and may be called from any thread.
#ifndef TAVRIN_URL_H_
#define TAVRIN_URL_H_

#include <string>
#include <string_view>

#include "result.h"

// The parts of an absolute address that make its origin.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default port when none is given
};

// Parses an absolute address with curl's URL parser (any scheme); the
// failure text is curl's.
Result<UrlParts> ParseUrl(const std::string& url);

// Where `reference` (a Location value: absolute, or relative to `base`)
// leads from the absolute address `base`, as a redirect would go. Fails,
// with curl's text, when either does not parse.
Result<std::string> ResolveUrl(const std::string& base, const std::string& reference);

// Same scheme, host (letter case ignored) and port.
bool SameOrigin(const UrlParts& a, const UrlParts& b);

// True when `url` names a scheme (it is not a relative reference).
bool HasScheme(const std::string& url);

// `segment` percent-encoded as one path segment: unreserved characters
// stay, but a segment of dots only is encoded whole, so that it is never
// taken for "." or "..".
std::string EncodePathSegment(const std::string& segment);

// The file: address of the absolute path `path` ("file:///..."), for a
// terminal or a browser: every byte but the unreserved characters and "/"
// percent-encoded (spaces, "%", "#", "?", non-ASCII). Pure.
std::string FileUrl(const std::string& path);

// ASCII letter case ignored, as in schemes, host names and header names.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

#endif  // TAVRIN_URL_H_
