#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

const char kVersion[] = TAVRIN_VERSION;

namespace {

const char kHint[] = "（用 tavrin-batch --help 查看用法）";

CommandLine UsageError(const std::string& line) {
  CommandLine c;
  c.action = CommandLine::kUsageError;
  c.text = "tavrin-batch: " + line + kHint;
  return c;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string UsageText() {
  return "用法:\n"
         "  tavrin-batch [选项]             运行 alphas.json 中的全部表达式\n"
         "  tavrin-batch report [文件...]   把结果文件整理成 result/report.html 和 "
         "result/report.csv\n"
         "\n"
         "选项:\n"
         "  --resume            完成当前 alphas.json 被中断的批次：已完成的不再运行，\n"
         "                      进行中的接着查询进度，不重复提交\n"
         "  -j, --parallel N    同时运行至多 N 个模拟（1 到 10，默认 1）\n"
         "  -h, --help          显示本说明\n"
         "  --version           显示版本\n"
         "\n"
         "不带选项时读取当前目录的 account.json 和 alphas.json，逐个提交模拟，\n"
         "结果保存为 result/simulation_results-<时间>.json。\n"
         "report 不带文件时读取 result/simulation_results-*.json。\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  CLI::App app("", "tavrin-batch");
  app.set_help_flag();
  app.allow_extras();
  bool help = false, version = false;
  std::string parallel;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_flag("--resume", c.resume);
  CLI::Option* parallelOption = app.add_option("-j,--parallel", parallel)
                                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::App* report = app.add_subcommand("report");
  report->set_help_flag();
  report->allow_extras();
  report->add_flag("-h,--help", help);
  report->add_option("files", c.reportFiles);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    return UsageError("选项 --parallel 需要一个值");
  } catch (const CLI::ParseError& e) {
    return UsageError(std::string("无法解析命令行: ") + e.what());
  }
  if (help) {
    c.action = CommandLine::kHelp;
    c.text = UsageText();
    return c;
  }
  std::vector<std::string> extras = app.remaining();
  std::vector<std::string> reportExtras = report->remaining();
  extras.insert(extras.end(), reportExtras.begin(), reportExtras.end());
  if (!extras.empty()) {
    bool option = extras.front().size() > 1 && extras.front()[0] == '-';
    return UsageError((option ? "未知的选项: " : "多余的参数: ") + Joined(extras));
  }
  if (version) {
    c.action = CommandLine::kVersion;
    c.text = std::string("tavrin-batch ") + kVersion + "\n";
    return c;
  }
  if (parallelOption->count() > 0) {
    bool digits = !parallel.empty() && parallel.size() <= 2 &&
                  std::all_of(parallel.begin(), parallel.end(),
                              [](char ch) { return ch >= '0' && ch <= '9'; });
    int n = digits ? std::stoi(parallel) : 0;
    if (n < 1 || n > kMaxParallel) {
      return UsageError("--parallel 的值必须是 1 到 " + std::to_string(kMaxParallel) +
                        " 的整数，而不是 \"" + parallel + "\"");
    }
    c.parallel = n;
  }
  if (report->parsed()) {
    if (c.resume || parallelOption->count() > 0) {
      return UsageError("report 不能与 --resume 或 --parallel 同用");
    }
    c.action = CommandLine::kReport;
  }
  return c;
}
