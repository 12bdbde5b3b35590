#include "report_command.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <map>
#include <set>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <string>

#include "digest.h"
#include "files.h"
#include "history.h"
#include "json_reader.h"
#include "json_writer.h"
#include "report_best.h"
#include "report_csv.h"
#include "report_page.h"
#include "url.h"
#include "results_reader.h"

namespace {

// The report reads and imports; it leaves the whole file's check that an
// unclean end calls for to the next run.
HistorySettings ReportHistorySettings(Env* env, Language lang) {
  HistorySettings o(env);
  o.checkAfterUncleanEnd = false;
  o.language = lang;
  // A file's import is one transaction (a results file of 10,000 records
  // dirties about 4 MiB of pages) and the rows are read once, in order: a
  // larger cache would only keep the pages already written or read.
  o.cacheKiB = 8192;
  return o;
}

}  // namespace

void ImportIntoHistory(const std::vector<std::string>& files, const std::string& historyPath,
                       Env* env, std::ostream& errors, Language lang) {
  History::Opening h = History::Open(historyPath, ReportHistorySettings(env, lang));
  if (!h.keptAside.empty()) {
    errors << Say(lang, Msg::kWarning)
           << Say(lang, Msg::kReportHistoryKeptAside, {historyPath, h.keptAside}) << "\n";
  }
  if (!h.history) {
    errors << Say(lang, Msg::kWarning) << Say(lang, Msg::kReportCannotImport, {h.failure}) << "\n";
    return;
  }
  // Once the history is open, a failure is one warning per file.
  for (const std::string& f : files) {
    Result<History::Imported> i = h.history->Import(f);
    if (!i.ok()) {
      errors << Say(lang, Msg::kWarning)
             << Say(lang, Msg::kReportCannotImportFile, {f, i.failure()}) << "\n";
    }
  }
}

namespace {

// The report's two files as the rows come: the CSV appended to its
// temporary file, the page's data to a scratch file (the part of the page
// before it counts every row), a buffer of each flushed every megabyte
// (the page's large values written through: writePage_). Nothing is
// created before Start, which Add needs first.
class ReportFiles {
 public:
  ReportFiles(std::string target, Env* env, Language lang)
      : target_(std::move(target)),
        env_(env),
        lang_(lang),
        page_(kDataPieceBytes, kStaticTableRows, lang),
        best_(10, lang) {}
  // Not copied nor moved: the page's writer names this object.
  ReportFiles(const ReportFiles&) = delete;
  ReportFiles& operator=(const ReportFiles&) = delete;

  // Makes the directory and the temporary files, once.
  Status Start() {
    if (started_) return status_;
    started_ = true;
    status_ = MakeDirectories(target_, env_);
    if (!status_.ok()) return status_;
    for (auto [file, name] : {std::pair{&csv_, "report.csv"}, std::pair{&html_, "report.html"},
                              std::pair{&data_, "report.html"}}) {
      Result<std::unique_ptr<StreamedFile>> f =
          StreamedFile::Create(target_, 0644, target_ + "/" + name, env_);
      if (!f.ok()) return status_ = f.status();
      *file = std::move(f.value());
    }
    csvBuffer_ = CsvHeader();
    return status_;
  }

  void Add(const ReportRow& row) {
    ++rows_;
    best_.Add(row);
    if (!status_.ok()) return;
    page_.Add(row, writePage_);
    AppendCsvRow(csvBuffer_, row);
    if (pageBuffer_.size() + csvBuffer_.size() > (size_t{1} << 20)) Flush();
  }

  size_t rows() const { return rows_; }
  std::string Best() const { return best_.Table(); }

