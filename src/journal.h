// The journal of a batch: what a cut-off run needs to be finished later.
//
// A journal is "<dir>/unfinished-<unix seconds>[-k].jsonl", created
// exclusively when the batch loop begins. Its first line names the batch:
//   {"journal":"tavrin-batch","alphas_sha256":"<hex>","entries":N}
// and every further line, one JSON object each, tells one step of entry i
// (counted from 1), as soon as it happens:
//   {"entry":i,"location":"<progress address>"}
//   {"entry":i,"alpha_id":"<identifier>"}
//   {"entry":i,"record":{<the record, members in results-file order>}}
// Each line is written whole and made durable (fdatasync) before the run
// goes on; the clock of the name and the system calls are the Env's. A
// journal is removed once the results file of a finished batch is saved; its
// name never matches "simulation_results-*.json".
#ifndef TAVRIN_JOURNAL_H_
#define TAVRIN_JOURNAL_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"
#include "models.h"
#include "result.h"

// What a journal tells of its batch.
struct JournalState {
  std::string path;
  std::string digest;  // SHA-256 of the alpha list's bytes, hexadecimal
  size_t entries = 0;
  // Per entry, from 0: the last step journaled of each kind.
  std::vector<std::optional<std::string>> locations;
  std::vector<std::optional<std::string>> alphaIDs;
  std::vector<std::optional<SimulationResult>> records;
  // The length of the text up to its last whole line.
  size_t wholeBytes = 0;

  // How many entries have a record.
  size_t RecordCount() const;
};

// Reads a journal's text up to its last whole line (a line cut off by a
// power cut, or one that does not parse, ends the reading). Fails when the
// first line is not a journal's. Lines of entries out of range are
// ignored.
Result<JournalState> ParseJournal(std::string_view text);

// The journal lines.
std::string JournalHeaderLine(const std::string& digest, size_t entries);
std::string JournalLocationLine(size_t entry, const std::string& location);
std::string JournalAlphaLine(size_t entry, const std::string& alphaID);
std::string JournalRecordLine(size_t entry, const SimulationResult& record);

// The journals in `dir` for an alpha list.
struct JournalSearch {
  std::optional<JournalState> match;  // the newest of this list
  std::vector<std::string> others;    // journals of other lists
};
JournalSearch FindJournal(const std::string& dir, const std::string& digest, size_t entries);

// Removes the journal at `path` without opening it (a journal that could
// not be reopened, once its batch is saved) and makes that durable.
Status RemoveJournal(const std::string& path, Env* env = Env::Default());

// Appends steps to a journal. Thread-safe: its lock (a leaf: nothing is
// called while it is held but the Env's system calls) orders the lines.
class Journal {
 public:
  // A new journal for a batch of `entries` whose list has `digest`; `dir`
  // and missing parents are created. Fails, leaving no journal, unless the
  // journal, its header line and the names leading to it are durable (a
  // journal that a crash may take is none).
  static Result<std::unique_ptr<Journal>> Create(const std::string& dir, const std::string& digest,
                                                 size_t entries, Env* env = Env::Default());
  // Opens an existing journal to append to it, first cutting off a torn
  // last line.
  static Result<std::unique_ptr<Journal>> Reopen(const JournalState& state,
                                                 Env* env = Env::Default());
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Each writes its line whole and makes it durable before returning.
  Status Location(size_t entry, const std::string& location);
  Status AlphaID(size_t entry, const std::string& alphaID);
  Status Record(size_t entry, const SimulationResult& record);

  // Removes the journal and makes that durable; fails when either fails.
  Status Remove();

  const std::string& path() const { return path_; }

 private:
  Journal(std::string path, int fd, Env* env) : path_(std::move(path)), fd_(fd), env_(env) {}
  Status Append(const std::string& line);

  std::string path_;
  int fd_;
  Env* const env_;
  std::mutex mu_;
};

#endif  // TAVRIN_JOURNAL_H_
