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
HistoryOptions ReportHistoryOptions() {
  HistoryOptions o;
  o.checkAfterUncleanEnd = false;
  return o;
}

// A results file the report read: the SHA-256 of its bytes, and where its
// records are in the report's rows.
struct FileRead {
  std::string path, sha256;
  size_t first = 0, count = 0;
};

// ImportIntoHistory for `files`, each imported by `import` (the path, the
// history): once the history is open, a failure is one warning per file.
void ImportEach(size_t files, const std::function<const std::string&(size_t)>& path,
                const std::function<Result<History::Imported>(size_t, History&)>& import,
                const std::string& historyPath, std::ostream& errors) {
  History::Opening h = History::Open(historyPath, ReportHistoryOptions());
  if (!h.keptAside.empty()) {
    errors << "警告: " << historyPath << " 已损坏，已移至 " << h.keptAside << "，新建了历史记录\n";
  }
  if (!h.history) {
    errors << "警告: 无法导入结果文件到历史记录: " << h.failure << "\n";
    return;
  }
  for (size_t f = 0; f < files; ++f) {
    Result<History::Imported> i = import(f, *h.history);
    if (!i.ok()) errors << "警告: 无法导入 " << path(f) << " 到历史记录: " << i.failure() << "\n";
  }
}

}  // namespace

void ImportIntoHistory(const std::vector<std::string>& files, const std::string& historyPath,
                       std::ostream& errors) {
  ImportEach(
      files.size(), [&](size_t f) -> const std::string& { return files[f]; },
      [&](size_t f, History& h) { return h.Import(files[f]); }, historyPath, errors);
}

namespace {

// The rows of the history at `historyPath` once the results files `paths`
// have joined it: every entry with an outcome, once per batch, with its
// settings. nullopt (after a warning on `errors`) when the history cannot
// be opened or read; `batches` is the number of batches the rows come from.
std::optional<std::vector<ReportRow>> RowsFromHistory(const std::string& historyPath,
                                                      const std::vector<std::string>& paths,
                                                      std::ostream& out, std::ostream& errors,
                                                      size_t& batches) {
  History::Opening h = History::Open(historyPath, ReportHistoryOptions());
  if (!h.keptAside.empty()) {
    errors << "警告: " << historyPath << " 已损坏，已移至 " << h.keptAside << "，新建了历史记录\n";
  }
  if (!h.history) {
    errors << "警告: 无法从历史记录生成报告，改为读取结果文件: " << h.failure << "\n";
    return std::nullopt;
  }
  for (const std::string& f : paths) {
    Result<History::Imported> i = h.history->Import(f);
    if (!i.ok()) out << "跳过 " << f << ": " << i.failure() << "\n";
  }
  Result<std::vector<BatchInfo>> infos = h.history->Batches();
  if (!infos.ok()) {
    errors << "警告: 无法读取历史记录，改为读取结果文件: " << infos.failure() << "\n";
    return std::nullopt;
  }
  std::map<int64_t, const BatchInfo*> byId;
  for (const BatchInfo& b : infos.value()) byId[b.id] = &b;
  std::vector<ReportRow> rows;
  std::set<int64_t> seen;
  Status s = h.history->ForEachRow([&](const HistoryRow& r) {
    ReportRow row;
    auto b = byId.find(r.batchId);
    const std::string resultsFile = b != byId.end() ? b->second->resultsFile : std::string();
    row.file = WellFormedUtf8(resultsFile.empty() ? historyPath : resultsFile);
    if (resultsFile.empty()) row.batch = "批次 " + std::to_string(r.batchId);
    if (!r.settings.IsNull()) row.settings = json::WriteCompact(r.settings);
    row.record = r.record;
    rows.push_back(std::move(row));
    seen.insert(r.batchId);
  });
  if (!s.ok()) {
    errors << "警告: 无法读取历史记录，改为读取结果文件: " << s.failure() << "\n";
    return std::nullopt;
  }
  batches = seen.size();
  return rows;
}

}  // namespace