  // Writes the page (the head, the data, the end) and names both files;
  // each line of `out` tells where a file went, or why it did not.
  bool Finish(std::ostream& out) {
    if (Start().ok()) Flush();
    if (status_.ok()) {
      std::string tail = page_.Finish();
      for (Status s : {html_->Append(page_.Head()), data_->CopyTo(*html_), html_->Append(tail)}) {
        if (status_.ok()) status_ = s;
      }
      data_.reset();
    }
    for (auto [file, name] : {std::pair{&html_, "report.html"}, std::pair{&csv_, "report.csv"}}) {
      const std::string path = target_ + "/" + name;
      if (status_.ok()) status_ = (*file)->Replace(path);
      if (!status_.ok()) {
        out << Say(lang_, Msg::kReportWriteFailed, {status_.failure()}) << "\n";
        return false;
      }
      out << Say(lang_, Msg::kReportWritten, {path}) << "\n";
    }
    return true;
  }

 private:
  void Flush() {
    if (!status_.ok()) return;
    status_ = data_->Append(pageBuffer_);
    if (status_.ok()) status_ = csv_->Append(csvBuffer_);
    pageBuffer_.clear();
    csvBuffer_.clear();
  }

  std::string target_;
  Env* env_;
  bool started_ = false;
  Status status_ = Status::Ok();
  std::unique_ptr<StreamedFile> csv_, html_, data_;
  std::string pageBuffer_, csvBuffer_;
  // The page's data: small bytes gathered in its buffer, a piece's values
  // at a place (up to the piece's size) written through once the buffer
  // before them is, rather than copied into it.
  ReportPage::DataWriter writePage_ = [this](std::string_view bytes) {
    if (bytes.size() < (size_t{64} << 10)) {
      pageBuffer_.append(bytes);
      return;
    }
    if (!status_.ok()) return;
    status_ = data_->Append(pageBuffer_);
    pageBuffer_.clear();
    if (status_.ok()) status_ = data_->Append(bytes);
  };
  Language lang_;
  ReportPage page_;
  BestAlphas best_;
  size_t rows_ = 0;
};

// The report's inputs: the results files (those given, or those found in
// the folder, in name order) and whether the history is the source.
struct Inputs {
  std::vector<std::string> paths;
  std::string historyPath;
  bool fromHistory = false;  // no FILE given and a history in the folder
};

Inputs FindInputs(const std::vector<std::string>& files, const std::string& dir) {
  Inputs in;
  in.paths = files;
  in.historyPath = dir + "/history.sqlite";
  if (!files.empty()) return in;
  for (const std::string& name : NamesIn(dir, "simulation_results-", ".json")) {
    in.paths.push_back(dir + "/" + name);
  }
  std::sort(in.paths.begin(), in.paths.end());
  in.fromHistory = !FileIsMissing(in.historyPath);
  return in;
}

// Whether `s` is the failure of a write that another connection's lock
// kept out past the busy timeout (Code::kLocked).
bool IsLocked(const Status& s) {
  return s.Is(Code::kLocked);
}

// The history the report works with: opened to be written, or, when it
// cannot be (a read-only folder or file, a newer program's), opened to read
// (`readOnly`); opened at the first call of Get, a failure told once on
// `errors`. Once a write finds it locked by another connection (`Locked`),
// nothing more is written: the busy timeout is waited out once.
class ReportHistory {
 public:
  ReportHistory(std::string path, Env* env, bool allowReadOnly, Language lang,
                std::ostream& errors)
      : path_(std::move(path)),
        env_(env),
        allowReadOnly_(allowReadOnly),
        lang_(lang),
        errors_(errors) {}

  History* Get(Msg unusable) {
    if (tried_) return opening_.history.get();
    tried_ = true;
    opening_ = History::Open(path_, ReportHistorySettings(env_, lang_));
    if (!opening_.keptAside.empty()) {
      Warn(Say(lang_, Msg::kReportHistoryKeptAside, {path_, opening_.keptAside}));
    }
    if (opening_.history) return opening_.history.get();
    if (allowReadOnly_ && opening_.problem != History::Opening::kNone) {
      History::Opening read = History::OpenToRead(path_, ReportHistorySettings(env_, lang_));
      if (read.history) {
        // Read as it is; the files it does not hold are read beside it.
        Warn(Say(lang_, Msg::kReportCannotImport, {opening_.failure}));
        opening_.history = std::move(read.history);
        readOnly_ = true;
        return opening_.history.get();
      }
    }
    Warn(Say(lang_, unusable, {opening_.failure}));
    return nullptr;
  }
  bool readOnly() const { return readOnly_; }
  // After a write that failed with IsLocked: told once; nothing more is
  // written, and a history that is the source is read as a read-only one.
  void Locked(const std::string& failure) {
    if (locked_) return;
    locked_ = true;
    if (allowReadOnly_) readOnly_ = true;
    Warn(Say(lang_, Msg::kReportCannotImport, {failure}));
  }
  bool writable() const { return !readOnly_ && !locked_; }
  void Warn(const std::string& line) { errors_ << Say(lang_, Msg::kWarning) << line << "\n"; }

