#include "http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "test_platform.h"

namespace {

// Records what the transport tells it; fails where it is told to.
class RecordingSink : public BodySink {
 public:
  Status Begin() override {
    events.push_back("begin");
    if (failBegin) return Failure{"sink: no start"};
    return Status::Ok();
  }
  Status Consume(std::string_view b) override {
    bytes.append(b);
    ++pieces;
    if (failConsume) return Failure{"sink: refused"};
    return Status::Ok();
  }
  void Finish() override { events.push_back("finish"); }

  bool failBegin = false, failConsume = false;
  std::vector<std::string> events;
  std::string bytes;
  int pieces = 0;
};

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

const BodyPolicy kWanted = [](const HttpResponse& r) { return r.status == 200; };

// A wanted final body goes to the sink (and only it: not the body of a
// redirect, nor an unwanted one), or is held whole without one; either way
// it stops at the cap, and a begun sink is always finished before Send
// returns.
TEST(BodySink, TakesTheWantedBody) {
  TestPlatform platform;
  const size_t cap = HttpClient::kMaxBodyBytes;
  Exchange broken = Answer(200, std::string(1000, 'b'));
  broken.closeMidBody = true;
  platform.Script("GET", "/a", {Answer(200, "abc")});
  platform.Script("GET", "/moved", {Answer(307, "not this", {{"Location", "/a"}})});
  platform.Script("GET", "/missing", {Answer(404, "not this either")});
  platform.Script("GET", "/broken", {broken});
  platform.Script("GET", "/cap", {Answer(200, std::string(cap, 'c'))});
  platform.Script("GET", "/over", {Answer(200, std::string(cap + 1, 'o'))});
  struct Case {
    std::string target;
    bool sink;
    std::vector<std::string> events;
    size_t bytes;  // given to the sink, or held; at most this with a bodyFailure
    std::string bodyFailure;  // its beginning; "" for none
  } cases[] = {
      {"/a", true, {"begin", "finish"}, 3, ""},
      {"/moved", true, {"begin", "finish"}, 3, ""},
      {"/missing", true, {}, 0, ""},
      {"/broken", true, {"begin", "finish"}, 999, "transfer closed"},
      {"/cap", true, {"begin", "finish"}, cap, ""},
      {"/over", true, {"begin", "finish"}, cap, "响应体超过 16 MiB 上限"},
      {"/a", false, {}, 3, ""},
      {"/cap", false, {}, cap, ""},
      {"/over", false, {}, cap, "响应体超过 16 MiB 上限"},
  };
  HttpClient http(20000, TestPlatform::CaFile(), nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + (k.sink ? " to a sink" : " held"));
    RecordingSink sink;
    HttpRequest req = Get(platform.Root() + k.target);
    if (k.sink) req.bodySink = &sink;
    Result<HttpResponse> resp = http.Send(req, kWanted);
    ASSERT_TRUE(resp.ok()) << resp.failure();
    EXPECT_EQ(sink.events, k.events);
    const std::string& got = k.sink ? sink.bytes : resp.value().body;
    if (k.sink) {
      EXPECT_EQ(resp.value().body, "");
    }
    if (k.bodyFailure.empty()) {
      EXPECT_FALSE(resp.value().bodyFailure) << *resp.value().bodyFailure;
      EXPECT_EQ(got.size(), k.bytes);
      if (k.bytes == 3) {
        EXPECT_EQ(got, "abc");
      }
    } else {
      ASSERT_TRUE(resp.value().bodyFailure);
      EXPECT_EQ(resp.value().bodyFailure->rfind(k.bodyFailure, 0), 0u) << *resp.value().bodyFailure;
      EXPECT_LE(got.size(), k.bytes);
    }
  }
}

// A sink that cannot start or take the bytes stops the exchange with its
// own failure; one that started is finished all the same.
TEST(BodySink, FailuresStopTheExchange) {
  TestPlatform platform;
  platform.Script("GET", "/a", {Answer(200, "abc")});
  HttpClient http(5000, TestPlatform::CaFile(), nullptr);
  struct Case {
    bool failBegin, failConsume;
    std::string failure;
    std::vector<std::string> events;
  } cases[] = {
      {true, false, "sink: no start", {"begin"}},
      {false, true, "sink: refused", {"begin", "finish"}},
  };
  for (const Case& k : cases) {
    RecordingSink sink;
    sink.failBegin = k.failBegin;
    sink.failConsume = k.failConsume;
    HttpRequest req = Get(platform.Root() + "/a");
    req.bodySink = &sink;
    Result<HttpResponse> resp = http.Send(req, kWanted);
    ASSERT_FALSE(resp.ok()) << k.failure;
    EXPECT_EQ(resp.failure(), k.failure);
    EXPECT_EQ(sink.events, k.events) << k.failure;
    EXPECT_LE(sink.pieces, 1) << k.failure;
  }
}

