#include "json_body.h"

#include <gtest/gtest.h>

#include <string>

#include "http.h"
#include "test_platform.h"
#include "value_text.h"

namespace {

// The first value of a body is read while it arrives: what follows it is
// received and dropped (the reader stops early, the transfer does not
// wait for it), `keep` selects what is stored, and a new body replaces
// the value of the last.
TEST(JsonBody, FirstValueWhileItArrives) {
  TestPlatform platform;
  const std::string trailing(8u << 20, 't');
  platform.Script("GET", "/a", {Answer(200, R"({"a":{"x":1,"y":2},"b":3} )" + trailing)});
  platform.Script("GET", "/b", {Answer(200, "[1,")});
  HttpClient http(20000, TestPlatform::CaFile(), nullptr);
  json::Keep keep;
  keep.members["a"].members["x"];
  struct Case {
    std::string target;
    const json::Keep* keep;
    std::string value;  // its text form, or "fails"
  } cases[] = {
      {"/a", nullptr, "map[a:map[x:1 y:2] b:3]"},
      {"/a", &keep, "map[a:map[x:1]]"},
      {"/b", nullptr, "fails"},
  };
  for (const Case& k : cases) {
    JsonBody body(Env::Default(), k.keep);
    HttpRequest req;
    req.method = "GET";
    req.url = platform.Root() + k.target;
    req.bodySink = &body;
    for (int round = 0; round < 2; ++round) {
      Result<HttpResponse> resp = http.Send(req, [](const HttpResponse&) { return true; });
      ASSERT_TRUE(resp.ok()) << resp.failure();
      EXPECT_FALSE(resp.value().bodyFailure);
      std::optional<Result<json::Value>> v = body.TakeValue();
      ASSERT_TRUE(v.has_value()) << k.target;
      EXPECT_EQ(v->ok() ? ValueText(v->value()) : "fails", k.value) << k.target << " " << round;
      EXPECT_FALSE(body.TakeValue().has_value()) << "handed over once";
    }
  }
}

}  // namespace
