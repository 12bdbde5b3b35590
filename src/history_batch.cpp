// The history: a batch begun and its steps, each committed durably.
#include "history.h"

#include <fcntl.h>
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
#include "json_writer.h"
#include "json_reader.h"
#include "results_reader.h"

using namespace history_internal;  // NOLINT: the history's own units

// ---------------------------------------------------------------------------
// A batch in flight.

size_t BatchState::Done() const {
  size_t n = 0;
  for (const auto& r : records) n += r ? 1 : 0;
  return n;
}

// The three vectors run in step, one slot per entry, so locations and records must be at least as
// long as submitting. Slots count from 0 and the result from 1: with slots 0 and 2 marked and an
// address in slot 2, only entry 1 is returned.
std::vector<size_t> BatchState::MaybeSubmittedTwice() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < submitting.size(); ++i) {
    if (submitting[i] && !locations[i] && !records[i]) out.push_back(i + 1);
  }
  return out;
}

// Everything is written in one transaction: the batch row, then, once its id is known and locked,
// one row per entry. An error returned at any point inside ends the whole of it, and only the
// files made beside the history are then left to clear up by hand. The callbacks run with mu_
// held, so they must not call this History.
Result<std::unique_ptr<HistoryBatch>> History::Begin(
    const BatchStart& start, size_t entries,
    const std::function<SimulationRequest(size_t)>& entryAt,
    const std::function<const PriorSuccess*(size_t)>& reusedAt) {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& db = *impl_;
  std::unique_ptr<FileLock> owner;
  int64_t id = 0;
  // The three statements share their first columns, so one binding routine below serves them all.
  // Placeholders are filled by position: a column added or moved here must be added or moved in
  // the binding too.
  static const std::string insertEntry =
      "INSERT INTO entries (batch_id, position, expression, type, settings, " +
      JoinColumns(SettingColumnNames()) + ") VALUES (" +
      Placeholders(5 + SettingColumns().size()) + ")";
  // The same, finished with an outcome reused from another row (Reused's).
  static const std::string insertReused =
      "INSERT INTO entries (batch_id, position, expression, type, settings, " +
      JoinColumns(SettingColumnNames()) + ", " + JoinColumns(RecordColumns()) +
      ", reused_batch, reused_position) VALUES (" +
      Placeholders(5 + SettingColumns().size() + RecordColumns().size()) +
      ", (SELECT coalesce(o.reused_batch, o.batch_id) FROM entries AS o WHERE o.batch_id = ? AND "
      "o.position = ?), (SELECT coalesce(o.reused_position, o.position) FROM entries AS o WHERE "
      "o.batch_id = ? AND o.position = ?))";
  // The same with the simulation's own row given (PriorSuccess::source).
  static const std::string insertSource =
      "INSERT INTO entries (batch_id, position, expression, type, settings, " +
      JoinColumns(SettingColumnNames()) + ", " + JoinColumns(RecordColumns()) +
      ", reused_batch, reused_position) VALUES (" +
      Placeholders(7 + SettingColumns().size() + RecordColumns().size()) + ")";
  Status s = db.Transaction([&]() -> Status {
    // The ids are gathered first and their locks tried once the query is over. They come newest
    // first, so the id reported is that of the newest batch still owned.
    if (start.runningOfList != nullptr) {
      std::vector<int64_t> unfinished;
      Status st = db.Rows(
          "SELECT id FROM batches WHERE kind = 'run' AND ended_at IS NULL AND list_sha256 = ? "
          "ORDER BY id DESC",
          [&](Query& q) { q.Text(start.listDigest); },
          [&](const Query& q) {
            unfinished.push_back(q.IntAt(0));
            return true;
          });
      if (!st.ok()) return st;
      for (int64_t other : unfinished) {
        // OwnedLocked and not Owned, since mu_ is held already and a std::mutex must not be locked
        // twice by one thread.
        if (!OwnedLocked(other)) continue;
        *start.runningOfList = other;
        return Failure{Say(options_.language, Msg::kBatchBusy,
                           {Say(options_.language, Msg::kBatchLabel, {std::to_string(other)})}),
                       Code::kBusy};
      }
    }
    // ended_at is not among the columns: Finish is what sets it, and the query above takes a null
    // one to mean unfinished.
    Status st = db.Run(
        "INSERT INTO batches (kind, started_at, list_path, list_sha256, entries, options, runs) "
        "VALUES ('run', ?, ?, ?, ?, ?, 1)",
        [&](Query& q) {
          q.Int(options_.env->WallSeconds()).Text(start.listPath).Text(start.listDigest);
          q.Int(static_cast<int64_t>(entries)).TextOrNull(start.options);
        });
    if (!st.ok()) return st;
    // Read before the entries go in, because an insert into a rowid table changes what SQLite
    // reports here.
    id = sqlite3_last_insert_rowid(db.db());
    // Owned before anyone can see it.
    Result<std::unique_ptr<FileLock>> l = options_.env->LockFile(LockPath(id));
    if (!l.ok()) return l.status();
    owner = std::move(l.value());
    // Notes of a batch of this id that the history no longer holds.
    ::unlink(SentPath(id).c_str());
    SettingsForms forms;
    for (size_t i = 0; i < entries; ++i) {
      const SimulationRequest r = entryAt(i);
      const SettingsForms& settings = forms.Of(r.Settings);
      const PriorSuccess* reused = reusedAt ? reusedAt(i) : nullptr;
      // Three cases: a plain entry, an outcome whose own row is known already, and an outcome
      // whose row may itself be a reference, which the statement has to resolve.
      const std::string& sql = reused == nullptr ? insertEntry
                               : reused->source ? insertSource
                                                : insertReused;
      // Bound in the order of the columns: the five fixed ones, the settings, the record, then the
      // reference. A plain entry stops after the settings, as its statement has no further
      // placeholders.
      st = db.Run(sql, [&](Query& q) {
        q.Int(id).Int(static_cast<int64_t>(i + 1)).Text(r.Regular).Text(r.Type);
        q.Text(settings.text());
        // The members are bound in the order the object holds them, so that order and their number
        // must be those of SettingColumnNames.
        for (const json::Member& m : *settings.value().AsObject()) q.Value(m.second);
        if (reused == nullptr) return;
        BindRecord(q, reused->record);
        // An outcome marked as source but with batch 0 has no row to point at; the reference is
        // stored as null, not as a row (0, 0).
        if (reused->source && reused->batchId == 0) {
          q.Null().Null();
          return;
        }
        // insertSource takes the pair once, as the values themselves. insertReused takes it twice,
        // once for each of its subqueries: row 3 of batch 7 is bound as 7, 3, 7, 3.
        for (int k = 0; k < (reused->source ? 1 : 2); ++k) {
          q.Int(reused->batchId).Int(static_cast<int64_t>(reused->position));
        }
      });
      if (!st.ok()) return st;
    }
    return Status::Ok();
  });
  // owner is set only once the lock was obtained. Without it the files of that id are not this
  // call's to remove. With it they belong to a batch that was not committed, and they are removed
  // while the lock is still held, since owner lives until the return.
  if (!s.ok()) {
    if (owner) {
      ::unlink(SentPath(id).c_str());
      ::unlink(LockPath(id).c_str());
    }
    return s;
  }
  // The constructor is private and open to History as a friend, which std::make_unique is not.
  return std::unique_ptr<HistoryBatch>(new HistoryBatch(this, id, LockPath(id), std::move(owner)));
}

