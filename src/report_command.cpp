#include "report_command.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "files.h"
#include "history.h"
#include "report_best.h"
#include "report_csv.h"
#include "report_page.h"
#include "results_reader.h"

void ImportIntoHistory(const std::vector<std::string>& files, const std::string& historyPath,
                       std::ostream& errors) {
  History::Opening h = History::Open(historyPath);
  if (!h.keptAside.empty()) {
    errors << "警告: " << historyPath << " 已损坏，已移至 " << h.keptAside << "，新建了历史记录\n";
  }
  if (!h.history) {
    errors << "警告: 无法导入结果文件到历史记录: " << h.failure << "\n";
    return;
  }
  for (const std::string& f : files) {
    Result<History::Imported> i = h.history->Import(f);
    if (!i.ok()) errors << "警告: 无法导入 " << f << " 到历史记录: " << i.failure() << "\n";
  }
}

int RunReport(const std::vector<std::string>& files, std::ostream& out, const std::string& dir) {
  std::vector<std::string> paths = files;
  if (paths.empty()) {
    for (const std::string& name : NamesIn(dir, "simulation_results-", ".json")) {
      paths.push_back(dir + "/" + name);
    }
    std::sort(paths.begin(), paths.end());
    if (paths.empty()) {
      out << "没有结果文件: " << dir << "/ 下没有 simulation_results-*.json\n";
      return 1;
    }
  }
  std::vector<ReportRow> rows;
  std::vector<std::string> readPaths;
  size_t read = 0;
  for (const std::string& path : paths) {
    Result<std::string> text = ReadWholeFile(path);
    if (!text.ok()) {
      out << "跳过 " << path << ": " << text.failure() << "\n";
      continue;
    }
    Result<std::vector<SimulationResult>> records = ParseResultsFile(text.value());
    if (!records.ok()) {
      out << "跳过 " << path << ": " << records.failure() << "\n";
      continue;
    }
    ++read;
    readPaths.push_back(path);
    for (SimulationResult& r : records.value()) rows.push_back({path, std::move(r)});
  }
  if (read == 0) {
    out << "没有可读的结果文件，未生成报告\n";
    return 1;
  }
  MakeDirectories(dir);
  for (auto [name, text] : {std::pair{std::string("report.html"), ReportHtml(rows)},
                            std::pair{std::string("report.csv"), ReportCsv(rows)}}) {
    std::string path = dir + "/" + name;
    if (Status s = ReplaceFile(path, text, 0644); !s.ok()) {
      out << "写入报告失败: " << s.failure() << "\n";
      return 1;
    }
    out << "报告已写入 " << path << "\n";
  }
  ImportIntoHistory(readPaths, dir + "/history.sqlite", std::cerr);
  out << "\n共 " << rows.size() << " 条记录，来自 " << read
      << " 个结果文件。夏普比率最高的 Alpha:\n"
      << BestBySharpe(rows, 10);
  return 0;
}
