// The JSON reader with the writers and the default text form behind it:
// whatever the reader accepts, both writers write so that it reads back to
// an equal value; and the same bytes read in pieces (of a size taken from
// the first byte) give the same verdict, value and failure text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_pieces.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "value_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool whole : {true, false}) {
    Result<json::Value> v = whole ? json::ParseDocument(text) : json::ParseFirstValue(text);
    JsonPieces src(std::string(text), size > 0 ? 1 + data[0] % 7 : 1);
    Result<json::Value> p = whole ? json::ParseDocument(src) : json::ParseFirstValue(src);
    if (p.ok() != v.ok()) __builtin_trap();
    if (!v.ok()) {
      if (p.failure() != v.failure()) __builtin_trap();
      continue;
    }
    if (json::WriteCompact(p.value()) != json::WriteCompact(v.value())) __builtin_trap();
    (void)ValueText(v.value());
    for (const std::string& written :
         {json::WriteCompact(v.value()), json::WriteIndented(v.value())}) {
      Result<json::Value> back = json::ParseDocument(written);
      if (!back.ok() || back.value() != v.value()) __builtin_trap();
    }
  }
  return 0;
}
