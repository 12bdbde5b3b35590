// The program's JSON writers: a value as JSON text, compact or indented.
// Texts are escaped so that the output is well-formed UTF-8 and safe to put
// in a page (<, >, & and U+2028/U+2029 as escapes, a byte outside
// well-formed UTF-8 as \ufffd); members are written in the order they were
// added; a double in its shortest digits that read back to it (fixed from
// 1e-6 up to below 1e21, exponent form otherwise). Pure; safe from any
// thread.
#ifndef TAVRIN_JSON_WRITER_H_
#define TAVRIN_JSON_WRITER_H_

#include <string>

#include "json_value.h"

namespace json {

// The compact form: no blanks or line breaks between tokens.
std::string WriteCompact(const Value& v);
// The indented form: two blanks per level, no prefix, "{}"/"[]" for empty
// containers, no final line break.
std::string WriteIndented(const Value& v);
// Appends the indented form of `v` as it stands at nesting level `level`
// of an enclosing value (its inner lines indented for that level, its
// first line not): a long list written an element at a time.
void AppendIndented(const Value& v, int level, std::string* out);

}  // namespace json

#endif  // TAVRIN_JSON_WRITER_H_
