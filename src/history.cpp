// The history: finding and taking up a batch, --skip-done's lookup, the
// import of results files and the report's queries.
#include "history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "digest.h"
#include "env.h"
#include "files.h"
#include "history_db.h"
#include "history_schema.h"
#include "json_reader.h"
#include "results_reader.h"
#include "sweep.h"

using namespace history_internal;  // NOLINT: the history's own units

// ---------------------------------------------------------------------------
// Finding and taking up.

// The complete results file of batch `id` that was recorded before being
// published and is there with the recorded bytes: the batch's process ended
// before it could mark the batch finished, so it is marked now (best effort:
// the file tells it either way). "" when there is none.
Result<std::string> History::PublishedFile(int64_t id) {
  Impl& db = *impl_;
  std::vector<std::pair<std::string, std::string>> files;
  Status s = db.Rows(
      "SELECT path, sha256 FROM results_files WHERE batch_id = ? AND complete = 1 "
      "ORDER BY recorded_at DESC LIMIT 16",
      [&](Query& q) { q.Int(id); },
      [&](const Query& q) {
        files.emplace_back(q.TextAt(0), q.TextAt(1));
        return true;
      });
  if (!s.ok()) return s;
  for (const auto& [file, sha] : files) {
    Result<std::string> bytes = ReadWholeFile(file);
    if (!bytes.ok() || Sha256Hex(bytes.value()) != sha) continue;
    Status marked = db.Transaction([&]() -> Status {
      Status st = db.Run("UPDATE results_files SET published = 1 WHERE batch_id = ? AND path = ?",
                         [&](Query& q) { q.Int(id).Text(file); });
      if (!st.ok()) return st;
      return db.Run(
          "UPDATE batches SET ended_at = ?, results_file = ? WHERE id = ? AND ended_at IS NULL",
          [&](Query& q) { q.Int(options_.env->WallSeconds()).Text(file).Int(id); });
    });
    // Its submissions all made: the notes of a finished batch go with it.
    if (marked.ok()) ::unlink(SentPath(id).c_str());
    return file;
  }
  return std::string();
}

Result<BatchSearch> History::FindUnfinished(const std::string& digest, size_t entries) {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  BatchSearch found;
  struct Candidate {
    int64_t id;
    std::string listPath;
    std::string digest;
    int64_t entries;
    std::time_t startedAt;
  };
  auto read = [](std::vector<Candidate>* to) {
    return [to](const Query& q) {
      to->push_back({q.IntAt(0), q.TextAt(1), q.TextAt(2), q.IntAt(3), q.IntAt(4)});
      return true;
    };
  };
  // The newest unfinished batches of the list, and of the other lists those
  // that no later batch of their list finished.
  std::vector<Candidate> mine, others;
  Status s = db.Rows(
      "SELECT id, list_path, list_sha256, entries, started_at FROM batches WHERE kind = 'run' "
      "AND ended_at IS NULL AND list_sha256 = ? ORDER BY id DESC LIMIT 64",
      [&](Query& q) { q.Text(digest); }, read(&mine));
  if (s.ok()) {
    s = db.Rows(
        "SELECT id, list_path, list_sha256, entries, started_at FROM batches AS b WHERE "
        "kind = 'run' AND ended_at IS NULL AND list_sha256 IS NOT ? AND NOT EXISTS (SELECT 1 "
        "FROM batches AS f WHERE f.kind = 'run' AND f.ended_at IS NOT NULL AND "
        "f.list_sha256 = b.list_sha256 AND f.id > b.id) ORDER BY id DESC LIMIT 10",
        [&](Query& q) { q.Text(digest); }, read(&others));
  }
  if (!s.ok()) return s;

  for (const Candidate& c : mine) {
    PassedOver p;
    p.id = c.id;
    std::optional<int64_t> later;
    s = db.Rows(
        "SELECT min(id) FROM batches WHERE kind = 'run' AND ended_at IS NOT NULL AND "
        "list_sha256 = ? AND id > ?",
        [&](Query& q) { q.Text(digest).Int(c.id); },
        [&](const Query& q) {
          later = q.OptIntAt(0);
          return false;
        });
    if (!s.ok()) return s;
    Result<std::string> published = later ? std::string() : PublishedFile(c.id);
    if (!published.ok()) return published.status();
    if (later) {
      p.why = PassedOver::kSuperseded;
      p.by = *later;
    } else if (!published.value().empty()) {
      p.why = PassedOver::kPublished;
      p.resultsFile = published.value();
    } else if (found.match) {
      p.why = PassedOver::kNewerUnfinished;
      p.by = found.match->id;
    } else if (c.entries < 0 || static_cast<uint64_t>(c.entries) != entries) {
      p.why = PassedOver::kOtherLength;
    } else {
      BatchState state;
      state.id = c.id;
      state.digest = digest;
      state.listPath = c.listPath;
      state.entries = entries;
      state.startedAt = c.startedAt;
      s = db.LoadState(c.id, entries, &state);
      if (!s.ok()) return s;
      AddSentNotes(c.id, &state);
      found.match = std::move(state);
      continue;
    }
    found.passedOver.push_back(p);
  }
  for (const Candidate& c : others) {
    Result<std::string> published = PublishedFile(c.id);
    if (!published.ok()) return published.status();
    if (published.value().empty()) found.others.push_back({c.id, c.listPath, c.digest, c.startedAt});
  }
  return found;
}

