// Failure values. Every fallible operation of the program returns either its
// result or a failure that carries one text; no exception crosses a unit's
// boundary.
#ifndef TAVRIN_RESULT_H_
#define TAVRIN_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

// The text of a failure. Shown with %v as the text itself.
struct Failure {
  std::string text;
};

// The outcome of an operation without a result: ok, or a failure.
class Status {
 public:
  static Status Ok() { return Status(); }
  Status(Failure f) : failure_(std::move(f.text)) {}  // NOLINT: implicit by design

  bool ok() const { return !failure_.has_value(); }
  // Only valid when !ok().
  const std::string& failure() const {
    assert(failure_);
    return *failure_;
  }

 private:
  Status() = default;
  std::optional<std::string> failure_;
};

// Exactly one of a value or a failure.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                   // NOLINT
  Result(Failure f) : failure_(std::move(f.text)), ok_(false) {}  // NOLINT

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
    return failure_;
  }

 private:
  std::optional<T> value_;
  std::string failure_;
  bool ok_ = true;
};

#endif  // TAVRIN_RESULT_H_
