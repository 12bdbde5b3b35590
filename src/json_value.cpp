/*
 * Implements lookup, appending and comparison for JSON values. Objects are plain member lists that
 * may repeat a name, so Find and MembersByName each settle on the last one. Equality relies on
 * MembersByName to ignore member order, and recurses through nested values.
 */
#include "json_value.h"

#include <algorithm>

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

// The pointers refer into `o`, which must outlive the result and stay unmodified meanwhile.
std::vector<const Member*> MembersByName(const Object& o) {
  std::vector<const Member*> members;
  members.reserve(o.size());
  for (const Member& m : o) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    // The stable sort keeps equal names in added order, so the last of a run is the latest: a:1,
    // b:2, a:3 sorts to a:1, a:3, b:2 and yields a:3, b:2.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

bool operator==(const Value& a, const Value& b) {
  // Comes before the kind test so that the integer 1 equals the double 1.0.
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
      std::vector<const Member*> ma = MembersByName(*a.AsObject());
      std::vector<const Member*> mb = MembersByName(*b.AsObject());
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

}  // namespace json