Result<History::TakenUp> History::TakeUp(int64_t id, size_t entries) {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  const Language lang = options_.language;
  const std::string label = Say(lang, Msg::kBatchLabel, {std::to_string(id)});
  Result<std::unique_ptr<FileLock>> owner = options_.env->LockFile(LockPath(id));
  if (owner.Is(Code::kBusy)) return Failure{Say(lang, Msg::kBatchBusy, {label}), Code::kBusy};
  if (!owner.ok()) return Failure{Say(lang, Msg::kBatchNotTaken, {label, owner.failure()})};
  TakenUp taken;
  Status s = db.Transaction([&]() -> Status {
    bool found = false;
    std::optional<int64_t> ended;
    int64_t claimed = -1;
    std::string kind;
    Status st = db.Rows(
        "SELECT ended_at, entries, kind, list_path, list_sha256, started_at FROM batches "
        "WHERE id = ?",
        [&](Query& q) { q.Int(id); },
        [&](const Query& q) {
          found = true;
          ended = q.OptIntAt(0);
          claimed = q.IntAt(1);
          kind = q.TextAt(2);
          taken.state.listPath = q.TextAt(3);
          taken.state.digest = q.TextAt(4);
          taken.state.startedAt = q.IntAt(5);
          return false;
        });
    if (!st.ok()) return st;
    if (!found || kind != "run") return Failure{Say(lang, Msg::kBatchMissing, {label})};
    if (ended) return Failure{Say(lang, Msg::kBatchFinished, {label})};
    if (claimed < 0 || static_cast<uint64_t>(claimed) != entries) {
      return Failure{Say(lang, Msg::kBatchOtherLength,
                         {label, std::to_string(claimed), std::to_string(entries)})};
    }
    st = db.Run("UPDATE batches SET runs = runs + 1 WHERE id = ?", [&](Query& q) { q.Int(id); });
    if (!st.ok()) return st;
    taken.state.id = id;
    taken.state.entries = entries;
    return db.LoadState(id, entries, &taken.state);
  });
  if (!s.ok()) return s;
  AddSentNotes(id, &taken.state);
  taken.batch.reset(new HistoryBatch(this, id, LockPath(id), std::move(owner.value())));
  return taken;
}

// ---------------------------------------------------------------------------
// Lookups, import and the report's queries.