bool History::Owned(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return OwnedLocked(id);
}

// Finds the owner by trying to take the lock: only Code::kBusy counts as owned, other failures do
// not. A lock obtained by the attempt is let go when the function returns. The caller holds mu_.
bool History::OwnedLocked(int64_t id) {
  const std::string path = LockPath(id);
  if (FileIsMissing(path)) return false;  // finished, or never owned since
  Result<std::unique_ptr<FileLock>> owner = options_.env->LockFile(path);
  return !owner.ok() && owner.Is(Code::kBusy);
}

// Taken under the mutex because lock_ is guarded by it, which is why the History must still be
// alive here. The lock file itself stays on disk; after Finish, lock_ is already empty and nothing
// happens.
HistoryBatch::~HistoryBatch() {
  std::lock_guard<std::mutex> lock(history_->mu_);
  lock_.reset();
}

namespace {

// Appends `line` to `path` in one write (created 0644 when missing); best
// effort: the history's mark, committed before, is the rule.
void AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t n;
  // A write that fails with EINTR has written nothing, so repeating it cannot double the line.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace

// The state's vectors must already have the batch's length. For a batch of 5 entries, notes of
// "2\n7\nab\n3" mark entry 2 alone: 7 is out of range, "ab" is no number and the last 3 has no
// line end. An entry noted twice is just marked twice.
void History::AddSentNotes(int64_t id, BatchState* state) const {
  Result<std::string> notes = ReadWholeFile(SentPath(id));
  if (!notes.ok()) return;  // none: no entry was noted, or none kept
  const std::string& text = notes.value();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short by the process's end
    char* stop = nullptr;
    const std::string line = text.substr(at, end - at);
    const unsigned long long position = std::strtoull(line.c_str(), &stop, 10);
    at = end + 1;
    // The range check guards the index below: 0 would wrap around when 1 is taken from it, and a
    // number too large for strtoull comes back as the largest value, which is past the end.
    if (line.empty() || *stop != '\0' || position < 1 || position > state->submitting.size()) {
      continue;
    }
    const size_t i = static_cast<size_t>(position - 1);
    // An address or a record shows that the submission was answered, so an old note no longer says
    // anything about it.
    if (!state->locations[i] && !state->records[i]) state->submitting[i] = true;
  }
}