 private:
  std::string path_;
  Env* env_;
  bool allowReadOnly_;
  Language lang_;
  std::ostream& errors_;
  bool tried_ = false;
  bool readOnly_ = false;
  bool locked_ = false;
  History::Opening opening_;
};

// What the rows came from, for the last lines.
struct Totals {
  size_t files = 0;        // results files read
  size_t batches = 0;      // batches of the history (and files beside it) that gave rows
  bool fromHistory = false;
};

// A history's rows in blocks, from the thread that reads them to the one
// that writes them: at most kBlocks blocks wait at once.
class RowBlocks {
 public:
  struct Row {
    int64_t batchId = 0;
    std::string settingsText;  // as stored, compact JSON; "" when unknown
    SimulationResult record;
  };
  using Block = std::vector<Row>;
  static constexpr size_t kRows = 1024, kBlocks = 4;

  // The reader's side.
  void Put(Block block) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return blocks_.size() < kBlocks; });
    blocks_.push_back(std::move(block));
    changed_.notify_all();
  }
  void End(Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    status_ = std::move(status);
    changed_.notify_all();
  }
  // The writer's side: false at the end (then `status`).
  bool Take(Block* block) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !blocks_.empty() || ended_; });
    if (blocks_.empty()) return false;
    *block = std::move(blocks_.front());
    blocks_.pop_front();
    changed_.notify_all();
    return true;
  }
  Status status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  bool ended_ = false;
  Status status_ = Status::Ok();
};

// Reads every row of `history` into `blocks` (the reader's thread).
void ReadRows(History& history, RowBlocks& blocks) {
  RowBlocks::Block block;
  Status s = history.ForEachRow([&](const HistoryRow& r) {
    block.push_back({r.batchId, r.settingsText, r.record});
    if (block.size() == RowBlocks::kRows) {
      blocks.Put(std::move(block));
      block = RowBlocks::Block();
      block.reserve(RowBlocks::kRows);
    }
  });
  if (s.ok() && !block.empty()) blocks.Put(std::move(block));
  blocks.End(s);
}

