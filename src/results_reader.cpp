#include "results_reader.h"

#include <utility>

#include "json_reader.h"

Result<std::vector<SimulationResult>> ParseResultsFile(std::string_view text) {
  Result<json::Value> doc = json::ParseDocument(text);
  if (!doc.ok()) return Failure{"不是 JSON: " + doc.failure()};
  const json::Array* a = doc.value().AsArray();
  if (a == nullptr) return Failure{"不是结果文件: 不是记录的列表"};
  std::vector<SimulationResult> records;
  for (size_t i = 0; i < a->size(); ++i) {
    Result<SimulationResult> r = DecodeResultRecord((*a)[i]);
    if (!r.ok()) {
      return Failure{"不是结果文件: 第 " + std::to_string(i + 1) + " 条记录: " + r.failure()};
    }
    records.push_back(std::move(r.value()));
  }
  return records;
}
