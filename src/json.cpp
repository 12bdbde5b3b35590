#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace json {

double Value::NumberValue() const {
  if (const double* d = std::get_if<double>(&data_)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return 0;
}

const Value* Value::Find(std::string_view name) const {
  const Object* o = AsObject();
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

void Value::Append(std::string name, Value v) {
  if (Object* o = AsObject()) o->emplace_back(std::move(name), std::move(v));
}

namespace {

// The members of an object as a map would hold them: one per name, the last
// one winning, in byte order of name.
std::vector<const Member*> SortedMembers(const Object& o) {
  std::vector<const Member*> members;
  members.reserve(o.size());
  for (const Member& m : o) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return a.NumberValue() == b.NumberValue();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return *a.AsBool() == *b.AsBool();
    case Kind::kString:
      return *a.AsString() == *b.AsString();
    case Kind::kArray:
      return *a.AsArray() == *b.AsArray();
    case Kind::kObject: {
      std::vector<const Member*> ma = SortedMembers(*a.AsObject());
      std::vector<const Member*> mb = SortedMembers(*b.AsObject());
      if (ma.size() != mb.size()) return false;
      for (size_t i = 0; i < ma.size(); ++i) {
        if (ma[i]->first != mb[i]->first || ma[i]->second != mb[i]->second) return false;
      }
      return true;
    }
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
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (cc & 0x3F);
  }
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

// Drops the library's "[json.exception.xxx.nnn] " prefix.
std::string LibraryMessage(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m.front() == '[') {
    size_t end = m.find("] ");
    if (end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return SafeMessage(m);
}

// The ordinals (counted from 0 in document order) of the integer tokens
// that are a negative zero. The library hands these over as the integer 0;
// the program's numbers are doubles, for which "-0" is -0.0.
std::unordered_set<size_t> NegativeZeroIntegers(std::string_view text) {
  std::unordered_set<size_t> found;
  if (text.find("-0") == std::string_view::npos) return found;
  size_t ordinal = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      bool integer = true;
      while (i < n && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                       text[i] == '+' || text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
        if (text[i] == '.' || text[i] == 'e' || text[i] == 'E') integer = false;
        ++i;
      }
      if (integer) {
        if (text.substr(start, i - start) == "-0") found.insert(ordinal);
        ++ordinal;
      }
    } else {
      ++i;
    }
  }
  return found;
}

// Builds a Value from the library's SAX events, with an explicit stack so
// that no recursion depends on the input.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::unordered_set<size_t> negativeZeros)
      : negativeZeros_(std::move(negativeZeros)) {}

  bool null() override { return Add(Value()); }
  bool boolean(bool b) override { return Add(Value(b)); }
  bool number_integer(number_integer_t v) override {
    bool negZero = v == 0 && negativeZeros_.count(integerCount_) > 0;
    ++integerCount_;
    return Add(Value(negZero ? -0.0 : static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    ++integerCount_;
    return Add(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return Add(Value(v)); }
  bool string(string_t& s) override { return Add(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value(Object{})); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(Array{})); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = LibraryMessage(ex.what());
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  Value* Insert(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (Array* a = top->AsArray()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    Object* o = top->AsObject();
    o->emplace_back(std::move(key_), std::move(v));
    return &o->back().second;
  }
  bool Add(Value v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(Value v) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "parse error: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    stack_.push_back(Insert(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::unordered_set<size_t> negativeZeros_;
  size_t integerCount_ = 0;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

Result<Value> Parse(std::string_view text, bool whole) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Failure{"parse error at line 1, column 1: a byte-order mark is not JSON"};
  }
  if (whole) {
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
      return Failure{"parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON"};
    }
  }
  Builder builder(NegativeZeroIntegers(text));
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return Failure{LibraryMessage(e.what())};
  }
  if (!ok) {
    return Failure{builder.error().empty() ? std::string("parse error") : builder.error()};
  }
  return std::move(builder.root());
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
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  *exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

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

std::string FormatFixed(double d, int decimals) {
  if (!std::isfinite(d)) return SpecialNumber(d);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, d);
  big.resize(static_cast<size_t>(n));
  return big;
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
  Write(v, 0, &out);
  return out;
}

std::string Text(const Value& v) {
  std::string out;
  AppendText(v, &out);
  return out;
}

}  // namespace json