// The rows of `history`, each handed to `report` as read: every simulation
// once, with its settings. They are read on a thread that `env` starts
// (on this one when none starts) while this one writes them. False (after
// a warning) when it cannot be read; `batches` counts the batches they come
// from.
bool RowsFromHistory(History& history, const std::string& historyPath, Env* env,
                     ReportFiles& report, ReportHistory& warn, size_t& batches, Language lang) {
  Result<std::vector<BatchInfo>> infos = history.Batches();
  if (!infos.ok()) {
    warn.Warn(Say(lang, Msg::kReportHistoryUnreadable, {infos.failure()}));
    return false;
  }
  std::map<int64_t, const BatchInfo*> byId;
  for (const BatchInfo& b : infos.value()) byId[b.id] = &b;
  std::set<int64_t> seen;
  ReportRow row;
  // A batch's rows come together, and share their settings: each worked
  // out again only when it changes.
  std::string settingsText;
  int64_t batch = -1;
  const std::string ofHistory = WellFormedUtf8(historyPath);
  auto add = [&](RowBlocks::Row& r) {
    if (report.rows() == 0) report.Start();
    if (r.batchId != batch) {
      batch = r.batchId;
      seen.insert(batch);
      auto b = byId.find(batch);
      if (b == byId.end() || b->second->resultsFile.empty()) {
        row.file = ofHistory;
        row.batch = Say(lang, Msg::kBatchLabel, {std::to_string(batch)});
      } else {
        row.file = WellFormedUtf8(b->second->resultsFile);
        row.batch.clear();
        row.batch = row.BatchName();  // named by the file, worked out once
      }
    }
    if (r.settingsText != settingsText) {
      settingsText = r.settingsText;
      Result<json::Value> v = json::ParseDocument(settingsText);
      row.settings = v.ok() && !v.value().IsNull() ? json::WriteCompact(v.value()) : std::string();
    }
    row.record = std::move(r.record);
    report.Add(row);
  };
  RowBlocks blocks;
  std::thread reader;
  Status s = Status::Ok();
  if (env->StartThread([&] { ReadRows(history, blocks); }, &reader)) {
    RowBlocks::Block block;
    while (blocks.Take(&block)) {
      for (RowBlocks::Row& r : block) add(r);
    }
    reader.join();
    s = blocks.status();
  } else {
    s = history.ForEachRow([&](const HistoryRow& h) {
      RowBlocks::Row r{h.batchId, h.settingsText, h.record};
      add(r);
    });
  }
  if (!s.ok()) {
    warn.Warn(Say(lang, Msg::kReportHistoryUnreadable, {s.failure()}));
    return false;
  }
  batches = seen.size();
  return true;
}

// A results file as read: its records (in blocks that never move: a file
// takes the size of its records, not of an array doubled as it grew) and
// their settings, the SHA-256 of its bytes.
struct ReadFile {
  Result<std::deque<SimulationResult>> records = Failure{""};
  std::vector<std::string> settings;
  std::string sha256;
  std::thread thread;  // reading it, while joinable
};

void Read(const std::string& path, Language lang, ReadFile* file) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    file->records = text.status();
    return;
  }
  std::deque<SimulationResult> records;
  Status read = ReadResultsFile(
      text.value(), [&](SimulationResult&& r) { records.push_back(std::move(r)); },
      &file->settings, lang);
  if (!read.ok()) {
    file->records = read;
    return;
  }
  file->records = std::move(records);
  file->sha256 = Sha256Hex(text.value());
}

// Hands each of `paths` as read to `each`, in order: a file is read and
// parsed (most of the command's time for a campaign's fifty files) on a
// thread that `env` starts while the caller deals with the one before; a
// file whose thread cannot start is read on the calling thread. The next
// file's reading begins when `each` calls `readNext` (once it has let go
// of what it held of the file before), or else when it returns: with
// `each` keeping no more than the file at hand, at most two files are held
// at once. One file ahead is as fast as two here (the imports set the pace).
void ForEachFile(const std::vector<std::string>& paths, Env* env, Language lang,
                 const std::function<void(const std::string&, std::unique_ptr<ReadFile>&,
                                          const std::function<void()>& readNext)>& each) {
  std::vector<std::unique_ptr<ReadFile>> files(paths.size());
  auto start = [&](size_t k) {
    if (k >= paths.size() || files[k]) return;
    files[k] = std::make_unique<ReadFile>();
    ReadFile* f = files[k].get();
    const std::string* path = &paths[k];
    if (!env->StartThread([path, lang, f] { Read(*path, lang, f); }, &f->thread)) {
      Read(*path, lang, f);
    }
  };
  if (!paths.empty()) start(0);
  for (size_t k = 0; k < paths.size(); ++k) {
    if (files[k]->thread.joinable()) files[k]->thread.join();
    each(paths[k], files[k], [&] { start(k + 1); });  // which may keep the file
    start(k + 1);
    files[k].reset();
    // A file's text and records are large blocks that the allocator keeps
    // once freed (its thresholds rise with them): given back, so that memory
    // stays that of the few files at hand.
    ::malloc_trim(0);
  }
}

