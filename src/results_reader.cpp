#include "results_reader.h"

#include <cstdint>
#include <utility>

#include "json_reader.h"
#include "json_writer.h"
#include "utf8.h"

namespace {

std::string FileBatch(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0) {
    base.resize(base.size() - 5);
  }
  return base;
}

}  // namespace

std::string ReportRow::BatchName() const { return batch.empty() ? FileBatch(file) : batch; }

ReportRow RowFromResultsFile(const std::string& path, SimulationResult record,
                             std::string settings) {
  ReportRow row{WellFormedUtf8(path), std::move(record), "", std::move(settings)};
  row.batch = FileBatch(row.file);
  return row;
}

bool IsWellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string WellFormedUtf8(std::string_view s) {
  if (IsWellFormedUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<std::vector<SimulationResult>> ParseResultsFile(std::string_view text,
                                                       std::vector<std::string>* settings,
                                                       Language lang) {
  Result<json::Value> doc = json::ParseDocument(text);
  if (!doc.ok()) return Failure{Say(lang, Msg::kNotJson, {doc.failure()})};
  const json::Array* a = doc.value().AsArray();
  if (a == nullptr) return Failure{Say(lang, Msg::kNotRecordList)};
  std::vector<SimulationResult> records;
  records.reserve(a->size());
  if (settings != nullptr) settings->assign(a->size(), std::string());
  for (size_t i = 0; i < a->size(); ++i) {
    Result<SimulationResult> r = DecodeResultRecord((*a)[i]);
    if (!r.ok()) {
      return Failure{Say(lang, Msg::kNotRecord, {std::to_string(i + 1), r.failure()})};
    }
    const json::Value* s = settings != nullptr ? (*a)[i].Find("settings") : nullptr;
    if (s != nullptr && !s->IsNull()) {
      if (!s->IsObject()) {
        return Failure{
            Say(lang, Msg::kNotRecord, {std::to_string(i + 1), "\"settings\" is not an object"})};
      }
      (*settings)[i] = json::WriteCompact(*s);
    }
    records.push_back(std::move(r.value()));
  }
  return records;
}
