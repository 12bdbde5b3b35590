// The program's JSON reader, over a ByteSource: a whole document, the first
// value of a response body, or a list handed over element by element. The
// functions keep no state between calls; each call reads its source alone.
#ifndef TAVRIN_JSON_READER_H_
#define TAVRIN_JSON_READER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "json_source.h"
#include "json_value.h"
#include "result.h"

namespace json {

// Deepest nesting of lists and objects that the reader accepts.
constexpr int kMaxDepth = 1000;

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

}  // namespace json

#endif  // TAVRIN_JSON_READER_H_