// Imports the files read into the history, one after the other, each on a
// thread of its own while the caller writes its rows (importing is about
// half of the report's time from files); each failure is one warning. The
// history must outlive the importer.
class Importer {
 public:
  Importer(Env* env, ReportHistory* history, Language lang)
      : env_(env), history_(history), lang_(lang) {}
  ~Importer() { Wait(); }

  // Begins importing `file` (after the import before it), which the caller
  // may go on reading meanwhile but not change.
  void Import(History* h, const std::string& path, std::shared_ptr<const ReadFile> file) {
    Wait();
    if (!history_->writable()) return;
    file_ = std::move(file);
    auto import = [this, h, path] {
      const std::deque<SimulationResult>& records = file_->records.value();
      Result<History::Imported> i =
          h->Import(path, file_->sha256, records.size(),
                    [&](size_t k) -> const SimulationResult& { return records[k]; });
      if (!i.ok() && IsLocked(i.status())) {
        locked_ = i.failure();
      } else if (!i.ok()) {
        failure_ = Say(lang_, Msg::kReportCannotImportFile, {path, i.failure()});
      }
    };
    if (!env_->StartThread(import, &thread_)) import();
  }
  // Waits for the import under way, and tells its failure.
  void Wait() {
    if (thread_.joinable()) thread_.join();
    file_.reset();
    if (!failure_.empty()) history_->Warn(failure_);
    if (!locked_.empty()) history_->Locked(locked_);
    failure_.clear();
    locked_.clear();
  }

 private:
  Env* env_;
  ReportHistory* history_;
  Language lang_;
  std::thread thread_;
  std::shared_ptr<const ReadFile> file_;  // the file being imported
  std::string failure_;
  std::string locked_;  // the failure of an import the history's lock kept out
};

// The rows of the results files `paths`, each handed to `report` as read
// (see ForEachFile). Each file read joins `history` from the records read
// (the file is not read again), unless it is read-only: then only the
// records it does not hold are added, its files met before not at all.
// `history` null: the files alone. A file is imported on the importer's
// thread while its rows are written here, both reading its records; the
// next file is read meanwhile, once the file before is imported and let go.
void RowsFromFiles(const std::vector<std::string>& paths, Env* env, ReportHistory* history,
                   ReportFiles& report, std::ostream& out, Totals& totals, Language lang) {
  Importer importer(env, history, lang);
  ForEachFile(paths, env, lang, [&](const std::string& path, std::unique_ptr<ReadFile>& read,
                                    const std::function<void()>& readNext) {
    importer.Wait();  // the file before, imported and let go
    readNext();
    if (!read->records.ok()) {
      out << Say(lang, Msg::kReportSkipped, {path, read->records.failure()}) << "\n";
      return;
    }
    ++totals.files;
    const std::shared_ptr<const ReadFile> file = std::move(read);
    const std::deque<SimulationResult>& records = file->records.value();
    History* h = history != nullptr ? history->Get(Msg::kReportCannotImport) : nullptr;
    std::vector<bool> held;
    if (h != nullptr && history->readOnly()) {
      Result<History::Held> known =
          h->Holding(path, file->sha256, records.size(),
                     [&](size_t k) -> const SimulationResult& { return records[k]; });
      if (known.ok() && known.value().file) return;
      if (known.ok()) held = std::move(known.value().records);
    }
    if (h != nullptr && history->writable()) importer.Import(h, path, file);
    bool added = false;
    report.Start();
    // One row for the file, each record copied into it (its texts reuse the
    // row's room).
    ReportRow row = RowFromResultsFile(path, SimulationResult());
    for (size_t j = 0; j < records.size(); ++j) {
      if ((j < held.size() && held[j]) || NoOutcome(records[j])) continue;
      row.record = records[j];
      row.settings = file->settings[j];
      report.Add(row);
      added = true;
    }
    if (added) ++totals.batches;
  });
}

// The page's file: address, and how opening it went when asked.
void SayWhere(const std::string& target, const PageOpener* open, std::ostream& out,
              Language lang) {
  Result<std::string> page = AbsolutePath(target + "/report.html");
  if (page.ok()) {
    const std::string url = FileUrl(page.value());
    out << "\n" << Say(lang, Msg::kReportView, {url}) << "\n";
    if (open != nullptr) out << OpenPage(url, *open, lang) << "\n";
  } else if (open != nullptr) {
    out << Say(lang, Msg::kReportNotOpened, {page.failure()}) << "\n";
  }
}

