/*
 * Turns the text of a results file back into records and ties each to its file and batch.
 * ParseResultsFile only collects what ReadResultsFile hands over; the latter runs one callback per
 * array element, which decodes the record, takes its settings when asked and passes it on. That
 * callback answers ok even for a bad record and notes the failure aside, so faulty JSON further on
 * is what gets reported. NoOutcome works on a decoded record alone.
 */
#include "results_reader.h"

#include <cstdint>
#include <functional>
#include <utility>

#include "json_reader.h"
#include "json_writer.h"
#include "utf8.h"

namespace {

// Cuts the directory and one ".json": "runs/a.json" gives "a". A base that is just ".json" stays
// whole, since the size must exceed 5, and so does not end up as an empty name.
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
  // Taken from the repaired row.file, not from `path`, so that the batch name is well-formed UTF-8
  // too.
  row.batch = FileBatch(row.file);
  return row;
}

// ASCII bytes skip the decoder; elsewhere a length of 0 from DecodeUtf8 marks a malformed
// sequence. Empty text counts as well-formed.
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
    // Only one byte is passed over, so decoding starts afresh at the next one and a good character
    // after a bad byte survives: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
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

Status ReadResultsFile(std::string_view text, const std::function<void(SimulationResult&&)>& add,
                       std::vector<std::string>* settings, Language lang) {
  // Each record is decoded as soon as it is read and its JSON dropped: the
  // file's whole tree is never held. A record that is not one is told only
  // once the whole text is known to be JSON, as when the text is read first.
  if (settings != nullptr) settings->clear();
  std::string recordFailure;
  json::ByteSource src(text);
  bool isArray = false;
  json::Value other;
  Status parsed = json::ParseArrayElements(
      src,
      [&](json::Value&& v, size_t i) -> Status {
        // Only the first bad record is kept for the message. Later elements are still parsed, to
        // check the JSON, but neither decoded nor handed on.
        if (!recordFailure.empty()) return Status::Ok();
        Result<SimulationResult> r = DecodeResultRecord(v);
        if (!r.ok()) {
          recordFailure = Say(lang, Msg::kNotRecord, {std::to_string(i + 1), r.failure()});
          return Status::Ok();
        }
        if (settings != nullptr) {
          const json::Value* s = v.Find("settings");
          std::string compact;
          if (s != nullptr && !s->IsNull()) {
            if (!s->IsObject()) {
              recordFailure = Say(lang, Msg::kNotRecord,
                                {std::to_string(i + 1), "\"settings\" is not an object"});
              return Status::Ok();
            }
            compact = json::WriteCompact(*s);
          }
          // Pushed just before add, and only for a record that passed every check, so settings[k]
          // belongs to the k-th record handed over.
          settings->push_back(std::move(compact));
        }
        add(std::move(r.value()));
        return Status::Ok();
      },
      &isArray, &other);
  if (!parsed.ok()) return Failure{Say(lang, Msg::kNotJson, {parsed.failure()})};
  if (!isArray) return Failure{Say(lang, Msg::kNotRecordList)};
  if (!recordFailure.empty()) return Failure{recordFailure};
  return Status::Ok();
}

Result<std::vector<SimulationResult>> ParseResultsFile(std::string_view text,
                                                       std::vector<std::string>* settings,
                                                       Language lang) {
  std::vector<SimulationResult> records;
  Status s = ReadResultsFile(
      text, [&](SimulationResult&& r) { records.push_back(std::move(r)); }, settings, lang);
  if (!s.ok()) return s;
  return records;
}

// The fields rule out real outcomes first; then the message is tried in both languages, as the
// file may come from a run in either. The unsent text is built with an empty argument and matched
// as a prefix, which needs that argument to stand last in the message; the interrupt text must
// match whole.
bool NoOutcome(const SimulationResult& record) {
  if (record.State != "failed" || !record.AlphaID.empty() || record.Metrics) return false;
  for (Language lang : {Language::kZh, Language::kEn}) {
    const std::string said = Say(lang, Msg::kNotSentUnmarked, {""});
    if (record.Message.compare(0, said.size(), said) == 0) return true;
    if (record.Message == Say(lang, Msg::kInterrupted)) return true;
  }
  return false;
}
