#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SameOrigin, SchemeHostAndPort) {
  UrlParts home{"https", "api.example", "443"};
  EXPECT_TRUE(SameOrigin(home, {"HTTPS", "API.example", "443"}));
  EXPECT_FALSE(SameOrigin(home, {"http", "api.example", "443"}));
  EXPECT_FALSE(SameOrigin(home, {"https", "api.example.evil", "443"}));
  EXPECT_FALSE(SameOrigin(home, {"https", "api.example", "8443"}));
}

// An origin as the transport sees it: the scheme's default port filled in.
TEST(ParseUrl, OriginParts) {
  struct Case {
    std::string url, scheme, host, port;
  } cases[] = {
      {"https://api.example/x", "https", "api.example", "443"},
      {"https://api.example:8443/x?y#z", "https", "api.example", "8443"},
      {"http://127.0.0.1/", "http", "127.0.0.1", "80"},
      {"HTTPS://API.Example", "https", "API.Example", "443"},  // SameOrigin ignores case
  };
  for (const Case& k : cases) {
    Result<UrlParts> p = ParseUrl(k.url);
    ASSERT_TRUE(p.ok()) << k.url << ": " << p.failure();
    EXPECT_EQ(p.value().scheme + " " + p.value().host + " " + p.value().port,
              k.scheme + " " + k.host + " " + k.port)
        << k.url;
  }
  for (const char* bad : {"/relative", "https://exa mple", ""}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

// Where a redirect leads, which the same-origin rule for submissions judges.
TEST(ResolveUrl, LocationAgainstItsBase) {
  const std::string base = "https://api.example:8443/simulations/a?x=1";
  struct Case {
    std::string location, resolved;
  } cases[] = {
      {"/simulations/v2", "https://api.example:8443/simulations/v2"},
      {"v2", "https://api.example:8443/simulations/v2"},
      {"../up", "https://api.example:8443/up"},
      {"?y=2", "https://api.example:8443/simulations/a?y=2"},
      {"//other.example/p", "https://other.example/p"},
      {"https://other.example:9/p", "https://other.example:9/p"},
  };
  for (const Case& k : cases) {
    Result<std::string> r = ResolveUrl(base, k.location);
    ASSERT_TRUE(r.ok()) << k.location << ": " << r.failure();
    EXPECT_EQ(r.value(), k.resolved) << k.location;
  }
  EXPECT_FALSE(ResolveUrl("not an address", "/x").ok());
}

TEST(HasScheme, OnlyAbsoluteAddresses) {
  for (const char* yes : {"https://h/p", "a+b-c.d:x", "h:"}) EXPECT_TRUE(HasScheme(yes)) << yes;
  for (const char* no : {"", "/p", "//h/p", "1https://h", "ht tp://h", "p?x=a:b"}) {
    EXPECT_FALSE(HasScheme(no)) << no;
  }
}

// Dots only would be a dot segment; dots among other characters stay.
TEST(EncodePathSegment, DotSegments) {
  struct Case {
    std::string segment, encoded;
  } cases[] = {{".", "%2E"}, {"...", "%2E%2E%2E"}, {".a", ".a"}, {"a..", "a.."}, {"", ""}};
  for (const Case& k : cases) EXPECT_EQ(EncodePathSegment(k.segment), k.encoded) << k.segment;
}

// What would end the address or change its meaning is encoded, and so is
// every byte outside ASCII; the slashes and the plain names stay.
TEST(FileUrl, EncodesWhatTheAddressCannotHold) {
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/home/u/result/report.html", "file:///home/u/result/report.html"},
      {"/tmp/my report/a b.html", "file:///tmp/my%20report/a%20b.html"},
      {"/x/100%/#1?.html", "file:///x/100%25/%231%3F.html"},
      {"/数据/r.html", "file:///%E6%95%B0%E6%8D%AE/r.html"},
      {"/a\"b'<c>\n", "file:///a%22b%27%3Cc%3E%0A"},
      {"/a~b_c-d.e", "file:///a~b_c-d.e"},
  };
  for (const Case& k : cases) EXPECT_EQ(FileUrl(k.path), k.url) << k.path;
}

}  // namespace
