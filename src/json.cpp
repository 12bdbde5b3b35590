/*
 * Turns JSON text into Value trees and Value trees back into text, in a compact, an indented and a
 * plain display form. Parsing makes one Reader per call, a recursive-descent parser whose methods
 * share one position in the text and one error message; a method that fails sets the message and
 * returns false, and the callers pass that false up to Parse, which escapes the message and
 * returns it as a Failure. The writers recurse over the tree and append to a single output string.
 * Equality and the display form both view objects through SortedMembers, while the JSON writers
 * emit the stored members in stored order, duplicates included.
 */
#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace json {

// A value that is not a number gives 0, so a caller that must tell that from a real 0 checks
// IsNumber() first. Integers beyond 2^53 in magnitude may be rounded by the conversion.
double Value::NumberValue() const {
  if (const double* d = std::get_if<double>(&data_)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return 0;
}

// The scan runs backwards, so the first match is the last member added under that name. The
// pointer refers into this object's own storage, and appending another member may invalidate it.
const Value* Value::Find(std::string_view name) const {
  const Object* o = AsObject();
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// A name already present is not replaced: the new member goes after the old one, and Find then
// sees the new one. A null value is not turned into an object.
void Value::Append(std::string name, Value v) {
  if (Object* o = AsObject()) o->emplace_back(std::move(name), std::move(v));
}

namespace {

// The members of an object as a map would hold them: one per name, the last
// one winning, in byte order of name.
std::vector<const Member*> SortedMembers(const Object& o) {
  // The result points into `o`, so it may be used only while `o` is alive and unchanged.
  std::vector<const Member*> members;
  members.reserve(o.size());
  for (const Member& m : o) members.push_back(&m);
  // The sort has to be stable: equal names must keep their stored order for the loop below to find
  // the last one added at the end of each run.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    // Only the last entry of a run of equal names passes. Members b:1, a:2, b:3 sort to a:2, b:1,
    // b:3; b:1 is skipped because its right neighbour is also b, which leaves a:2, b:3.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // This comes before the kind check so that an integer 1 and a double 1.0 are equal. Two integers
  // are compared as doubles as well, so large ones that round to the same double count as equal.
  if (a.IsNumber() && b.IsNumber()) return a.NumberValue() == b.NumberValue();
  // Past this line both sides have the same kind, which is why the accessors below can be
  // dereferenced without a null check.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return *a.AsBool() == *b.AsBool();
    case Kind::kString:
      return *a.AsString() == *b.AsString();
    case Kind::kArray:
      // The vector comparison checks the lengths and then calls this operator for the elements in
      // order, so nested values follow the same rules.
      return *a.AsArray() == *b.AsArray();
    case Kind::kObject: {
      std::vector<const Member*> ma = SortedMembers(*a.AsObject());
      std::vector<const Member*> mb = SortedMembers(*b.AsObject());
      if (ma.size() != mb.size()) return false;
      for (size_t i = 0; i < ma.size(); ++i) {
        // Both lists are sorted and free of duplicates, so equal maps line up index by index
        // whatever order their members were added in.
        if (ma[i]->first != mb[i]->first || ma[i]->second != mb[i]->second) return false;
      }
      return true;
    }
    // Both number kinds were handled at the top and do not get here.
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not well-formed UTF-8. `cp` receives the code point.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  // The caller must make sure that `i` is inside `s`. On a 0 return `cp` may be unset or hold a
  // partial value, so it must not be used then.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  // The lead byte gives the length and the top bits of the code point. C0 and C1 are left out
  // because they could only start overlong forms of ASCII, and leads above F4 because they would
  // exceed U+10FFFF. For C3 A9 the lead gives 3, and the next byte makes it (3 << 6) | 0x29 =
  // 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; without this test the loop would read
  // past the view.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (cc & 0x3F);
  }
  // `min` rejects overlong forms that the lead byte alone lets through: E0 80 80 decodes to 0,
  // which is below 0x800. Surrogates are not valid in UTF-8 either.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// The reader's message made safe for a terminal: control characters, DEL
// and bytes outside well-formed UTF-8 become \xNN escapes.
std::string SafeMessage(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(msg, i, &cp);
    // The length is tested first because `cp` may be unset when decoding failed.
    if (len == 0 || cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(msg[i]));
      out += buf;
      // Only one byte is consumed, so decoding starts afresh at the next one and a valid character
      // after a bad byte survives.
      i += 1;
    } else {
      out.append(msg.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The reader. One place owns the lexical rules of the program's JSON:
// RFC 8259's grammar, read tolerantly where the text is merely ill-formed
// (a byte outside well-formed UTF-8 and an unpaired surrogate escape read
// as U+FFFD, one per byte or escape) and strictly where the program's rules
// say so (a byte-order mark, a number too large for a double, nesting
// beyond kMaxDepth). A number is read from its own text, so "-0" is -0.0.
class Reader {
 public:
  // The reader keeps only a view, so the text must outlive it.
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads one value at the current position into `out`. False on failure,
  // with error() set.
  bool ReadValue(Value* out, int depth) {
    // The first byte after white space decides the kind of value. Containers are entered with
    // depth + 1, so a scalar at the top counts as depth 0 and an outermost list as depth 1. `out`
    // is assigned only on success; after a failure it still holds what it had.
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("unexpected end of input; expected a value");
    char c = text_[pos_];
    switch (c) {
      case '{':
        return ReadObject(out, depth + 1);
      case '[':
        return ReadArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!ReadString(&s)) return false;
        *out = Value(std::move(s));
        return true;
      }
      case 't':
        return ReadLiteral("true", Value(true), out);
      case 'f':
        return ReadLiteral("false", Value(false), out);
      case 'n':
        return ReadLiteral("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber(out);
        return FailAtByte("unexpected character", "; expected a value");
    }
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The message is built from the current position, so callers set pos_ to the place to be
  // reported before calling. It returns false so that a caller can fail and return in one
  // statement.
  bool Fail(const std::string& what) {
    error_ = "parse error at " + Where() + ": " + what;
    return false;
  }
  // A failure that shows the byte at the current position.
  bool FailAtByte(const char* what, const char* expected) {
    char buf[16];
    // There must be a byte at pos_; callers rule out the end of the text first.
    unsigned char b = static_cast<unsigned char>(text_[pos_]);
    if (b >= 0x20 && b < 0x7F) {
      std::snprintf(buf, sizeof buf, "'%c'", b);
    } else {
      std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
    }
    return Fail(std::string(what) + " " + buf + expected);
  }
  const std::string& error() const { return error_; }

 private:
  // "line L, column C" of the current position, both counted from 1, the
  // column in bytes.
  std::string Where() const {
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line, lineStart = i + 1;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(pos_ - lineStart + 1);
  }

  bool ReadLiteral(std::string_view word, Value v, Value* out) {
    // Near the end of the text substr returns a shorter piece, so a cut-off "tru" simply fails to
    // match. The position has not moved, and the message shows the word's first letter.
    if (text_.substr(pos_, word.size()) != word) return FailAtByte("invalid literal at", "");
    pos_ += word.size();
    *out = std::move(v);
    return true;
  }

  bool ReadNumber(Value* out) {
    const size_t start = pos_;
    // Advances over a run of digits and returns its length; 0 means a required digit is missing.
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part. In "01" the number read is 0 and the 1 stays for the
    // caller, which rejects it as a stray byte inside a container or after a whole document.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return pos_ < text_.size() ? FailAtByte("invalid number: unexpected", "")
                                 : Fail("invalid number: unexpected end of input");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Fail("invalid number: expected a digit after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail("invalid number: expected a digit in the exponent");
    }
    std::string_view token = text_.substr(start, pos_ - start);
    // strtod needs a terminated text; tokens are short but unbounded.
    char small[64];
    std::string large;
    const char* cstr;
    // A token of up to 63 characters fits with its terminator; longer ones go through a heap
    // string. The token holds only characters the grammar above accepted, so strtod sees no
    // hexadecimal, "inf" or "nan" forms.
    if (token.size() < sizeof small) {
      std::memcpy(small, token.data(), token.size());
      small[token.size()] = '\0';
      cstr = small;
    } else {
      large.assign(token);
      cstr = large.c_str();
    }
    // The C locale's decimal point: the program never changes the locale.
    double d = std::strtod(cstr, nullptr);
    if (std::isinf(d)) {
      // Going back to the first character makes the message point to where the number begins, not
      // to where it ends. `token` views the text itself, so it is still usable.
      pos_ = start;
      return Fail("number too large for a double: " + std::string(token.substr(0, 40)) +
                  (token.size() > 40 ? "..." : ""));
    }
    *out = Value(d);
    return true;
  }

  // Four hexadecimal digits at the current position.
  bool ReadHex4(uint32_t* cp) {
    // pos_ never exceeds the text's size here, so the unsigned subtraction cannot wrap. The
    // position moves only after all four digits are accepted.
    if (text_.size() - pos_ < 4) return Fail("invalid string: incomplete \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_ + k];
      int h = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (h < 0) return Fail("invalid string: \\u must be followed by four hexadecimal digits");
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *cp = v;
    return true;
  }

  // Callers pass no surrogates and nothing above 0x10FFFF. Each branch spreads the bits six at a
  // time over continuation bytes: 0x20AC becomes E2 82 AC.
  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Expects pos_ on the opening quotation mark and leaves it just after the closing one. It
  // appends to `out`, so callers pass an empty string.
  bool ReadString(std::string* out) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    ++pos_;  // the opening quotation mark
    for (;;) {
      // The run of plain bytes up to the next special one is copied whole.
      size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return Fail("invalid string: missing closing quotation mark");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return FailAtByte("invalid string: control character", " must be escaped");
      if (c >= 0x80) {
        uint32_t cp = 0;
        size_t len = DecodeUtf8(text_, pos_, &cp);
        if (len == 0) {
          out->append(kReplacement);
          // Skipping a single byte gives one replacement per bad byte: E2 82 41 reads as two
          // U+FFFD and then "A".
          ++pos_;
        } else {
          out->append(text_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // An escape.
      ++pos_;
      if (pos_ >= text_.size()) return Fail("invalid string: incomplete escape");
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(&cp)) return false;
          // substr at the very end of the text yields an empty view, so this look-ahead needs no
          // bounds check.
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            // A high surrogate pairs only with a low one right after it;
            // otherwise it stands alone and the next escape is its own.
            size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (!ReadHex4(&low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
              break;
            }
            pos_ = save;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            out->append(kReplacement);
          } else {
            AppendUtf8(cp, out);
          }
          break;
        }
        default:
          // The escape letter was already consumed; stepping back makes the message show it.
          --pos_;
          return FailAtByte("invalid string: invalid escape", "");
      }
    }
  }

  // Bounds the recursion of ReadValue, ReadArray and ReadObject, and with it the stack used by
  // nested input. It is called before the bracket is consumed, so the failure points to the
  // bracket that went too deep: depth 1000 passes and 1001 fails.
  bool Deeper(int depth) {
    if (depth > kMaxDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  }

  bool ReadArray(Value* out, int depth) {
    if (!Deeper(depth)) return false;
    ++pos_;
    Array a;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      *out = Value(std::move(a));
      return true;
    }
    for (;;) {
      a.emplace_back();
      // The element is read straight into its slot. Nested containers fill their own local
      // vectors, so `a` does not grow during the call and the reference stays valid. After a comma
      // a value is required, so "[1,]" fails here on the "]".
      if (!ReadValue(&a.back(), depth)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unexpected end of input; expected ',' or ']'");
      char c = text_[pos_++];
      if (c == ']') break;
      if (c != ',') {
        --pos_;
        return FailAtByte("unexpected", "; expected ',' or ']'");
      }
    }
    *out = Value(std::move(a));
    return true;
  }

  bool ReadObject(Value* out, int depth) {
    if (!Deeper(depth)) return false;
    ++pos_;
    Object o;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      *out = Value(std::move(o));
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unexpected end of input; expected a member name");
      // This also rejects a comma before the closing brace, because after a comma the loop insists
      // on another name.
      if (text_[pos_] != '"') return FailAtByte("unexpected", "; expected a member name");
      std::string name;
      if (!ReadString(&name)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unexpected end of input; expected ':'");
      if (text_[pos_] != ':') return FailAtByte("unexpected", "; expected ':'");
      ++pos_;
      // Members are added without looking for an earlier one of the same name, so duplicates stay
      // in the order of the text.
      o.emplace_back();
      o.back().first = std::move(name);
      if (!ReadValue(&o.back().second, depth)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unexpected end of input; expected ',' or '}'");
      char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') {
        --pos_;
        return FailAtByte("unexpected", "; expected ',' or '}'");
      }
    }
    *out = Value(std::move(o));
    return true;
  }

  std::string_view text_;
  // Offset of the next unread byte, at most text_.size(). Methods move it forward, and step back
  // only to reread an escape or to report a place.
  size_t pos_ = 0;
  std::string error_;
};

Result<Value> Parse(std::string_view text, bool whole) {
  // Tested up front to give a message of its own; otherwise the mark's first byte would be
  // reported as an unexpected character.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Failure{"parse error at line 1, column 1: a byte-order mark is not JSON"};
  }
  Reader reader(text);
  Value root;
  bool ok;
  try {
    ok = reader.ReadValue(&root, 0);
    // With `whole` set only white space may follow the value. Without it the rest is not looked
    // at, so "1 x" yields 1.
    if (ok && whole) {
      reader.SkipSpace();
      if (!reader.AtEnd()) ok = reader.FailAtByte("unexpected", " after the value");
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while the tree is being built becomes an ordinary failure, so the
    // caller does not see that exception.
    return Failure{"parse error: out of memory"};
  }
  if (!ok) return Failure{SafeMessage(reader.error())};
  return root;
}

}  // namespace

Result<Value> ParseDocument(std::string_view text) { return Parse(text, true); }
Result<Value> ParseFirstValue(std::string_view text) { return Parse(text, false); }

// ---------------------------------------------------------------------------
// Numbers

namespace {

// The shortest decimal digits that read back to |d| (d finite, nonzero) and
// the decimal exponent of the first digit: |d| = 0.D1D2... * 10^(exp + 1).
void ShortestDigits(double d, std::string* digits, int* exp) {
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double. It adds no terminator, so the text is bounded by r.ptr. 1234.5 gives "1.2345e+03",
  // hence digits "12345" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  *exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// Places the decimal point by exponent, in three cases: "15" with -3 gives 0.0015, "15" with 3
// gives 1500, and "12345" with 3 gives 1234.5.
std::string FixedFromDigits(const std::string& digits, int exp) {
  std::string out;
  int nd = static_cast<int>(digits.size());
  if (exp < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out = digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// The exponent is padded with zeros to minExpDigits, and its sign is written even when positive.
// 1e21 with a minimum of 1 gives "1e+21"; 1e6 with a minimum of 2 gives "1e+06".
std::string ExponentFromDigits(const std::string& digits, int exp, int minExpDigits) {
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(e.size()) < minExpDigits) e.insert(0, minExpDigits - e.size(), '0');
  return out + e;
}

std::string SpecialNumber(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// A double in JSON: fixed notation from 1e-6 up to below 1e21 (and zero),
// exponent form otherwise.
std::string JsonNumber(double d) {
  if (!std::isfinite(d)) return "null";  // never produced: doubles come from readers and clocks
  // Zero is handled apart because ShortestDigits expects a nonzero number; signbit is needed since
  // -0.0 == 0 is true.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp;
  ShortestDigits(d, &digits, &exp);
  double a = std::fabs(d);
  std::string body =
      (a < 1e-6 || a >= 1e21) ? ExponentFromDigits(digits, exp, 1) : FixedFromDigits(digits, exp);
  return d < 0 ? "-" + body : body;
}

}  // namespace

// Unlike JsonNumber it names the non-finite values and switches to exponent form much sooner:
// 123456 stays as it is, 1234567 becomes 1.234567e+06, 0.0001 stays and 0.00001 becomes 1e-05.
std::string NumberText(double d) {
  if (!std::isfinite(d)) return SpecialNumber(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp;
  ShortestDigits(d, &digits, &exp);
  std::string body =
      (exp < -4 || exp >= 6) ? ExponentFromDigits(digits, exp, 2) : FixedFromDigits(digits, exp);
  return d < 0 ? "-" + body : body;
}


// ---------------------------------------------------------------------------
// Writing

namespace {

void WriteString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = DecodeUtf8(s, i, &cp);
    // A malformed byte is written as the six-character escape, one for each byte, so the output
    // stays valid UTF-8 even when the string is not.
    if (len == 0) {
      *out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      *out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

// Writes `v`; `level` < 0 selects the compact form, otherwise it is the
// nesting level of the indented form.
void Write(const Value& v, int level, std::string* out) {
  const bool indented = level >= 0;
  auto newline = [&](int l) {
    out->push_back('\n');
    out->append(static_cast<size_t>(l) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::kNull:
      *out += "null";
      return;
    case Kind::kBool:
      *out += *v.AsBool() ? "true" : "false";
      return;
    case Kind::kInteger:
      *out += std::to_string(*v.AsInteger());
      return;
    case Kind::kNumber:
      *out += JsonNumber(v.NumberValue());
      return;
    case Kind::kString:
      WriteString(*v.AsString(), out);
      return;
    case Kind::kArray: {
      const Array& a = *v.AsArray();
      if (a.empty()) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (indented) newline(level + 1);
        // -1 is passed down unchanged to keep nested values compact. In the indented form elements
        // sit one level deeper than their brackets, which return to `level`.
        Write(a[i], indented ? level + 1 : -1, out);
      }
      if (indented) newline(level);
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      const Object& o = *v.AsObject();
      if (o.empty()) {
        *out += "{}";
        return;
      }
      out->push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (indented) newline(level + 1);
        // Names go through the same escaping as string values.
        WriteString(o[i].first, out);
        *out += indented ? ": " : ":";
        Write(o[i].second, indented ? level + 1 : -1, out);
      }
      if (indented) newline(level);
      out->push_back('}');
      return;
    }
  }
}

// The display form is not meant to be parsed back: strings and names go in raw, without quotes or
// escapes, so "a b" in a list looks like two elements.
void AppendText(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Kind::kNull:
      *out += "<nil>";
      return;
    case Kind::kBool:
      *out += *v.AsBool() ? "true" : "false";
      return;
    case Kind::kInteger:
      *out += std::to_string(*v.AsInteger());
      return;
    case Kind::kNumber:
      *out += NumberText(v.NumberValue());
      return;
    case Kind::kString:
      *out += *v.AsString();
      return;
    case Kind::kArray: {
      out->push_back('[');
      const Array& a = *v.AsArray();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out->push_back(' ');
        AppendText(a[i], out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      *out += "map[";
      // An object with members b:1, a:2, b:3 is shown as map[a:2 b:3], in line with what Find
      // returns for each name.
      std::vector<const Member*> members = SortedMembers(*v.AsObject());
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out->push_back(' ');
        *out += members[i]->first;
        out->push_back(':');
        AppendText(members[i]->second, out);
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

std::string WriteCompact(const Value& v) {
  std::string out;
  Write(v, -1, &out);
  return out;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  // The top value sits at level 0, so its closing bracket starts at the left margin.
  Write(v, 0, &out);
  return out;
}

std::string Text(const Value& v) {
  std::string out;
  AppendText(v, &out);
  return out;
}

}  // namespace json