namespace {

// An UPDATE that matches no row is a success to SQLite. This turns it into a failure, so that a
// wrong entry number does not pass for a recorded step.
Status OneEntry(int changed, int64_t batch, size_t entry) {
  if (changed == 1) return Status::Ok();
  return Failure{"batch " + std::to_string(batch) + " has no entry " + std::to_string(entry)};
}

}  // namespace

// The note is written only after the mark is stored and the entry found to exist. A note that
// cannot be written does not change the result.
Status HistoryBatch::Submitting(size_t entry) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  // lock_ doubles as the sign that the batch is open: Finish empties it under this same mutex, so
  // a later step stops here before it touches the database.
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  int changed = 0;
  Status s = history_->impl_->Run(
      "UPDATE entries SET submitting = 1 WHERE batch_id = ? AND position = ?",
      [&](Query& q) { q.Int(id_).Int(static_cast<int64_t>(entry)); }, &changed);
  if (s.ok()) s = OneEntry(changed, id_, entry);
  if (s.ok()) AppendLine(history_->SentPath(id_), std::to_string(entry) + "\n");
  return s;
}

// The address is set and the mark cleared in one statement, so no reader can find the entry with
// neither of them.
Status HistoryBatch::Location(size_t entry, const std::string& location) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  int changed = 0;
  Status s = history_->impl_->Run(
      "UPDATE entries SET progress_url = ?, submitting = 0 WHERE batch_id = ? AND position = ?",
      [&](Query& q) { q.Text(location).Int(id_).Int(static_cast<int64_t>(entry)); }, &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

// The submitting mark is left as it is; Location and the record steps are what clear it.
Status HistoryBatch::AlphaID(size_t entry, const std::string& alphaID) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  int changed = 0;
  Status s = history_->impl_->Run(
      "UPDATE entries SET alpha_id = ? WHERE batch_id = ? AND position = ?",
      [&](Query& q) { q.Text(alphaID).Int(id_).Int(static_cast<int64_t>(entry)); }, &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

namespace {

// The record's placeholders come before those of the WHERE clause, so callers bind the record
// first, then batch and position.
const std::string& RecordSql() {
  static const std::string sql = "UPDATE entries SET submitting = 0, " +
                                 JoinColumns(RecordColumns(), " = ?") +
                                 " WHERE batch_id = ? AND position = ?";
  return sql;
}

}  // namespace

// The first entry that fails ends the loop, and its failure undoes the updates made before it in
// this call.
Status HistoryBatch::Records(const std::vector<std::pair<size_t, SimulationResult>>& records) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  History::Impl& db = *history_->impl_;
  return db.Transaction([&]() -> Status {
    for (const auto& [entry, record] : records) {
      int changed = 0;
      Status s = db.Run(
          RecordSql(),
          [&](Query& q) {
            BindRecord(q, record);
            q.Int(id_).Int(static_cast<int64_t>(entry));
          },
          &changed);
      if (s.ok()) s = OneEntry(changed, id_, entry);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  });
}

// The reference is looked up when the row is updated. If row (7, 3) refers to (4, 9), an entry
// reusing (7, 3) stores (4, 9); if (7, 3) has its own outcome, it stores (7, 3). The items run in
// order, so one may name an entry that an earlier item of the same call has just finished.
Status HistoryBatch::Reused(const std::vector<Reuse>& reused) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  static const std::string sql =
      "UPDATE entries SET submitting = 0, " + JoinColumns(RecordColumns(), " = ?") +
      ", (reused_batch, reused_position) = (SELECT coalesce(o.reused_batch, o.batch_id), "
      "coalesce(o.reused_position, o.position) FROM entries AS o WHERE o.batch_id = ? AND "
      "o.position = ?) WHERE batch_id = ? AND position = ?";
  History::Impl& db = *history_->impl_;
  return db.Transaction([&]() -> Status {
    for (const Reuse& r : reused) {
      int changed = 0;
      Status s = db.Run(
          sql,
          [&](Query& q) {
            // Three groups in the order of the statement: the record, the row reused from (for the
            // subquery), and the row to update.
            BindRecord(q, r.record);
            q.Int(r.batch).Int(static_cast<int64_t>(r.position));
            q.Int(id_).Int(static_cast<int64_t>(r.entry));
          },
          &changed);
      if (s.ok()) s = OneEntry(changed, id_, r.entry);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  });
}

// One UPDATE is atomic by itself in SQLite, so unlike Records this needs no transaction around it.
Status HistoryBatch::Record(size_t entry, const SimulationResult& record) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  const std::string& sql = RecordSql();
  int changed = 0;
  Status s = history_->impl_->Run(
      sql,
      [&](Query& q) {
        BindRecord(q, record);
        q.Int(id_).Int(static_cast<int64_t>(entry));
      },
      &changed);
  return s.ok() ? OneEntry(changed, id_, entry) : s;
}

namespace {

// A row is known by batch and path, so publishing a name that Publishing noted before turns that
// row into a published one and adds no second.
const char kRecordFile[] =
    "INSERT INTO results_files (batch_id, path, sha256, complete, published, recorded_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (batch_id, path) DO UPDATE SET "
    "sha256 = excluded.sha256, complete = excluded.complete, published = excluded.published, "
    "recorded_at = excluded.recorded_at";

// The same for a name about to be tried: a file of that name that this
// batch already published (an earlier run's, in the same second) keeps its
// row, since the try will find the name taken.
const char kRecordTry[] =
    "INSERT INTO results_files (batch_id, path, sha256, complete, published, recorded_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (batch_id, path) DO UPDATE SET "
    "sha256 = excluded.sha256, complete = excluded.complete, published = excluded.published, "
    "recorded_at = excluded.recorded_at WHERE results_files.published = 0";

}  // namespace

// The row is stored with published = 0. When the name is already published by this batch, the
// conflict clause changes nothing and the call still succeeds, so the number of changed rows is
// not checked.
Status HistoryBatch::Publishing(const std::string& resultsFile, const std::string& sha256,
                                bool complete) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  return history_->impl_->Run(kRecordTry, [&](Query& q) {
    q.Int(id_).Text(resultsFile).Text(sha256).Int(complete ? 1 : 0).Int(0);
    q.Int(history_->options_.env->WallSeconds());
  });
}