// The hook before sending runs once the connection is set up (the server
// has accepted it, TLS included) and before any byte of the request has
// gone; saying false sends nothing. A submission cancelled before it is
// sent is not sent.
TEST(Transport, ConnectedBeforeSend) {
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0, requests = 0;
  RawPlatform raw([&](RawConnection& conn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++accepted;
      cv.notify_all();
    }
    std::string head, body;
    while (conn.ReadRequest(&head, &body)) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++requests;
      }
      conn.Write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    const char* name;
    bool cancelled;
    bool send;
    bool sent;
  } cases[] = {{"sent", false, true, true},
               {"held back by the hook", false, false, false},
               {"cancelled", true, true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpClient http(5000, TestPlatform::CaFile(), [&] { return k.cancelled; });
    HttpRequest req;
    req.method = "POST";
    req.url = raw.Root() + "/simulations";
    req.body = "{}";
    req.sendOnce = true;
    int before;
    {
      std::lock_guard<std::mutex> lock(mu);
      before = accepted;
    }
    bool connectedFirst = false, nothingSent = false;
    int asked = 0;
    req.connectedBeforeSend = [&] {
      ++asked;
      std::unique_lock<std::mutex> lock(mu);
      connectedFirst = cv.wait_for(lock, std::chrono::seconds(5), [&] { return accepted > before; });
      nothingSent = requests == 0;
      return k.send;
    };
    Result<HttpResponse> resp = http.Send(req, [](const HttpResponse&) { return false; });
    EXPECT_EQ(resp.ok(), k.sent) << (resp.ok() ? "" : resp.failure());
    if (!k.sent) {
      EXPECT_EQ(resp.failure(), kCancelledText);
    }
    EXPECT_EQ(asked, k.cancelled ? 0 : 1);
    if (!k.cancelled) {
      EXPECT_TRUE(connectedFirst);
      EXPECT_TRUE(nothingSent);
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(requests, k.sent ? 1 : 0);
    requests = 0;
  }
}

// An interrupt while a request awaits its answer is looked at often (at
// least every kCancelLookSeconds), so that the exchange ends within the
// grace and a look more. The clock moves 50 ms per reading (it is read on
// each look once the interrupt is seen), so the grace lasts twenty
// readings: a transport that looks every 100 ms makes them within about a
// second; one that looked once a second would still be in its grace when
// the answer, held back four seconds, arrives, and would keep it.
TEST(Transport, InterruptWhileTheAnswerIsAwaited) {
  TestPlatform platform;
  Exchange late = Answer(200, "late");
  late.delaySeconds = 4;
  platform.Script("GET", "/slow", {late});
  std::atomic<bool> arrived{false};
  platform.OnRequest([&](const RecordedRequest&) { arrived = true; });
  std::atomic<int> readings{0};
  HttpClient http(
      20000, TestPlatform::CaFile(), [&] { return arrived.load(); },
      [&] { return 100 + 0.05 * ++readings; });
  Result<HttpResponse> resp = http.Send(Get(platform.Root() + "/slow"), kWanted);
  platform.OnRequest(nullptr);
  ASSERT_FALSE(resp.ok()) << "the answer came within the grace: " << resp.value().body
                          << " after " << readings << " readings";
  EXPECT_EQ(resp.failure(), kCancelledText);
  EXPECT_EQ(resp.code(), Code::kInterrupted);
  EXPECT_EQ(platform.Requests().size(), 1u);
}

// The time limit leaves out the time the process was stopped: the limit's
// clock jumps 40 s while the answer is awaited (as it does across a Ctrl-Z),
// and with a resumption noted (SIGCONT) that jump is not counted; without
// one it is, and the exchange runs out of time. A real wait beyond the
// limit still runs out, its text counting only the time not stopped. The
// jump and the resumption come from the same look at the clock.
TEST(Transport, TimeStoppedIsNotCounted) {
  struct Case {
    const char* name;
    double answerDelay;  // real seconds
    bool resumed;        // the jump comes with a resumption
    bool answered;
    std::string failure = "";  // its beginning, when not answered
    double atLeastMs = 0, belowMs = 0;  // the milliseconds the text names
  } cases[] = {
      {"stopped while the answer waited", 0.5, true, true},
      {"the clock moved without a stop", 0.5, false, false, "Operation timed out after ", 40000,
       41500},
      {"stopped, then too slow all the same", 4, true, false, "Operation timed out after ", 1500,
       3000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestPlatform platform;
    Exchange late = Answer(201, "", {{"Location", platform.Root() + "/progress/1"}});
    late.delaySeconds = k.answerDelay;
    platform.Script("POST", "/simulations", {late});
    std::atomic<bool> arrived{false};
    platform.OnRequest([&](const RecordedRequest&) { arrived = true; });
    double offset = 0;
    unsigned resumes = 0;
    auto limitClock = [&] {
      if (arrived && offset == 0) {
        offset = 40;
        if (k.resumed) ++resumes;
      }
      return MonotonicSeconds() + offset;
    };
    HttpClient http(
        1500, TestPlatform::CaFile(), [] { return false; }, nullptr, [&] { return resumes; },
        limitClock);
    HttpRequest req;
    req.method = "POST";
    req.url = platform.Root() + "/simulations";
    req.body = "{}";
    req.sendOnce = true;
    Result<HttpResponse> resp = http.Send(req, [](const HttpResponse&) { return false; });
    platform.OnRequest(nullptr);
    ASSERT_TRUE(arrived);
    if (k.answered) {
      ASSERT_TRUE(resp.ok()) << resp.failure();
      EXPECT_EQ(resp.value().status, 201);
      continue;
    }
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.code(), Code::kTransport) << "sent: the platform may have it";
    ASSERT_EQ(resp.failure().rfind(k.failure, 0), 0u) << resp.failure();
    const double ms = std::stod(resp.failure().substr(k.failure.size()));
    EXPECT_GE(ms, k.atLeastMs) << resp.failure();
    EXPECT_LT(ms, k.belowMs) << resp.failure();
    EXPECT_NE(resp.failure().find(" milliseconds with 0 bytes received"), std::string::npos)
        << resp.failure();
  }
}

}  // namespace
