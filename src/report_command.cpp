#include "report_command.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <string>

#include "digest.h"
#include "files.h"
#include "history.h"
#include "json_writer.h"
#include "report_best.h"
#include "report_csv.h"
#include "report_page.h"
#include "url.h"
#include "results_reader.h"

namespace {

// The report reads and imports; it leaves the whole file's check that an
// unclean end calls for to the next run.
HistorySettings ReportHistorySettings(Env* env, Language lang = Language::kZh) {
  HistorySettings o(env);
  o.checkAfterUncleanEnd = false;
  o.language = lang;
  return o;
}

// ImportIntoHistory for `files`, each imported by `import` (the path, the
// history): once the history is open, a failure is one warning per file.
void ImportEach(size_t files, const std::function<const std::string&(size_t)>& path,
                const std::function<Result<History::Imported>(size_t, History&)>& import,
                const std::string& historyPath, Env* env, std::ostream& errors, Language lang) {
  History::Opening h = History::Open(historyPath, ReportHistorySettings(env, lang));
  if (!h.keptAside.empty()) {
    errors << Say(lang, Msg::kWarning)
           << Say(lang, Msg::kReportHistoryKeptAside, {historyPath, h.keptAside}) << "\n";
  }
  if (!h.history) {
    errors << Say(lang, Msg::kWarning) << Say(lang, Msg::kReportCannotImport, {h.failure}) << "\n";
    return;
  }
  for (size_t f = 0; f < files; ++f) {
    Result<History::Imported> i = import(f, *h.history);
    if (!i.ok()) {
      errors << Say(lang, Msg::kWarning)
             << Say(lang, Msg::kReportCannotImportFile, {path(f), i.failure()}) << "\n";
    }
  }
}

}  // namespace

void ImportIntoHistory(const std::vector<std::string>& files, const std::string& historyPath,
                       Env* env, std::ostream& errors, Language lang) {
  ImportEach(
      files.size(), [&](size_t f) -> const std::string& { return files[f]; },
      [&](size_t f, History& h) { return h.Import(files[f]); }, historyPath, env, errors, lang);
}

namespace {

// The report's two files as the rows come: the CSV appended to its
// temporary file, the page's data to a scratch file (the part of the page
// before it counts every row), a buffer of each flushed every megabyte.
// Nothing is created before Start.
class ReportFiles {
 public:
  ReportFiles(std::string target, Env* env, Language lang)
      : target_(std::move(target)),
        env_(env),
        lang_(lang),
        page_(kDataPieceBytes, kStaticTableRows, lang),
        best_(10, lang) {}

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
    page_.Add(row, pageBuffer_);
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
  Language lang_;
  ReportPage page_;
  BestAlphas best_;
  size_t rows_ = 0;
};

// The history at `historyPath` opened for the files the report reads,
// once, when the first is imported; a failure to open is one warning.
class LazyImport {
 public:
  LazyImport(std::string historyPath, Env* env, Language lang)
      : path_(std::move(historyPath)), env_(env), lang_(lang) {}
  void Import(const std::string& file, const std::string& sha256,
              const std::vector<SimulationResult>& records) {
    if (!tried_) {
      tried_ = true;
      opening_ = History::Open(path_, ReportHistorySettings(env_, lang_));
      if (!opening_.keptAside.empty()) {
        std::cerr << Say(lang_, Msg::kWarning)
                  << Say(lang_, Msg::kReportHistoryKeptAside, {path_, opening_.keptAside}) << "\n";
      }
      if (!opening_.history) {
        std::cerr << Say(lang_, Msg::kWarning)
                  << Say(lang_, Msg::kReportCannotImport, {opening_.failure}) << "\n";
      }
    }
    if (!opening_.history) return;
    Result<History::Imported> i = opening_.history->Import(
        file, sha256, records.size(), [&](size_t k) -> const SimulationResult& { return records[k]; });
    if (!i.ok()) {
      std::cerr << Say(lang_, Msg::kWarning)
                << Say(lang_, Msg::kReportCannotImportFile, {file, i.failure()}) << "\n";
    }
  }

 private:
  std::string path_;
  Env* env_;
  Language lang_;
  bool tried_ = false;
  History::Opening opening_;
};

// The rows of the history at `historyPath` once the results files `paths`
// have joined it, each handed to `files` as read: every entry with an
// outcome, once per batch, with its settings. False (after a warning on
// `errors`) when the history cannot be opened or read; `batches` is the
// number of batches the rows come from.
bool RowsFromHistory(const std::string& historyPath, Env* env,
                     const std::vector<std::string>& paths, ReportFiles& files, std::ostream& out,
                     std::ostream& errors, size_t& batches, Language lang) {
  History::Opening h = History::Open(historyPath, ReportHistorySettings(env, lang));
  if (!h.keptAside.empty()) {
    errors << Say(lang, Msg::kWarning)
           << Say(lang, Msg::kReportHistoryKeptAside, {historyPath, h.keptAside}) << "\n";
  }
  if (!h.history) {
    errors << Say(lang, Msg::kWarning) << Say(lang, Msg::kReportHistoryUnusable, {h.failure})
           << "\n";
    return false;
  }
  for (const std::string& f : paths) {
    Result<History::Imported> i = h.history->Import(f);
    if (!i.ok()) out << Say(lang, Msg::kReportSkipped, {f, i.failure()}) << "\n";
  }
  Result<std::vector<BatchInfo>> infos = h.history->Batches();
  if (!infos.ok()) {
    errors << Say(lang, Msg::kWarning) << Say(lang, Msg::kReportHistoryUnreadable, {infos.failure()})
           << "\n";
    return false;
  }
  std::map<int64_t, const BatchInfo*> byId;
  for (const BatchInfo& b : infos.value()) byId[b.id] = &b;
  std::set<int64_t> seen;
  ReportRow row;
  Status s = h.history->ForEachRow([&](const HistoryRow& r) {
    if (files.rows() == 0) files.Start();
    auto b = byId.find(r.batchId);
    const std::string resultsFile = b != byId.end() ? b->second->resultsFile : std::string();
    row.file = WellFormedUtf8(resultsFile.empty() ? historyPath : resultsFile);
    row.batch = resultsFile.empty() ? "批次 " + std::to_string(r.batchId) : std::string();
    row.settings = r.settings.IsNull() ? std::string() : json::WriteCompact(r.settings);
    row.record = r.record;
    files.Add(row);
    seen.insert(r.batchId);
  });
  if (!s.ok()) {
    errors << Say(lang, Msg::kWarning) << Say(lang, Msg::kReportHistoryUnreadable, {s.failure()})
           << "\n";
    return false;
  }
  batches = seen.size();
  return true;
}

}  // namespace

