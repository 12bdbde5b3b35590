/*
 * Runs a headless Chromium as a child process and has it load pages and hand back their documents
 * as HTML, by DevTools commands sent as JSON over a pair of sockets. The constructor starts the
 * process, Dom makes a new tab for each page, and the destructor ends the process. Dom works
 * through Call, which numbers a command, writes it with Send and reads messages with Receive until
 * the answer with that number comes. They share failure_: once the process or its pipe has failed
 * it stays set, and later Dom calls return it at once.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "json_writer.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rounds up, so that 0.4 ms left becomes a poll of 1 ms instead of a busy loop of zero waits. A
// deadline already past gives 0, which still lets poll report what is ready; the upper bound keeps
// the cast within int.
int MillisecondsTo(double deadline) {
  return static_cast<int>(std::clamp(std::ceil((deadline - Now()) * 1000), 0.0, 1e9));
}

// What the page shows once it has loaded: its document when an element
// carries the ready mark, or a second after the load when none does (the
// script failed; the caller's checks then say what is missing). Called
// with whether the data blocks' text is left out.
const char kWhenReady[] = R"JS((function (leaveOutData, then) { return new Promise(function (done) {
  var loadedAt = 0;
  (function look() {
    var loaded = document.URL !== 'about:blank' && document.readyState === 'complete';
    if (loaded && !loadedAt) loadedAt = Date.now();
    if (loaded && (document.querySelector('[data-ready="1"]') || Date.now() - loadedAt > 1000)) {
      then();
      var root = document.documentElement;
      if (leaveOutData) {
        root = root.cloneNode(true);
        root.querySelectorAll('script[type="application/json"]').forEach(function (s) {
          s.textContent = '';
        });
      }
      done(root.outerHTML);
    } else {
      setTimeout(look, 10);
    }
  })();
}); }))JS";

// A missing member and one that is not a string both give "", so callers can pass the result of
// Find unchecked.
std::string Text(const json::Value* v) {
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : "";
}

}  // namespace

// Reports trouble through failure_, not by throwing. A binary that cannot be executed is not
// noticed here: the child writes cannotRun to the log and exits, and the first Call then fails
// with that log quoted by Fault.
Browser::Browser(const std::string& binary, const std::string& profileDir)
    : log_(profileDir + "/chromium.log") {
  if (binary.empty()) {
    failure_ = "no browser";
    return;
  }
  // Sockets rather than pipes, because Send and Receive rely on send and recv with their per-call
  // flags.
  int in[2], out[2];  // [0] ours, [1] the browser's fd 3 / fd 4
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    failure_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    failure_ = std::string("socketpair: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> args = {binary,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profileDir,
                                   "--remote-debugging-pipe"};
  // Chromium will not start as root with its sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // Built before the fork, like argv: in a process with several threads the child may not safely
  // allocate memory between fork and exec.
  const std::string cannotRun = "cannot run " + binary + "\n";
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so that the browser's helpers end with it.
    ::setpgid(0, 0);
    // Copies above 4 first, so that neither end overwrites the other.
    int a = ::fcntl(in[1], F_DUPFD_CLOEXEC, 10), b = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
    // dup2 leaves close-on-exec off on its new descriptor, so 3 and 4 survive the exec while the
    // copies from 10 up vanish.
    if (a < 0 || b < 0 || ::dup2(a, 3) < 0 || ::dup2(b, 4) < 0) ::_exit(126);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(binary.c_str(), argv.data());
    (void)!::write(2, cannotRun.data(), cannotRun.size());
    ::_exit(127);
  }
  // Set on both sides of the fork, so that the group exists whichever process runs first; the
  // destructor's kill of -pid_ needs it.
  if (pid_ > 0) ::setpgid(pid_, pid_);
  // A failed fork goes on to the same closing of descriptors. After a good one, the parent must
  // give up the browser's ends, or recv would not see the stream end when the browser exits.
  if (pid_ < 0) failure_ = std::string("fork: ") + std::strerror(errno);
  ::close(in[1]);
  ::close(out[1]);
  if (devnull >= 0) ::close(devnull);
  if (log >= 0) ::close(log);
  toBrowser_ = in[0];
  fromBrowser_ = out[0];
}

// Asks first, then closes the pipe, then waits up to 5 seconds before killing the group. The
// command is skipped after a failure, when the pipe may be dead or hold half a message.
Browser::~Browser() {
  if (pid_ > 0) {
    if (failure_.empty()) {
      (void)Send(
          json::WriteCompact(json::Object{{"id", json::Value(static_cast<int64_t>(++nextId_))},
                                          {"method", "Browser.close"}}),
          Now() + 1);
    }
    ::close(toBrowser_);  // the browser also ends when its pipe closes
    // Keeps the close at the end from hitting a descriptor number that is already released.
    toBrowser_ = -1;
    bool ended = false;
    for (double deadline = Now() + 5; !ended && Now() < deadline;) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

// Reads the log anew each time and keeps its tail: of 5000 bytes, the last 2000 after "...".
Failure Browser::Fault(const std::string& what) const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
  return Failure{what + "\nthe browser's output:\n" + log};
}

// Each message ends with a NUL byte, which is how the reader finds its end. The deadline covers
// the whole message, however many partial sends it takes.
Status Browser::Send(const std::string& message, double deadline) {
  std::string bytes = message + '\0';
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p = {toBrowser_, POLLOUT, 0};
    int n = ::poll(&p, 1, MillisecondsTo(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure{"the browser takes no commands"};
    ssize_t k =
        ::send(toBrowser_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) return Failure{std::string("the browser has ended: ") + std::strerror(errno)};
    sent += static_cast<size_t>(k);
  }
  return Status::Ok();
}

// pending_ keeps bytes beyond the message returned, and scanned_ counts those known to hold no
// NUL, so a long document is not searched again with each chunk. Given {"id":1}, a NUL and {"me,
// it returns the first 8 bytes' value, erases 9 and leaves {"me for the next call.
Result<json::Value> Browser::Receive(double deadline) {
  for (;;) {
    size_t end = pending_.find('\0', scanned_);
    if (end != std::string::npos) {
      Result<json::Value> message = json::ParseDocument(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
      scanned_ = 0;
      if (!message.ok()) return Failure{"a message that is not JSON: " + message.failure()};
      return message;
    }
    scanned_ = pending_.size();
    pollfd p = {fromBrowser_, POLLIN, 0};
    int n = ::poll(&p, 1, MillisecondsTo(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure{"no answer from the browser in time"};
    char buf[1 << 16];
    ssize_t k = ::recv(fromBrowser_, buf, sizeof buf, MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) return Failure{"the browser has ended"};
    pending_.append(buf, static_cast<size_t>(k));
  }
}

// Fails in two ways. A failed Send or Receive, a timeout included, sets failure_ and ends the use
// of this browser; an error the browser answers with leaves failure_ empty, and Dom may try again.
Result<json::Value> Browser::Call(const std::string& method, json::Value params,
                                  const std::string& session, double deadline) {
  const int64_t id = ++nextId_;
  json::Object command = {
      {"id", json::Value(id)}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) command.emplace_back("sessionId", session);
  if (Status s = Send(json::WriteCompact(json::Value(std::move(command))), deadline); !s.ok()) {
    failure_ = s.failure();
    return Fault(method + ": " + failure_);
  }
  for (;;) {
    Result<json::Value> m = Receive(deadline);
    if (!m.ok()) {
      failure_ = m.failure();
      return Fault(method + ": " + failure_);
    }
    const json::Value* got = m.value().Find("id");
    if (got == nullptr || !got->IsNumber() || got->NumberValue() != static_cast<double>(id)) {
      continue;  // an event, or the answer to a command given up on
    }
    if (const json::Value* error = m.value().Find("error")) {
      return Failure{method + ": " + Text(error->Find("message"))};
    }
    const json::Value* result = m.value().Find("result");
    // An empty object stands in for a missing result, so callers can use Find on it.
    return result != nullptr ? *result : json::Value(json::Object{});
  }
}

// timeoutSeconds covers all the steps up to the document together, not each one.
Result<std::string> Browser::Dom(const std::string& url, double timeoutSeconds,
                                 bool leaveOutData, const std::string& then) {
  if (!failure_.empty()) return Fault(failure_);
  const double deadline = Now() + timeoutSeconds;
  Result<json::Value> target =
      Call("Target.createTarget", json::Object{{"url", "about:blank"}}, "", deadline);
  if (!target.ok()) return target.AsFailure();
  const std::string targetId = Text(target.value().Find("targetId"));
  Result<json::Value> attached =
      Call("Target.attachToTarget", json::Object{{"targetId", targetId}, {"flatten", true}}, "",
           deadline);
  if (!attached.ok()) return attached.AsFailure();
  const std::string session = Text(attached.value().Find("sessionId"));

  // Remains the answer if the evaluation returns neither a result nor exception details.
  Result<std::string> dom = Failure{"not loaded"};
  // The answer comes before the page has finished loading, hence the script's own wait for a
  // complete document that is not about:blank.
  Result<json::Value> loaded = Call("Page.navigate", json::Object{{"url", url}}, session, deadline);
  if (!loaded.ok()) {
    dom = loaded.AsFailure();
  } else if (std::string e = Text(loaded.value().Find("errorText")); !e.empty()) {
    dom = Failure{"Page.navigate " + url + ": " + e};
  } else {
    // An evaluation that meets the document being replaced is tried again.
    for (;;) {
      // `then` is pasted in as source text; the newline after it keeps a trailing // comment there
      // from swallowing the closing brace. With awaitPromise the answer is held until the script
      // calls done.
      Result<json::Value> shown = Call(
          "Runtime.evaluate",
          json::Object{{"expression", std::string(kWhenReady) + (leaveOutData ? "(true" : "(false") +
                                          ", function () {" + then + "\n})"},
                       {"awaitPromise", true},
                       {"returnByValue", true}},
          session, deadline);
      if (!shown.ok()) {
        dom = shown.AsFailure();
        // Retries while the browser itself still works and the 50 ms pause fits: with 30 ms left,
        // the last error stands.
        if (failure_.empty() && Now() + 0.05 < deadline) {
          ::usleep(50000);
          continue;
        }
      } else if (const json::Value* thrown = shown.value().Find("exceptionDetails")) {
        dom = Failure{"the page's document could not be read: " + json::WriteCompact(*thrown)};
      } else if (const json::Value* value = shown.value().Find("result")) {
        const std::string* html = value->Find("value") ? value->Find("value")->AsString() : nullptr;
        dom = html != nullptr
                  ? Result<std::string>(*html)
                  : Result<std::string>(Failure{"no document: " + json::WriteCompact(*value)});
      }
      break;
    }
  }
  // Has 10 seconds of its own, since the page may have used up the deadline. A failure here does
  // not change the document returned, but can set failure_ for the next call.
  if (failure_.empty()) {
    (void)Call("Target.closeTarget", json::Object{{"targetId", targetId}}, "", Now() + 10);
  }
  return dom;
}