Result<std::optional<PriorSuccess>> History::FindSuccess(const std::string& expression,
                                                         const SimulationSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<PriorSuccess> found;
  Status s = impl_->Lookup(
      FindSuccessSql(), [&](Query& q) { q.Text(expression).Text(SubmittedSettingsJson(settings)); },
      [&](const Query& q) {
        PriorSuccess p;
        p.batchId = q.IntAt(0);
        p.position = static_cast<size_t>(q.IntAt(1));
        p.record = ReadRecord(q, 2);
        p.record.Expression = expression;
        found = std::move(p);
        return false;
      });
  if (!s.ok()) return s;
  return found;
}

Status History::FindSuccesses(
    size_t count, const std::function<std::pair<std::string, std::string>(size_t)>& key,
    const std::function<void(size_t, PriorSuccess&&)>& found) {
  // The keys in a table of the connection's own (in memory), joined with
  // the successes: one statement for the list, not one per entry.
  // The row found, or (a file with references: every file this program
  // writes) the simulation's own row when the one found is a reference.
  auto selectOf = [](const char* row) {
    std::string columns;
    for (const std::string& c : RecordColumns()) columns += ", e." + c;
    return std::string("SELECT w.k, w.expression, ") + row + columns +
           " FROM temp.wanted_successes AS w JOIN entries AS e ON e.rowid = (SELECT rowid FROM "
           "entries WHERE expression = w.expression AND settings = w.settings AND status = "
           "'success'" +
           kBestSuccessOrder + ") ORDER BY w.k";
  };
  static const std::string select = selectOf("e.batch_id, e.position, 0");
  static const std::string selectSource = selectOf(
      "coalesce(e.reused_batch, e.batch_id), coalesce(e.reused_position, e.position), 1");
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  Status s = db.Exec("PRAGMA temp_store = MEMORY", "read");
  if (s.ok()) s = db.Exec("BEGIN", "read");
  if (!s.ok()) return s;
  bool references = false;
  s = db.Rows(
      "SELECT 1 FROM pragma_table_info('entries') WHERE name = 'reused_batch'", [](Query&) {},
      [&](const Query&) {
        references = true;
        return false;
      });
  if (s.ok()) s = db.Exec(
      "CREATE TEMP TABLE IF NOT EXISTS wanted_successes (k INTEGER PRIMARY KEY, "
      "expression TEXT NOT NULL, settings TEXT NOT NULL)",
      "read");
  if (s.ok()) s = db.Exec("DELETE FROM temp.wanted_successes", "read");
  for (size_t k = 0; s.ok() && k < count; ++k) {
    const std::pair<std::string, std::string> wanted = key(k);
    s = db.Run("INSERT INTO temp.wanted_successes VALUES (?, ?, ?)", [&](Query& q) {
      q.Int(static_cast<int64_t>(k)).Text(wanted.first).Text(wanted.second);
    });
  }
  if (s.ok()) {
    s = db.Rows(
        references ? selectSource : select, [](Query&) {},
        [&](const Query& q) {
          PriorSuccess p;
          p.batchId = q.IntAt(2);
          p.position = static_cast<size_t>(q.IntAt(3));
          p.source = q.IntAt(4) != 0;
          p.record = ReadRecord(q, 5);
          p.record.Expression = q.TextAt(1);
          found(static_cast<size_t>(q.IntAt(0)), std::move(p));
          return true;
        });
  }
  if (s.ok()) s = db.Exec("DELETE FROM temp.wanted_successes", "read");
  if (s.ok()) s = db.ReadKept();
  if (s.ok()) s = db.Exec("COMMIT", "read");
  if (!s.ok() && db.db() != nullptr && sqlite3_get_autocommit(db.db()) == 0) {
    history_internal::Exec(db.db(), "ROLLBACK");
  }
  return s;
}

namespace {

// The batch that knows a results file by its bytes' SHA-256 (?1): its
// import, its record as a batch's results file (published, or about to be
// when the process ended: the same bytes are that batch's file), or a file
// read before.
const char kKnownFileSql[] =
    "SELECT batch_id FROM imports WHERE sha256 = ?1 UNION ALL "
    "SELECT batch_id FROM results_files WHERE sha256 = ?1 UNION ALL "
    "SELECT batch_id FROM files WHERE sha256 = ?1";

// `path` as one text for every spelling of it: absolute, without `.`, `..`
// or repeated slashes, symbolic links resolved.
std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return ec ? path : p.string();
}