int RunReport(const std::vector<std::string>& files, std::ostream& out, Env* env,
              const std::string& dir, const std::string& outDir, const PageOpener* open,
              Language lang) {
  std::vector<std::string> paths = files;
  const std::string& target = outDir.empty() ? dir : outDir;
  auto report = std::make_unique<ReportFiles>(target, env, lang);
  size_t read = 0;
  // With no FILE given and a history in `dir`, the history is the source:
  // a batch taken up and finished, whose results files overlap, counts each
  // entry once, and its settings are known.
  size_t fromBatches = 0;
  bool fromHistory = false, triedHistory = false;
  const std::string historyPath = dir + "/history.sqlite";
  if (paths.empty()) {
    for (const std::string& name : NamesIn(dir, "simulation_results-", ".json")) {
      paths.push_back(dir + "/" + name);
    }
    std::sort(paths.begin(), paths.end());
    std::error_code exists;
    if (std::filesystem::exists(historyPath, exists)) {
      if (RowsFromHistory(historyPath, env, paths, *report, out, std::cerr, fromBatches, lang)) {
        fromHistory = true;
      } else {
        triedHistory = true;  // told once; the files are not imported either
        // What it had written is dropped.
        report = std::make_unique<ReportFiles>(target, env, lang);
      }
    }
    if (paths.empty() && report->rows() == 0) {
      out << Say(lang, Msg::kReportNoFiles, {dir}) << "\n";
      return 1;
    }
  }
  // The files are read and parsed a few at a time on as many threads
  // (parsing is most of the command's time for a campaign's fifty files),
  // then their rows are written in order and freed; each file joins the
  // history from the records read (the file is not read again).
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  LazyImport history(historyPath, env, lang);
  for (size_t base = 0; !fromHistory && base < paths.size(); base += threads) {
    size_t n = std::min(threads, paths.size() - base);
    std::vector<Result<std::vector<SimulationResult>>> parsed(
        n, Result<std::vector<SimulationResult>>(Failure{""}));
    std::vector<std::string> digests(n);
    std::vector<std::vector<std::string>> settings(n);
    auto parse = [&](size_t k) {
      Result<std::string> text = ReadWholeFile(paths[base + k]);
      if (!text.ok()) {
        parsed[k] = text.status();
        return;
      }
      parsed[k] = ParseResultsFile(text.value(), &settings[k], lang);
      // For the history, which then need not read the file again.
      if (parsed[k].ok()) digests[k] = Sha256Hex(text.value());
    };
    std::vector<std::thread> workers(n);
    for (size_t k = 1; k < n; ++k) {
      if (!env->StartThread([&parse, k] { parse(k); }, &workers[k])) parse(k);
    }
    parse(0);
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    for (size_t k = 0; k < n; ++k) {
      const std::string& path = paths[base + k];
      if (!parsed[k].ok()) {
        out << Say(lang, Msg::kReportSkipped, {path, parsed[k].failure()}) << "\n";
        continue;
      }
      ++read;
      report->Start();
      std::vector<SimulationResult>& records = parsed[k].value();
      for (size_t j = 0; j < records.size(); ++j) {
        SimulationResult& r = records[j];
        ReportRow row = RowFromResultsFile(path, std::move(r), std::move(settings[k][j]));
        report->Add(row);
        r = std::move(row.record);
      }
      if (!triedHistory) history.Import(path, digests[k], records);
      parsed[k] = Failure{""};
      settings[k].clear();
    }
  }
  if (fromHistory ? report->rows() == 0 : read == 0) {
    out << Say(lang, Msg::kReportNothingRead) << "\n";
    return 1;
  }
  if (!report->Finish(out)) return 1;
  out << "\n" << Say(lang, Msg::kReportTotal, {std::to_string(report->rows())});
  if (fromHistory) {
    out << Say(lang, Msg::kReportFromBatches, {std::to_string(fromBatches)});
  } else {
    out << Say(lang, Msg::kReportFromFiles, {std::to_string(read)});
  }
  out << Say(lang, Msg::kReportBestHeading) << "\n" << report->Best();
  std::error_code noCwd;
  const std::filesystem::path page =
      std::filesystem::absolute(target + "/report.html", noCwd).lexically_normal();
  if (!noCwd) {
    const std::string url = FileUrl(page.string());
    out << "\n" << Say(lang, Msg::kReportView, {url}) << "\n";
    if (open != nullptr) out << OpenPage(url, *open, lang) << "\n";
  } else if (open != nullptr) {
    out << Say(lang, Msg::kReportNotOpened, {noCwd.message()}) << "\n";
  }
  return 0;
}
