// The program's JSON value. Reading, writing and the default text form are
// units of their own (json_reader.h, json_writer.h, value_text.h).
//
// A value is null, a boolean, a number (a double, or a 64-bit integer for the
// whole-number fields of records), a text, a list or an object. An object
// keeps its members in the order they were added: the reader adds them in
// file order (duplicates included), records add them in field order. Lookups
// see the last member of a name, as a map filled in file order would.
// Values are plain data: no locking; share one only for reading.
#ifndef TAVRIN_JSON_VALUE_H_
#define TAVRIN_JSON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The members of `o` as a map filled in order would hold them: one per
// name, the last one winning, in byte order of name.
std::vector<const Member*> MembersByName(const Object& o);

}  // namespace json

#endif  // TAVRIN_JSON_VALUE_H_