// A file's size and modification time (nanoseconds); false when it cannot be
// looked at.
bool SizeAndTime(const std::string& path, int64_t* size, int64_t* modified) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  *modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// A record's identity, for all the records of a file at once: ?1 is a JSON
// list with one element per record, and each row gives a record's index in
// it and the row that holds its simulation (a reference resolved to its
// source). Successes are known by their alpha ID (the element, or null).
// Failures without one by SameFailureCondition: their time, expression and
// message, and their settings when both the record and the row have them
// (the element [timestamp, expression, message, settings], or null;
// settings null when the record has none or RecordSettingsForms does not
// know them). A record or a row without settings (a plain run's results
// file, an import made before imports kept them) stays known by the other
// three; of the rows that fit, one with the record's very settings comes
// first.
const char kSameSuccessSql[] =
    "SELECT j.key, coalesce(o.reused_batch, o.batch_id), coalesce(o.reused_position, "
    "o.position) FROM json_each(?1) AS j JOIN entries AS o ON o.rowid = (SELECT p.rowid FROM "
    "entries AS p WHERE p.alpha_id = j.value AND p.status IS NOT NULL ORDER BY p.figures DESC, "
    "p.batch_id, p.position LIMIT 1) WHERE j.type = 'text'";
const std::string& SameFailureSql() {
  static const std::string sql = [] {
    const std::string row =
        "(SELECT p.rowid FROM entries AS p WHERE " +
        SameFailureCondition("p", "j.value ->> 0", "j.value ->> 1", "j.value ->> 2",
                             "j.value ->> 3") +
        " AND p.alpha_id IS NULL";
    return "SELECT j.key, coalesce(o.reused_batch, o.batch_id), coalesce(o.reused_position, "
           "o.position) FROM json_each(?1) AS j JOIN entries AS o ON o.rowid = coalesce(" +
           row + " AND p.settings = j.value ->> 3 LIMIT 1), " + row +
           " LIMIT 1)) WHERE j.type = 'array'";
  }();
  return sql;
}

// A record's settings as the history keeps and compares them: `forms` made
// those settings (their text is that of a batch's rows, the `settings`
// column), when the record carries them all (KnownRecordSettings); null
// when it does not.
const SettingsForms* RecordSettingsForms(const SimulationResult& r, SettingsForms& forms) {
  if (!r.Settings) return nullptr;
  std::optional<SimulationSettings> known = KnownRecordSettings(*r.Settings);
  return known ? &forms.Of(*known) : nullptr;
}

