/*
 * Writes a value as display text by recursion: AppendText adds every nested part to one shared
 * string, which ValueText creates and returns. Numbers of kind kNumber get their form from
 * NumberText.
 */
#include "value_text.h"

#include <cmath>
#include <vector>

#include "format.h"

using json::Array;
using json::Kind;
using json::Member;
using json::Value;

namespace {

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
      std::vector<const Member*> members = json::MembersByName(*v.AsObject());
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

std::string ValueText(const Value& v) {
  std::string out;
  AppendText(v, &out);
  return out;
}

std::string NumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Negative zero equals 0, so only signbit can tell the two apart.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  ShortestDecimal n = ShortestDigits(d);
  // The exponent picks the form: 1000000 has exponent 6 and becomes "1e+06", while 0.0001 has -4
  // and stays fixed. The body carries no sign; the return adds it.
  std::string body =
      (n.exponent < -4 || n.exponent >= 6) ? ExponentNotation(n, 2) : FixedNotation(n);
  return d < 0 ? "-" + body : body;
}