// Stored with complete = 0 and published = 1; the batch's own row is not touched, so it stays
// unfinished and can be taken up again.
Status HistoryBatch::Published(const std::string& resultsFile, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  return history_->impl_->Run(kRecordFile, [&](Query& q) {
    q.Int(id_).Text(resultsFile).Text(sha256).Int(0).Int(1).Int(history_->options_.env->WallSeconds());
  });
}

Status HistoryBatch::Finish(const std::string& resultsFile, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(history_->mu_);
  if (!lock_) return Failure{"batch " + std::to_string(id_) + " is finished"};
  History::Impl& db = *history_->impl_;
  // Read once, so that the file's row and the batch's end carry the same time.
  const std::time_t now = history_->options_.env->WallSeconds();
  Status s = db.Transaction([&]() -> Status {
    Status st = db.Run(kRecordFile, [&](Query& q) {
      q.Int(id_).Text(resultsFile).Text(sha256).Int(1).Int(1).Int(now);
    });
    if (!st.ok()) return st;
    return db.Run("UPDATE batches SET ended_at = ?, results_file = ? WHERE id = ?",
                  [&](Query& q) { q.Int(now).Text(resultsFile).Int(id_); });
  });
  // After a failure the lock and both files are kept: the batch is still owned and open, and
  // Finish may be called again.
  if (!s.ok()) return s;
  // Removed while held: whoever opens the old name after this finds the
  // batch finished once it has the lock.
  ::unlink(history_->SentPath(id_).c_str());
  ::unlink(lockPath_.c_str());
  // From here on the steps of this object fail, and its destructor has nothing left to release.
  lock_.reset();
  return Status::Ok();
}