// `s` as a JSON string for SQLite's JSON functions, its bytes as they are
// (but the few a JSON string must escape), so that it reads back the same.
void AppendSqlJsonString(const std::string& s, std::string* out) {
  out->push_back('"');
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (u < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out->append("\\u00");
      out->push_back(hex[u >> 4]);
      out->push_back(hex[u & 15]);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

}  // namespace

Result<History::Imported> History::Import(const std::string& resultsFile) {
  const std::string canonical = CanonicalPath(resultsFile);
  int64_t size = 0, modified = 0;
  const bool looked = SizeAndTime(canonical, &size, &modified);
  if (looked) {
    // A file met before, unchanged, costs a lookup: it is not read again.
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<int64_t> batch;
    bool met = false;
    Status s = impl_->Rows(
        "SELECT batch_id FROM files WHERE path = ? AND size = ? AND modified_ns = ?",
        [&](Query& q) { q.Text(canonical).Int(size).Int(modified); },
        [&](const Query& q) {
          met = true;
          batch = q.OptIntAt(0);
          return false;
        });
    if (!s.ok()) return s;
    if (met) {
      Imported imported;
      imported.already = true;
      imported.batchId = batch.value_or(0);
      return imported;
    }
  }
  Result<std::string> bytes = ReadWholeFile(resultsFile);
  if (!bytes.ok()) return bytes.status();
  const std::string sha = Sha256Hex(bytes.value());
  // A file met before under another name, or rewritten with the same
  // bytes, costs its hash, not its parse.
  {
    std::lock_guard<std::mutex> lock(mu_);
    Result<std::optional<int64_t>> known = KnownFile(sha);
    if (!known.ok()) return known.status();
    if (known.value()) {
      Imported imported;
      imported.locked = !NoteFile(canonical, sha, *known.value());
      imported.already = true;
      imported.read = true;
      imported.batchId = *known.value();
      return imported;
    }
  }
  Result<std::vector<SimulationResult>> records =
      ParseResultsFile(bytes.value(), nullptr, options_.language);
  if (!records.ok()) return Failure{"import " + resultsFile + ": " + records.failure()};
  const std::vector<SimulationResult>& list = records.value();
  Result<Imported> imported = Import(resultsFile, sha, list.size(),
                                     [&](size_t i) -> const SimulationResult& { return list[i]; });
  if (imported.ok()) imported.value().read = true;
  return imported;
}

Result<std::optional<int64_t>> History::KnownFile(const std::string& sha) {
  std::optional<int64_t> batch;
  Status s = impl_->Rows(kKnownFileSql, [&](Query& b) { b.Text(sha); },
                         [&](const Query& r) {
                           batch = r.IntAt(0);
                           return !r.IsNull(0) ? false : true;
                         });
  if (!s.ok()) return s;
  return batch;
}

bool History::NoteFile(const std::string& canonical, const std::string& sha, int64_t batch) {
  int64_t size = 0, modified = 0;
  if (!SizeAndTime(canonical, &size, &modified)) return true;
  // Best effort: a file not noted is only read again.
  Status s = impl_->Run(
      "INSERT INTO files (path, size, modified_ns, sha256, batch_id) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (path) DO UPDATE SET size = excluded.size, modified_ns = excluded.modified_ns, "
      "sha256 = excluded.sha256, batch_id = excluded.batch_id",
      [&](Query& q) {
        q.Text(canonical).Int(size).Int(modified).Text(sha);
        batch != 0 ? q.Int(batch) : q.Null();
      });
  return !s.Is(Code::kLocked);
}

Result<std::vector<History::Same>> History::SameSimulations(
    size_t count, const std::function<const SimulationResult&(size_t)>& record) {
  // Looked up for the whole file in one statement for the successes and
  // one for the failures.
  Impl& db = *impl_;
  std::vector<Same> same(count);
  std::string alphas = "[", failures = "[";
  SettingsForms forms;
  for (size_t i = 0; i < count; ++i) {
    const SimulationResult& r = record(i);
    if (i > 0) {
      alphas.push_back(',');
      failures.push_back(',');
    }
    if (!r.AlphaID.empty()) {
      AppendSqlJsonString(r.AlphaID, &alphas);
    } else {
      alphas.append("null");
    }
    if (r.AlphaID.empty() && r.State == "failed") {
      failures.push_back('[');
      AppendSqlJsonString(r.Timestamp, &failures);
      failures.push_back(',');
      AppendSqlJsonString(r.Expression, &failures);
      failures.push_back(',');
      if (r.Message.empty()) {
        failures.append("null");
      } else {
        AppendSqlJsonString(r.Message, &failures);
      }
      failures.push_back(',');
      if (const SettingsForms* settings = RecordSettingsForms(r, forms)) {
        AppendSqlJsonString(settings->text(), &failures);
      } else {
        failures.append("null");
      }
      failures.push_back(']');
    } else {
      failures.append("null");
    }
  }
  alphas.push_back(']');
  failures.push_back(']');
  for (const std::string* list : {&alphas, &failures}) {
    Status q = db.Rows(
        list == &alphas ? std::string(kSameSuccessSql) : SameFailureSql(), [&](Query& b) { b.Text(*list); },
        [&](const Query& q) {
          const int64_t i = q.IntAt(0);
          if (i >= 0 && static_cast<uint64_t>(i) < count && !same[i]) {
            same[i] = std::make_pair(q.IntAt(1), q.IntAt(2));
          }
          return true;
        });
    if (!q.ok()) return q;
  }
  return same;
}

Result<History::Held> History::Holding(
    const std::string& resultsFile, const std::string& sha, size_t count,
    const std::function<const SimulationResult&(size_t)>& record) {
  const std::string canonical = CanonicalPath(resultsFile);
  int64_t size = 0, modified = 0;
  const bool looked = SizeAndTime(canonical, &size, &modified);
  std::lock_guard<std::mutex> lock(mu_);
  Held held;
  if (looked) {
    Status s = impl_->Rows(
        "SELECT 1 FROM files WHERE path = ? AND size = ? AND modified_ns = ?",
        [&](Query& q) { q.Text(canonical).Int(size).Int(modified); },
        [&](const Query&) {
          held.file = true;
          return false;
        });
    if (!s.ok()) return s;
  }
  if (!held.file) {
    Result<std::optional<int64_t>> known = KnownFile(sha);
    if (!known.ok()) return known.status();
    held.file = known.value().has_value();
  }
  if (held.file) return held;
  Result<std::vector<Same>> same = SameSimulations(count, record);
  if (!same.ok()) return same.status();
  held.records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    held.records.push_back(same.value()[i].has_value() || NoOutcome(record(i)));
  }
  return held;
}

