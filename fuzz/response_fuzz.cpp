// A platform answer: a body fed to the figures extraction and to the
// final-answer judgement, and the same bytes as a Retry-After value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format.h"
#include "json_writer.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<json::Value> v = DecodeObjectBody(body);
  if (v.ok()) {
    if (!v.value().IsObject()) __builtin_trap();
    PerformanceMetrics m = ExtractMetrics(v.value());
    (void)json::WriteIndented(ToJson(m));
    FinalAnswer a = JudgeFinalAnswer(v.value());
    (void)a;
  }
  double wait = ParseRetryAfter(std::string(body));
  (void)FormatFixed(wait, 2);
  (void)formatTime(wait);
  return 0;
}
