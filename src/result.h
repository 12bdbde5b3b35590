// Failure values. Every fallible operation of the program returns either its
// result or a failure that carries a code and one text; no exception crosses
// a unit's boundary. Callers decide by the code; the text is what is shown.
#ifndef TAVRIN_RESULT_H_
#define TAVRIN_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

// What kind of failure a failure is.
enum class Code {
  kFailed,       // any other failure (the default)
  kInterrupted,  // cut short by an interrupt (SIGINT, SIGTERM, SIGHUP)
  kIO,           // a system call on a file or directory failed
  kBusy,         // a lock that another holder has
  kLocked,       // the history's file, locked by another connection past the busy timeout
  // A transfer that set up no connection (refused, name not resolved, TLS
  // handshake failed, time limit while connecting): nothing of the request
  // was sent.
  kConnectFailed,
  // A transfer that broke once its request was (or may have been) sent:
  // the connection reset or closed without an answer, the time limit ran
  // out while the answer was awaited or read.
  kTransport,
  // The platform answered and said no: a login or a submission refused.
  kRefused,
  // The platform's answer is not an outcome the run can use: an error
  // answer, no progress address, an unexpected status.
  kPlatform,
  // An answer that could not be read.
  kParse,
};

// A failure: its code and its text (shown with %v as the text itself).
// `Failure{text}` is a failure of code kFailed.
struct Failure {
  std::string text;
  Code code = Code::kFailed;
};

// The outcome of an operation without a result: ok, or a failure.
class Status {
 public:
  static Status Ok() { return Status(); }
  Status(Failure f) : failure_(std::move(f)) {}  // NOLINT: implicit by design

  bool ok() const { return !failure_.has_value(); }
  // Only valid when !ok().
  const std::string& failure() const {
    assert(failure_);
    return failure_->text;
  }
  Code code() const {
    assert(failure_);
    return failure_->code;
  }
  bool Is(Code c) const { return failure_ && failure_->code == c; }
  // The failure itself, to pass on; only valid when !ok().
  const Failure& AsFailure() const {
    assert(failure_);
    return *failure_;
  }

 private:
  Status() = default;
  std::optional<Failure> failure_;
};

// Exactly one of a value or a failure.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                 // NOLINT
  Result(Failure f) : failure_(std::move(f)), ok_(false) {}      // NOLINT
  // A failed Status passed on, its code kept; `s` must not be ok.
  Result(const Status& s) : Result(s.AsFailure()) {}             // NOLINT

  bool ok() const { return ok_; }
  const T& value() const {
    assert(ok_);
    return *value_;
  }
  T& value() {
    assert(ok_);
    return *value_;
  }
  // Only valid when !ok().
  const std::string& failure() const {
    assert(!ok_);
    return failure_.text;
  }
  Code code() const {
    assert(!ok_);
    return failure_.code;
  }
  bool Is(Code c) const { return !ok_ && failure_.code == c; }
  // The failure itself, to pass on; only valid when !ok().
  const Failure& AsFailure() const {
    assert(!ok_);
    return failure_;
  }
  // The failure as a Status, its code kept, to pass on from a function of
  // another result type; only valid when !ok().
  Status status() const { return AsFailure(); }

 private:
  std::optional<T> value_;
  Failure failure_;
  bool ok_ = true;
};

#endif  // TAVRIN_RESULT_H_