Result<History::Imported> History::Import(
    const std::string& resultsFile, const std::string& sha, size_t count,
    const std::function<const SimulationResult&(size_t)>& record) {
  struct stat st;
  std::time_t written = ::stat(resultsFile.c_str(), &st) == 0 ? st.st_mtime : 0;
  const std::string canonical = CanonicalPath(resultsFile);

  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  Imported imported;
  static const std::string insertEntry =
      "INSERT INTO entries (batch_id, position, expression, settings, " +
      JoinColumns(SettingColumnNames()) + ", " + JoinColumns(RecordColumns()) +
      ", reused_batch, reused_position) VALUES (" +
      Placeholders(6 + SettingColumns().size() + RecordColumns().size()) + ")";
  Status s = db.Transaction([&]() -> Status {
    Result<std::optional<int64_t>> known = KnownFile(sha);
    if (!known.ok()) return known.status();
    if (known.value()) {
      imported.already = true;
      imported.batchId = *known.value();
      return Status::Ok();
    }
    // Each record's simulation, when the history holds it already.
    Result<std::vector<Same>> found = SameSimulations(count, record);
    if (!found.ok()) return found.status();
    const std::vector<Same>& same = found.value();
    size_t fresh = 0;
    int64_t firstKnown = 0;
    // A record of no simulation's outcome (never sent, or cut short by an
    // interrupt) is left out.
    std::vector<bool> unsent(count);
    for (size_t i = 0; i < count; ++i) {
      unsent[i] = NoOutcome(record(i));
      if (!same[i] && !unsent[i]) ++fresh;
      if (same[i] && firstKnown == 0) firstKnown = same[i]->first;
    }
    const std::time_t now = options_.env->WallSeconds();
    if (fresh == 0 && count > 0) {
      // Every record is one the history holds (or of no simulation): the
      // file adds nothing.
      imported.already = true;
      imported.batchId = firstKnown;
      NoteFile(canonical, sha, firstKnown);
      return Status::Ok();
    }
    Status q = db.Run(
        "INSERT INTO batches (kind, ended_at, entries, runs, results_file) "
        "VALUES ('import', ?, ?, 0, ?)",
        [&](Query& b) {
          b.Int(written != 0 ? written : now).Int(static_cast<int64_t>(count));
          b.Text(resultsFile);
        });
    if (!q.ok()) return q;
    imported.batchId = sqlite3_last_insert_rowid(db.db());
    SettingsForms forms;
    for (size_t i = 0; i < count; ++i) {
      if (unsent[i]) continue;
      const SimulationResult& r = record(i);
      q = db.Run(insertEntry, [&](Query& b) {
        b.Int(imported.batchId).Int(static_cast<int64_t>(i + 1)).Text(r.Expression);
        // The record's settings when it carries them, as a batch's rows keep theirs.
        if (const SettingsForms* settings = RecordSettingsForms(r, forms)) {
          b.Text(settings->text());
          for (const json::Member& m : *settings->value().AsObject()) b.Value(m.second);
        } else {
          for (size_t k = 0; k <= SettingColumns().size(); ++k) b.Null();
        }
        BindRecord(b, r);
        if (same[i]) {
          b.Int(same[i]->first).Int(same[i]->second);
        } else {
          b.Null().Null();
        }
      });
      if (!q.ok()) return q;
    }
    imported.records = fresh;
    q = db.Run("INSERT INTO imports (path, sha256, batch_id, imported_at) VALUES (?, ?, ?, ?)",
               [&](Query& b) { b.Text(canonical).Text(sha).Int(imported.batchId).Int(now); });
    if (!q.ok()) return q;
    NoteFile(canonical, sha, imported.batchId);
    return Status::Ok();
  });
  if (!s.ok()) return s.AsFailure();
  return imported;
}

