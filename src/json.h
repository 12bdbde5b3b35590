// The program's JSON values, their reading, writing and default text form.
//
// A value is null, a boolean, a number (a double, or a 64-bit integer for the
// whole-number fields of records), a text, a list or an object. An object
// keeps its members in the order they were added: the reader adds them in
// file order (duplicates included), records add them in field order. Lookups
// see the last member of a name, as a map filled in file order would; the
// default text form shows members in byte order of name, one per name.
#ifndef TAVRIN_JSON_H_
#define TAVRIN_JSON_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind { kNull, kBool, kNumber, kInteger, kString, kArray, kObject };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(int64_t i) : data_(i) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsArray() const { return kind() == Kind::kArray; }
  // A JSON number: a double or an integer.
  bool IsNumber() const { return kind() == Kind::kNumber || kind() == Kind::kInteger; }

  // Each returns nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&data_); }
  const int64_t* AsInteger() const { return std::get_if<int64_t>(&data_); }
  const std::string* AsString() const { return std::get_if<std::string>(&data_); }
  const Array* AsArray() const { return std::get_if<Array>(&data_); }
  Array* AsArray() { return std::get_if<Array>(&data_); }
  const Object* AsObject() const { return std::get_if<Object>(&data_); }
  Object* AsObject() { return std::get_if<Object>(&data_); }
  // The number as a double (integers converted); only valid when IsNumber().
  double NumberValue() const;

  // The last member named exactly `name`; nullptr when there is none or the
  // value is not an object.
  const Value* Find(std::string_view name) const;

  // Appends a member (objects only; no effect on other kinds).
  void Append(std::string name, Value v);

  // Equality of JSON meaning: numbers compare as doubles (bit patterns of
  // zero aside), objects as maps with the last member of each name winning.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  std::variant<std::monostate, bool, double, int64_t, std::string, Array, Object> data_;
};

// Deepest nesting of lists and objects that the reader accepts.
constexpr int kMaxDepth = 1000;

// Bytes for the reader: a text held whole, or one that arrives in pieces
// (a subclass's More), of which only the unread part is kept.
class ByteSource {
 public:
  ByteSource() = default;
  explicit ByteSource(std::string_view whole) : view_(whole), whole_(true) {}
  virtual ~ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The next byte, or -1 at the end.
  int Peek() {
    if (pos_ == view_.size() && !Fill(1)) return -1;
    return static_cast<unsigned char>(view_[pos_]);
  }
  // The bytes at hand (empty only at the end).
  std::string_view Available() {
    if (pos_ == view_.size()) Fill(1);
    return view_.substr(pos_);
  }
  // Consumes `n` of the bytes at hand.
  void Skip(size_t n);
  // Gives back the byte consumed last.
  void Unget();
  // Copies up to `n` of the next bytes to `out` without consuming them.
  size_t PeekInto(char* out, size_t n);
  // Where the next byte is, to be named later.
  struct Position {
    uint64_t line, lineStart, consumed;
  };
  Position Mark() const { return {line_, lineStart_, consumed_}; }
  // "line L, column C" of the next byte, or of a marked one.
  std::string Where() const { return Where(Mark()); }
  static std::string Where(const Position& p);
  // Why the bytes ended early, when they did (a read failure).
  const std::string& failure() const { return failure_; }

 protected:
  // Appends the next piece to `to`; false at the end (after SetFailure
  // when the bytes could not be had).
  virtual bool More(std::string* to) {
    (void)to;
    return false;
  }
  void SetFailure(std::string f) { failure_ = std::move(f); }

 private:
  bool Fill(size_t atLeast);

  std::string_view view_;
  bool whole_ = false;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  uint64_t consumed_ = 0;
  uint64_t line_ = 1;
  uint64_t lineStart_ = 0;
  std::string failure_;
};

// Which members of an object the reader stores: those named, each with
// what to store of its own members (everything when it names none). The
// others are read and checked, not stored.
struct Keep {
  std::map<std::string, Keep> members;
};

// Reads a whole file's text: exactly one JSON value with only JSON white
// space around it. The grammar is RFC 8259's; within texts, a byte that is
// not part of well-formed UTF-8 and an unpaired surrogate escape read as
// U+FFFD (one per byte, one per escape). Fails on a byte-order mark, a NUL
// byte, a number too large for a double (one too small becomes 0), nesting
// beyond kMaxDepth and anything that is not JSON. Numbers become doubles
// read from their own text ("-0" is -0.0). The failure text names the line
// and column and shows every byte outside printable ASCII and well-formed
// UTF-8 as an escape.
Result<Value> ParseDocument(std::string_view text);

// Reads the first JSON value of a response body; whatever follows it is
// ignored. Fails as ParseDocument does for a problem before the value ends.
Result<Value> ParseFirstValue(std::string_view text);

// The same, from bytes that arrive in pieces; `keep`, when given, selects
// the members of the top object that are stored.
Result<Value> ParseDocument(ByteSource& src);
Result<Value> ParseFirstValue(ByteSource& src, const Keep* keep = nullptr);

// Reads a whole document that should be a list, handing each element to
// `element` as soon as it is read, so that the list is never held whole.
// `isArray` says whether the document was a list; any other value is read
// into `other`. Fails as ParseDocument does, or with the first failure of
// `element` (which ends the reading).
Status ParseArrayElements(ByteSource& src,
                          const std::function<Status(Value&&, size_t)>& element,
                          bool* isArray, Value* other);

// The compact form: no blanks or line breaks between tokens.
std::string WriteCompact(const Value& v);
// The indented form: two blanks per level, no prefix, "{}"/"[]" for empty
// containers, no final line break.
std::string WriteIndented(const Value& v);

// The default text form (%v): texts unquoted, null as <nil>, lists as
// [a b], objects as map[k:v ...] in byte order of name.
std::string Text(const Value& v);
// The default text form of one number.
std::string NumberText(double d);

}  // namespace json

#endif  // TAVRIN_JSON_H_
