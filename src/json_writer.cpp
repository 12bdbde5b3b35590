/*
 * Turns a json::Value tree into JSON text by appending to a string the caller owns. The three
 * public functions differ only in the level they start Write with: -1 for compact, 0 or more for
 * indented. Write recurses through arrays and objects, and hands strings and member names to
 * WriteString and doubles to JsonNumber. No state outlives a call.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "format.h"
#include "utf8.h"

namespace json {

namespace {

// A double in JSON: fixed notation from 1e-6 up to below 1e21 (and zero),
// exponent form otherwise.
std::string JsonNumber(double d) {
  if (!std::isfinite(d)) return "null";  // never produced: doubles come from readers and clocks
  // Zero leaves early, keeping its sign: -0.0 equals 0 but is written "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  ShortestDecimal n = ShortestDigits(d);
  double a = std::fabs(d);
  // The magnitude picks the notation, so -5 and 5 are treated alike and the minus is put in front
  // afterwards.
  std::string body = (a < 1e-6 || a >= 1e21) ? ExponentNotation(n, 1) : FixedNotation(n);
  return d < 0 ? "-" + body : body;
}

void WriteString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  // The index moves by one for ASCII and by the sequence's length otherwise, so the loop header
  // has no step.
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
    // Level 2 gives four blanks.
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
      // Empty containers return before any line break, so they stay on one line in the indented
      // form too.
      if (a.empty()) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out->push_back(',');
        if (indented) newline(level + 1);
        // -1 is passed down unchanged, which keeps nested values compact.
        Write(a[i], indented ? level + 1 : -1, out);
      }
      // The closing bracket goes back to the container's own level, one less than its elements.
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

// With level 1, inner lines start at four blanks and the closing bracket at two. A negative level
// would give the compact form.
void AppendIndented(const Value& v, int level, std::string* out) { Write(v, level, out); }

}  // namespace json
