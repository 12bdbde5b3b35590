// The JSON reader with the writers and the default text form behind it:
// whatever the reader accepts, both writers write so that it reads back to
// an equal value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool whole : {true, false}) {
    Result<json::Value> v = whole ? json::ParseDocument(text) : json::ParseFirstValue(text);
    if (!v.ok()) continue;
    (void)json::Text(v.value());
    for (const std::string& written :
         {json::WriteCompact(v.value()), json::WriteIndented(v.value())}) {
      Result<json::Value> back = json::ParseDocument(written);
      if (!back.ok() || back.value() != v.value()) __builtin_trap();
    }
  }
  return 0;
}