int RunReport(const std::vector<std::string>& files, std::ostream& out, const std::string& dir,
              const std::string& outDir, const PageOpener* open) {
  std::vector<std::string> paths = files;
  std::vector<ReportRow> rows;
  std::vector<FileRead> filesRead;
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
      std::optional<std::vector<ReportRow>> h =
          RowsFromHistory(historyPath, paths, out, std::cerr, fromBatches);
      if (h) {
        rows = std::move(*h);
        fromHistory = true;
      } else {
        triedHistory = true;  // told once; the files are not imported either
      }
    }
    if (paths.empty() && rows.empty()) {
      out << "没有结果文件: " << dir << "/ 下没有 simulation_results-*.json\n";
      return 1;
    }
  }
  // The files are read and parsed a few at a time on as many threads
  // (parsing is most of the command's time for a campaign's fifty files),
  // then taken in order; only those few files' records are held twice.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  // `rows` is sized once, from the records per byte of the first files
  // read: growing it by doubling would hold it twice at the end.
  std::error_code ec;
  double bytes = 0, bytesRead = 0;
  for (const std::string& path : fromHistory ? std::vector<std::string>() : paths) {
    auto size = std::filesystem::file_size(path, ec);
    if (!ec) bytes += static_cast<double>(size);
  }
  for (size_t base = 0; !fromHistory && base < paths.size(); base += threads) {
    size_t n = std::min(threads, paths.size() - base);
    std::vector<Result<std::vector<SimulationResult>>> parsed(
        n, Result<std::vector<SimulationResult>>(Failure{""}));
    std::vector<std::string> digests(n);
    auto parse = [&](size_t k) {
      Result<std::string> text = ReadWholeFile(paths[base + k]);
      if (!text.ok()) {
        parsed[k] = Failure{text.failure()};
        return;
      }
      parsed[k] = ParseResultsFile(text.value());
      // For the history, which then need not read the file again.
      if (parsed[k].ok()) digests[k] = Sha256Hex(text.value());
    };
    std::vector<std::thread> workers;
    for (size_t k = 1; k < n; ++k) workers.emplace_back(parse, k);
    parse(0);
    for (std::thread& t : workers) t.join();
    for (size_t k = 0; k < n; ++k) {
      const std::string& path = paths[base + k];
      if (!parsed[k].ok()) {
        out << "跳过 " << path << ": " << parsed[k].failure() << "\n";
        continue;
      }
      ++read;
      filesRead.push_back({path, std::move(digests[k]), rows.size(), parsed[k].value().size()});
      auto size = std::filesystem::file_size(path, ec);
      if (!ec) bytesRead += static_cast<double>(size);
      for (SimulationResult& r : parsed[k].value()) {
        rows.push_back(RowFromResultsFile(path, std::move(r)));
      }
      parsed[k] = Failure{""};
    }
    if (base == 0 && bytesRead > 0 && bytes > bytesRead) {
      rows.reserve(static_cast<size_t>(static_cast<double>(rows.size()) / bytesRead * bytes * 1.02) + 16);
    }
  }
  if (fromHistory ? rows.empty() : read == 0) {
    out << "没有可读的结果文件，未生成报告\n";
    return 1;
  }
  const std::string& target = outDir.empty() ? dir : outDir;
  if (Status s = MakeDirectories(target); !s.ok()) {
    out << "写入报告失败: " << s.failure() << "\n";
    return 1;
  }
  // One file at a time: a campaign's page and CSV are tens of megabytes each.
  for (const char* name : {"report.html", "report.csv"}) {
    std::string path = target + "/" + name;
    // The text is handed over, not copied (ReplaceFile would copy it).
    Result<std::unique_ptr<DurableFile>> file = DurableFile::Create(
        target, name == std::string("report.html") ? ReportHtml(rows) : ReportCsv(rows), 0644,
        path);
    int err = file.ok() ? file.value()->Replace(path) : 0;
    if (!file.ok() || err != 0) {
      out << "写入报告失败: "
          << (file.ok() ? SystemFailure(file.value()->published() ? "sync" : "write", path, err)
                              .text
                        : file.failure())
          << "\n";
      return 1;
    }
    out << "报告已写入 " << path << "\n";
  }
  out << "\n共 " << rows.size() << " 条记录，来自";
  if (fromHistory) {
    out << "历史记录的 " << fromBatches << " 个批次";
  } else {
    if (!triedHistory) {
      // The records read are imported as read: each file is not read again.
      ImportEach(
          filesRead.size(), [&](size_t f) -> const std::string& { return filesRead[f].path; },
          [&](size_t f, History& h) {
            const FileRead& file = filesRead[f];
            return h.Import(file.path, file.sha256, file.count,
                            [&](size_t i) -> const SimulationResult& {
                              return rows[file.first + i].record;
                            });
          },
          historyPath, std::cerr);
    }
    out << " " << read << " 个结果文件";
  }
  out << "。夏普比率最高的 Alpha:\n" << BestBySharpe(rows, 10);
  std::error_code noCwd;
  const std::filesystem::path page =
      std::filesystem::absolute(target + "/report.html", noCwd).lexically_normal();
  if (!noCwd) {
    const std::string url = FileUrl(page.string());
    out << "\n在浏览器中查看: " << url << "\n";
    if (open != nullptr) out << OpenPage(url, *open) << "\n";
  } else if (open != nullptr) {
    out << "未打开报告页面: " << noCwd.message() << "\n";
  }
  return 0;
}
