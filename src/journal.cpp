/*
 * Records a batch's progress as lines of JSON in an append-only file and rebuilds that progress
 * from the file. A new batch goes through Create; a cut-off one goes through FindJournal, whose
 * match carries the path and the usable length that Reopen needs. From then on each step is built
 * by a line function and passes through Append, which writes and syncs it under the lock. On
 * reading, ParseJournal replays the lines in order, so a later line of the same kind for an entry
 * replaces the earlier one.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"

namespace {

constexpr char kMagic[] = "tavrin-batch";

// Begins a step line. The number is written as given, counted from 1, while the vectors of
// JournalState count from 0; ParseJournal does the subtraction.
json::Value Step(size_t entry) {
  json::Value o(json::Object{});
  o.Append("entry", json::Value(static_cast<int64_t>(entry)));
  return o;
}

std::string Line(const json::Value& v) { return json::WriteCompact(v) + "\n"; }

// The unix seconds and the suffix in a journal's name, for ordering:
// "unfinished-<unix>[-k].jsonl" gives (unix, k), k being 1 without a
// suffix; (-1, 0) for other names.
std::pair<long long, long long> NameOrder(const std::string& name) {
  // Reads the digits at `*at` and leaves `*at` just past them, so that the suffix can be looked
  // for there. Gives -1 when there is no digit.
  auto number = [&](size_t* at) -> long long {
    size_t from = *at;
    while (*at < name.size() && name[*at] >= '0' && name[*at] <= '9') ++*at;
    // Eighteen digits always fit a long long, so stoll cannot throw for range.
    if (*at == from || *at - from > 18) return -1;
    return std::stoll(name.substr(from, *at - from));
  };
  size_t at = std::string("unfinished-").size();
  long long t = number(&at);
  if (t < 0) return {-1, 0};
  long long k = 1;
  if (at < name.size() && name[at] == '-') {
    ++at;
    k = number(&at);
  }
  return {t, k};
}

}  // namespace

size_t JournalState::RecordCount() const {
  return static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const auto& r) { return r.has_value(); }));
}

std::string JournalHeaderLine(const std::string& digest, size_t entries) {
  json::Value o(json::Object{});
  o.Append("journal", kMagic);
  o.Append("alphas_sha256", digest);
  o.Append("entries", json::Value(static_cast<int64_t>(entries)));
  return Line(o);
}

std::string JournalLocationLine(size_t entry, const std::string& location) {
  json::Value o = Step(entry);
  o.Append("location", location);
  return Line(o);
}

std::string JournalAlphaLine(size_t entry, const std::string& alphaID) {
  json::Value o = Step(entry);
  o.Append("alpha_id", alphaID);
  return Line(o);
}

std::string JournalRecordLine(size_t entry, const SimulationResult& record) {
  json::Value o = Step(entry);
  o.Append("record", ToJson(record));
  return Line(o);
}

// Damage after the header is no failure: the steps before it are returned and wholeBytes stops
// there. With an 80-byte header line followed by 25 bytes without a newline, wholeBytes is 80, and
// Reopen cuts the file back from 105 bytes to 80.
Result<JournalState> ParseJournal(std::string_view text) {
  JournalState state;
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // torn: not a whole line
    Result<json::Value> line = json::ParseDocument(text.substr(pos, nl - pos));
    if (header) {
      const json::Value* magic = line.ok() ? line.value().Find("journal") : nullptr;
      const json::Value* digest = line.ok() ? line.value().Find("alphas_sha256") : nullptr;
      const json::Value* entries = line.ok() ? line.value().Find("entries") : nullptr;
      // The bounds on `entries` are checked before the casts and the resizes below, since a
      // negative or huge double has no defined conversion to size_t.
      if (magic == nullptr || magic->AsString() == nullptr || *magic->AsString() != kMagic ||
          digest == nullptr || digest->AsString() == nullptr || entries == nullptr ||
          !entries->IsNumber() || entries->NumberValue() < 0 || entries->NumberValue() > 1e9) {
        return Failure{"not a batch journal"};
      }
      state.digest = *digest->AsString();
      state.entries = static_cast<size_t>(entries->NumberValue());
      state.locations.resize(state.entries);
      state.alphaIDs.resize(state.entries);
      state.records.resize(state.entries);
      header = false;
    } else {
      if (!line.ok()) break;  // a damaged line ends what can be trusted
      const json::Value* entry = line.value().Find("entry");
      double n = entry != nullptr && entry->IsNumber() ? entry->NumberValue() : 0;
      // A missing or non-numeric entry became 0 above and fails here, as do fractions such as 1.5.
      // Such a line is skipped but still counts as whole, so Reopen keeps it.
      if (n >= 1 && n <= static_cast<double>(state.entries) && n == static_cast<size_t>(n)) {
        size_t i = static_cast<size_t>(n) - 1;
        const json::Value* v;
        if ((v = line.value().Find("location")) != nullptr && v->AsString() != nullptr) {
          state.locations[i] = *v->AsString();
        } else if ((v = line.value().Find("alpha_id")) != nullptr && v->AsString() != nullptr) {
          state.alphaIDs[i] = *v->AsString();
        } else if ((v = line.value().Find("record")) != nullptr) {
          Result<SimulationResult> r = DecodeResultRecord(*v);
          // Leaves the reading loop before wholeBytes moves, so a record that does not decode is
          // cut off by Reopen along with everything after it.
          if (!r.ok()) break;
          state.records[i] = std::move(r.value());
        }
      }
    }
    pos = nl + 1;
    state.wholeBytes = pos;
  }
  // Reached with no header when the text is empty or its first line has no newline.
  if (header) return Failure{"not a batch journal"};
  return state;
}

JournalSearch FindJournal(const std::string& dir, const std::string& digest, size_t entries) {
  JournalSearch search;
  std::vector<std::string> names = NamesIn(dir, "unfinished-", ".jsonl");
  // Newest first: by the time in the name, then by its suffix.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Compared as numbers, suffix 10 is newer than suffix 9; as text it would sort the other way.
    return NameOrder(a) > NameOrder(b);
  });
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    Result<std::string> text = ReadWholeFile(path);
    if (!text.ok()) continue;
    Result<JournalState> state = ParseJournal(text.value());
    if (!state.ok()) continue;
    if (state.value().digest == digest && state.value().entries == entries) {
      // The first match is the newest. Older journals of the same list are left out of both
      // `match` and `others`.
      if (!search.match) {
        // ParseJournal sees only text, so the path that Reopen will open is filled in here.
        state.value().path = path;
        search.match = std::move(state.value());
      }
    } else {
      search.others.push_back(path);
    }
  }
  return search;
}

Result<std::unique_ptr<Journal>> Journal::Create(const std::string& dir, const std::string& digest,
                                                 size_t entries, Env* env) {
  if (Status made = MakeDirectories(dir, env); !made.ok()) return made.AsFailure();
  const std::string stamp = std::to_string(static_cast<long long>(env->WallSeconds()));
  for (int k = 1; k <= 1000; ++k) {
    std::string path =
        dir + "/unfinished-" + stamp + (k > 1 ? "-" + std::to_string(k) : "") + ".jsonl";
    // O_EXCL makes a name already taken fail with EEXIST, and the next suffix is tried: two
    // batches begun in the same second get "unfinished-<t>.jsonl" and "unfinished-<t>-2.jsonl".
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return SystemFailure("create", path, errno);
    // From here the Journal owns the descriptor, and its destructor closes it on the failure
    // return below.
    std::unique_ptr<Journal> journal(new Journal(path, fd, env));
    Status s = journal->Append(JournalHeaderLine(digest, entries));
    if (s.ok()) {
      // Syncing the file does not cover its name, which lives in the directory.
      if (int err = SyncDirectory(dir, env); err != 0) s = SystemFailure("sync", path, err);
    }
    if (!s.ok()) {
      ::unlink(path.c_str());
      return s.AsFailure();
    }
    return journal;
  }
  return SystemFailure("create", dir + "/unfinished-" + stamp + ".jsonl", EEXIST);
}

Result<std::unique_ptr<Journal>> Journal::Reopen(const JournalState& state,
                                                 Env* env) {
  // Without O_CREAT, a journal that has vanished is an error instead of an empty file with no
  // header.
  int fd = ::open(state.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return SystemFailure("open", state.path, errno);
  // A torn last line would run into the next one.
  if (::ftruncate(fd, static_cast<off_t>(state.wholeBytes)) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return SystemFailure("truncate", state.path, err);
  }
  return std::unique_ptr<Journal>(new Journal(state.path, fd, env));
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Status Journal::Append(const std::string& line) {
  // Held across both the write and the sync, so lines from different threads cannot mix.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Failure{"write " + path_ + ": closed", Code::kIO};
  if (int err = WriteAll(fd_, line); err != 0) return SystemFailure("write", path_, err);
  if (env_->DataSync(fd_) != 0) return SystemFailure("sync", path_, errno);
  return Status::Ok();
}

Status Journal::Location(size_t entry, const std::string& location) {
  return Append(JournalLocationLine(entry, location));
}
Status Journal::AlphaID(size_t entry, const std::string& alphaID) {
  return Append(JournalAlphaLine(entry, alphaID));
}
Status Journal::Record(size_t entry, const SimulationResult& record) {
  return Append(JournalRecordLine(entry, record));
}

Status RemoveJournal(const std::string& path, Env* env) {
  if (::unlink(path.c_str()) != 0) return SystemFailure("remove", path, errno);
  // Until the directory is synced, a crash could bring the name back, and FindJournal would offer
  // a finished batch again.
  if (int err = SyncDirectory(DirectoryOf(path), env); err != 0) {
    return SystemFailure("sync", path, err);
  }
  return Status::Ok();
}

Status Journal::Remove() {
  std::lock_guard<std::mutex> lock(mu_);
  // Every line was made durable when it was written: closing loses nothing.
  if (fd_ >= 0) ::close(fd_);
  // Makes a later Append fail as closed, and keeps the destructor from closing a descriptor number
  // that may since belong to another file.
  fd_ = -1;
  return RemoveJournal(path_, env_);
}