// The history as the source: the files found imported into it first
// (unless it is read-only), then its rows. False when it cannot be opened
// or read; then `report` holds what was written before it failed.
bool FromHistory(const Inputs& in, Env* env, ReportHistory& history, ReportFiles& report,
                 std::ostream& out, Totals& totals, Language lang) {
  History* h = history.Get(Msg::kReportHistoryUnusable);
  if (h == nullptr) return false;
  if (!history.readOnly()) {
    for (const std::string& f : in.paths) {
      Result<History::Imported> i = h->Import(f);
      if (i.ok() && i.value().locked) {
        history.Locked("write " + in.historyPath + ": database is locked");
        break;
      }
      if (!i.ok() && IsLocked(i.status())) {
        // Waited for once: read as a history that cannot be written, the
        // files it does not hold beside it.
        history.Locked(i.failure());
        break;
      }
      if (!i.ok()) out << Say(lang, Msg::kReportSkipped, {f, i.failure()}) << "\n";
    }
  }
  totals.fromHistory =
      RowsFromHistory(*h, in.historyPath, env, report, history, totals.batches, lang);
  if (!totals.fromHistory) totals.batches = 0;
  return totals.fromHistory;
}

// "共 N 条记录，来自 …" and the best alphas.
void SayTotals(const ReportFiles& report, const Totals& totals, std::ostream& out, Language lang) {
  out << "\n" << Say(lang, Msg::kReportTotal, {std::to_string(report.rows())});
  if (totals.fromHistory) {
    out << Say(lang, Msg::kReportFromBatches, {std::to_string(totals.batches)});
  } else {
    out << Say(lang, Msg::kReportFromFiles, {std::to_string(totals.files)});
  }
  out << Say(lang, Msg::kReportBestHeading) << "\n" << report.Best();
}

}  // namespace

int RunReport(const std::vector<std::string>& files, std::ostream& out, std::ostream& errors,
              Env* env, const std::string& dir, const std::string& outDir,
              const PageOpener* open, Language lang) {
  const std::string& target = outDir.empty() ? dir : outDir;
  // The files, and whether the history is the source.
  const Inputs in = FindInputs(files, dir);
  if (in.paths.empty() && !in.fromHistory) {
    out << Say(lang, Msg::kReportNoFiles, {dir}) << "\n";
    return 1;
  }
  // The history's rows, the files found imported first; a history that
  // cannot be opened or read leaves the files alone, read and not imported.
  auto report = std::make_unique<ReportFiles>(target, env, lang);
  ReportHistory history(in.historyPath, env, /*allowReadOnly=*/in.fromHistory, lang, errors);
  Totals totals;
  if (in.fromHistory && !FromHistory(in, env, history, *report, out, totals, lang)) {
    report = std::make_unique<ReportFiles>(target, env, lang);  // what it had written is dropped
  }
  if (in.paths.empty() && report->rows() == 0) {
    out << Say(lang, Msg::kReportNoFiles, {dir}) << "\n";
    return 1;
  }
  // The files' rows: all of them, each imported, without the history as
  // the source; beside a read-only history, those it does not hold.
  if (!totals.fromHistory || history.readOnly()) {
    ReportHistory* importInto = !in.fromHistory || totals.fromHistory ? &history : nullptr;
    RowsFromFiles(in.paths, env, importInto, *report, out, totals, lang);
  }
  if (totals.fromHistory ? report->rows() == 0 : totals.files == 0) {
    out << Say(lang, Msg::kReportNothingRead) << "\n";
    return 1;
  }
  // The page and the CSV, then what they hold and where the page is.
  if (!report->Finish(out)) return 1;
  SayTotals(*report, totals, out, lang);
  SayWhere(target, open, out, lang);
  return 0;
}
