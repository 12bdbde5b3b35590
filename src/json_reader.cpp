#include "json_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "utf8.h"

namespace json {

namespace {

// The reader's message made safe for a terminal: control characters, DEL
// and bytes outside well-formed UTF-8 become \xNN escapes.
std::string SafeMessage(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(msg, i, &cp);
    if (len == 0 || cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(msg[i]));
      out += buf;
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
// It reads from a ByteSource, so a document never needs to be held whole;
// members that a Keep leaves out are read and checked but not stored.
class Reader {
 public:
  explicit Reader(ByteSource& src) : src_(src) {}

  // Reads one value into `out`, or only checks it when `out` is nullptr.
  // `keep` (nullptr: everything) selects the members of objects to store.
  bool ReadValue(Value* out, int depth, const Keep* keep) {
    SkipSpace();
    int c = src_.Peek();
    if (c < 0) return Fail("unexpected end of input; expected a value");
    switch (c) {
      case '{':
        return ReadObject(out, depth + 1, keep);
      case '[':
        return ReadArray(out, depth + 1, keep);
      case '"': {
        if (out == nullptr) return ReadString(nullptr);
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

  // Reads a top-level array element by element, handing each to `element`
  // (false from it stops the reading). `isArray` tells whether the value
  // was an array; any other value is read into `other`.
  bool ReadElements(const std::function<bool(Value&&, size_t)>& element, bool* isArray,
                    Value* other) {
    SkipSpace();
    *isArray = src_.Peek() == '[';
    if (!*isArray) return ReadValue(other, 0, nullptr);
    size_t index = 0;
    return Elements(1, [&] {
      Value v;
      return ReadValue(&v, 1, nullptr) && element(std::move(v), index++);
    });
  }

  void SkipSpace() {
    for (;;) {
      std::string_view a = src_.Available();
      if (a.empty()) return;
      size_t n = 0;
      while (n < a.size() && (a[n] == ' ' || a[n] == '\t' || a[n] == '\n' || a[n] == '\r')) ++n;
      src_.Skip(n);
      if (n < a.size()) return;
    }
  }

  bool AtEnd() { return src_.Peek() < 0; }
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = "parse error at " + src_.Where() + ": " + what;
    return false;
  }
  // A failure that shows the byte at the current position.
  bool FailAtByte(const char* what, const char* expected) {
    char buf[16];
    int b = src_.Peek();
    if (b >= 0x20 && b < 0x7F) {
      std::snprintf(buf, sizeof buf, "'%c'", b);
    } else {
      std::snprintf(buf, sizeof buf, "byte 0x%02x", b < 0 ? 0 : b);
    }
    return Fail(std::string(what) + " " + buf + expected);
  }
  const std::string& error() const { return error_; }

 private:
  bool ReadLiteral(std::string_view word, Value v, Value* out) {
    for (char w : word) {
      if (src_.Peek() != static_cast<unsigned char>(w)) return FailAtByte("invalid literal at", "");
      src_.Skip(1);
    }
    if (out != nullptr) *out = std::move(v);
    return true;
  }

  bool ReadNumber(Value* out) {
    const ByteSource::Position start = src_.Mark();
    std::string token;
    auto digits = [&] {
      size_t n = 0;
      for (int c = src_.Peek(); c >= '0' && c <= '9'; c = src_.Peek()) {
        token.push_back(static_cast<char>(c));
        src_.Skip(1);
        ++n;
      }
      return n;
    };
    auto take = [&](char c) {
      if (src_.Peek() != static_cast<unsigned char>(c)) return false;
      token.push_back(c);
      src_.Skip(1);
      return true;
    };
    take('-');
    if (!take('0') && digits() == 0) {
      return src_.Peek() >= 0 ? FailAtByte("invalid number: unexpected", "")
                              : Fail("invalid number: unexpected end of input");
    }
    if (take('.') && digits() == 0) return Fail("invalid number: expected a digit after '.'");
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (digits() == 0) return Fail("invalid number: expected a digit in the exponent");
    }
    // The C locale's decimal point: the program never changes the locale.
    double d = std::strtod(token.c_str(), nullptr);
    if (std::isinf(d)) {
      if (error_.empty()) {
        error_ = "parse error at " + ByteSource::Where(start) +
                 ": number too large for a double: " + token.substr(0, 40) +
                 (token.size() > 40 ? "..." : "");
      }
      return false;
    }
    if (out != nullptr) *out = Value(d);
    return true;
  }

  // The value of a hexadecimal digit, or -1.
  static int HexDigit(int c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
  }

  // Four hexadecimal digits at the current position.
  bool ReadHex4(uint32_t* cp) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int c = src_.Peek();
      if (c < 0) return Fail("invalid string: incomplete \\u escape");
      int h = HexDigit(c);
      if (h < 0) return Fail("invalid string: \\u must be followed by four hexadecimal digits");
      src_.Skip(1);
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    *cp = v;
    return true;
  }

  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (out == nullptr) return;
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

  static void Append(std::string* out, std::string_view s) {
    if (out != nullptr) out->append(s.data(), s.size());
  }

  // The UTF-8 sequence that starts here (at most 4 bytes), copied out of
  // the source without consuming it.
  std::string_view Lookahead(char* buf) {
    std::string_view a = src_.Available();
    if (a.size() >= 4) return a.substr(0, 4);
    size_t n = src_.PeekInto(buf, 4);
    return std::string_view(buf, n);
  }

  bool ReadString(std::string* out) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    src_.Skip(1);  // the opening quotation mark
    for (;;) {
      // The run of plain bytes up to the next special one is copied whole.
      std::string_view a = src_.Available();
      if (a.empty()) return Fail("invalid string: missing closing quotation mark");
      size_t run = 0;
      while (run < a.size()) {
        unsigned char c = static_cast<unsigned char>(a[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      Append(out, a.substr(0, run));
      src_.Skip(run);
      if (run == a.size()) continue;
      unsigned char c = static_cast<unsigned char>(a[run]);
      if (c == '"') {
        src_.Skip(1);
        return true;
      }
      if (c < 0x20) return FailAtByte("invalid string: control character", " must be escaped");
      if (c >= 0x80) {
        char buf[4];
        std::string_view seq = Lookahead(buf);
        uint32_t cp = 0;
        size_t len = DecodeUtf8(seq, 0, &cp);
        if (len == 0) {
          Append(out, kReplacement);
          src_.Skip(1);
        } else {
          Append(out, seq.substr(0, len));
          src_.Skip(len);
        }
        continue;
      }
      // An escape.
      src_.Skip(1);
      int e = src_.Peek();
      if (e < 0) return Fail("invalid string: incomplete escape");
      src_.Skip(1);
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs only with a low one right after it;
            // otherwise it stands alone and the next escape is its own.
            char buf[6];
            size_t n = src_.PeekInto(buf, 6);
            if (n == 6 && buf[0] == '\\' && buf[1] == 'u') {
              uint32_t low = 0;
              bool hex = true;
              for (int k = 2; k < 6; ++k) {
                int d = HexDigit(static_cast<unsigned char>(buf[k]));
                if (d < 0) hex = false;
                low = (low << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
              }
              if (hex && low >= 0xDC00 && low <= 0xDFFF) {
                src_.Skip(6);
                AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
                break;
              }
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            Append(out, kReplacement);
          } else {
            AppendUtf8(cp, out);
          }
          break;
        }
        default:
          src_.Unget();
          return FailAtByte("invalid string: invalid escape", "");
      }
      if (plain != 0 && out != nullptr) out->push_back(plain);
    }
  }

  bool Deeper(int depth) {
    if (depth > kMaxDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  }

  // The elements of the array at the current position, each read by
  // `readOne`, with the brackets and commas between them.
  template <typename ReadOne>
  bool Elements(int depth, const ReadOne& readOne) {
    if (!Deeper(depth)) return false;
    src_.Skip(1);
    SkipSpace();
    if (src_.Peek() == ']') {
      src_.Skip(1);
      return true;
    }
    for (;;) {
      if (!readOne()) return false;
      SkipSpace();
      int c = src_.Peek();
      if (c < 0) return Fail("unexpected end of input; expected ',' or ']'");
      src_.Skip(1);
      if (c == ']') return true;
      if (c != ',') {
        src_.Unget();
        return FailAtByte("unexpected", "; expected ',' or ']'");
      }
    }
  }

  bool ReadArray(Value* out, int depth, const Keep* keep) {
    Array a;
    bool ok = Elements(depth, [&] {
      if (out == nullptr) return ReadValue(nullptr, depth, keep);
      a.emplace_back();
      return ReadValue(&a.back(), depth, keep);
    });
    if (ok && out != nullptr) *out = Value(std::move(a));
    return ok;
  }

  bool ReadObject(Value* out, int depth, const Keep* keep) {
    if (!Deeper(depth)) return false;
    src_.Skip(1);
    Object o;
    SkipSpace();
    if (src_.Peek() == '}') {
      src_.Skip(1);
      if (out != nullptr) *out = Value(std::move(o));
      return true;
    }
    for (;;) {
      SkipSpace();
      int c = src_.Peek();
      if (c < 0) return Fail("unexpected end of input; expected a member name");
      if (c != '"') return FailAtByte("unexpected", "; expected a member name");
      std::string name;
      if (!ReadString(&name)) return false;
      SkipSpace();
      c = src_.Peek();
      if (c < 0) return Fail("unexpected end of input; expected ':'");
      if (c != ':') return FailAtByte("unexpected", "; expected ':'");
      src_.Skip(1);
      // Which members are stored, and how much of them.
      const Keep* inner = nullptr;
      bool stored = out != nullptr;
      if (stored && keep != nullptr) {
        auto it = keep->members.find(name);
        stored = it != keep->members.end();
        if (stored) inner = it->second.members.empty() ? nullptr : &it->second;
      }
      if (stored) {
        o.emplace_back();
        o.back().first = std::move(name);
        if (!ReadValue(&o.back().second, depth, inner)) return false;
      } else if (!ReadValue(nullptr, depth, nullptr)) {
        return false;
      }
      SkipSpace();
      c = src_.Peek();
      if (c < 0) return Fail("unexpected end of input; expected ',' or '}'");
      src_.Skip(1);
      if (c == '}') break;
      if (c != ',') {
        src_.Unget();
        return FailAtByte("unexpected", "; expected ',' or '}'");
      }
    }
    if (out != nullptr) *out = Value(std::move(o));
    return true;
  }

  ByteSource& src_;
  std::string error_;
};

// A byte-order mark at the start is not JSON.
bool StartsWithByteOrderMark(ByteSource& src) {
  char buf[3];
  return src.PeekInto(buf, 3) == 3 && std::string_view(buf, 3) == "\xEF\xBB\xBF";
}

const char kByteOrderMark[] = "parse error at line 1, column 1: a byte-order mark is not JSON";

Result<Value> Parse(ByteSource& src, bool whole, const Keep* keep) {
  if (StartsWithByteOrderMark(src)) return Failure{kByteOrderMark};
  Reader reader(src);
  Value root;
  bool ok;
  try {
    ok = reader.ReadValue(&root, 0, keep);
    if (ok && whole) {
      reader.SkipSpace();
      if (!reader.AtEnd()) ok = reader.FailAtByte("unexpected", " after the value");
    }
  } catch (const std::bad_alloc&) {
    return Failure{"parse error: out of memory"};
  }
  if (!ok) return Failure{SafeMessage(src.failure().empty() ? reader.error() : src.failure())};
  return root;
}

}  // namespace

Result<Value> ParseDocument(std::string_view text) {
  ByteSource src(text);
  return Parse(src, true, nullptr);
}
Result<Value> ParseFirstValue(std::string_view text) {
  ByteSource src(text);
  return Parse(src, false, nullptr);
}
Result<Value> ParseDocument(ByteSource& src) { return Parse(src, true, nullptr); }
Result<Value> ParseFirstValue(ByteSource& src, const Keep* keep) { return Parse(src, false, keep); }

Status ParseArrayElements(ByteSource& src,
                          const std::function<Status(Value&&, size_t)>& element,
                          bool* isArray, Value* other) {
  if (StartsWithByteOrderMark(src)) return Failure{kByteOrderMark};
  Reader reader(src);
  std::string elementFailure;
  bool ok;
  try {
    ok = reader.ReadElements(
        [&](Value&& v, size_t i) {
          Status s = element(std::move(v), i);
          if (!s.ok()) elementFailure = s.failure();
          return s.ok();
        },
        isArray, other);
    if (ok) {
      reader.SkipSpace();
      if (!reader.AtEnd()) ok = reader.FailAtByte("unexpected", " after the value");
    }
  } catch (const std::bad_alloc&) {
    return Failure{"parse error: out of memory"};
  }
  if (!elementFailure.empty()) return Failure{elementFailure};
  if (!ok) return Failure{SafeMessage(src.failure().empty() ? reader.error() : src.failure())};
  return Status::Ok();
}

}  // namespace json