Result<std::vector<BatchInfo>> History::Batches() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<BatchInfo> batches;
  Status s = impl_->Rows(
      "SELECT id, kind, started_at, ended_at, list_path, list_sha256, entries, options, runs, "
      "results_file FROM batches ORDER BY id",
      [](Query&) {},
      [&](const Query& q) {
        BatchInfo b;
        b.id = q.IntAt(0);
        b.kind = q.TextAt(1);
        if (auto v = q.OptIntAt(2)) b.startedAt = *v;
        if (auto v = q.OptIntAt(3)) b.endedAt = *v;
        b.listPath = q.TextAt(4);
        b.listDigest = q.TextAt(5);
        b.entries = static_cast<size_t>(std::max<int64_t>(0, q.IntAt(6)));
        b.options = q.TextAt(7);
        b.runs = q.IntAt(8);
        b.resultsFile = q.TextAt(9);
        batches.push_back(std::move(b));
        return true;
      });
  if (!s.ok()) return s;
  return batches;
}

Status History::ForEachRow(const std::function<void(const HistoryRow&)>& each,
                           std::optional<int64_t> only) {
  std::lock_guard<std::mutex> lock(mu_);
  static const std::string columns = "SELECT batch_id, position, expression, type, settings, "
                                     "progress_url, " +
                                     JoinColumns(RecordColumns()) + " FROM simulations ";
  static const std::string all =
      columns + "WHERE status IS NOT NULL ORDER BY batch_id, position";
  static const std::string one =
      columns + "WHERE status IS NOT NULL AND batch_id = ? ORDER BY position";
  HistoryRow row;
  return impl_->Rows(
      only ? one : all,
      [&](Query& q) {
        if (only) q.Int(*only);
      },
      [&](const Query& q) {
        row.batchId = q.IntAt(0);
        row.position = static_cast<size_t>(q.IntAt(1));
        row.type = q.TextAt(3);
        // A batch's rows share their settings: read again only when they change.
        if (q.IsNull(4)) {
          row.settings = json::Value();
          row.settingsText.clear();
        } else if (std::string text = q.TextAt(4); text != row.settingsText || row.settings.IsNull()) {
          Result<json::Value> v = json::ParseDocument(text);
          row.settings = v.ok() ? std::move(v.value()) : json::Value();
          row.settingsText = std::move(text);
        }
        row.progressURL = q.TextAt(5);
        row.record = ReadRecord(q, 6);
        row.record.Expression = q.TextAt(2);
        each(row);
        return true;
      });
}
