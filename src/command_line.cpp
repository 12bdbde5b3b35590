#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "entry_check.h"
#include "retry_policy.h"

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

// Where CLI11 (2.1) reads a command line otherwise than our users expect,
// the difference is closed here, before CLI11 sees the arguments:
//  - `--`: CLI11 still takes a subcommand after it (`-- report`), hands
//    words after it to the parent command (`report a -- b`), and takes it as
//    an option's value (`-j --`). Here the arguments are cut at the first
//    `--`; CLI11 parses those before it, and those after it are positional
//    arguments of the command named before it, whatever they look like.
//  - `--flag=VALUE`: CLI11 sets the flag to VALUE (`--resume=no` and
//    `--resume=0` turn it off, `--resume=true` on). Here a flag takes no
//    value: the first `--flag=...` before `--` is a usage error.
struct Split {
  std::vector<std::string> options;     // before the first `--`
  std::vector<std::string> positional;  // after it
  std::string flagWithValue;            // the name of a flag given a value, or empty
};

bool IsFlag(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  return option != nullptr && option->get_items_expected_max() == 0;
}

Split SplitArguments(const std::vector<std::string>& args, const CLI::App& app,
                     const CLI::App& report) {
  Split s;
  auto marker = std::find(args.begin(), args.end(), "--");
  s.options.assign(args.begin(), marker);
  if (marker != args.end()) s.positional.assign(marker + 1, args.end());
  for (const std::string& a : s.options) {
    size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    std::string name = a.substr(0, eq);
    if (IsFlag(app, name) || IsFlag(report, name)) {
      s.flagWithValue = name;
      break;
    }
  }
  return s;
}

// The names of `command`'s options, without their dashes: the long ones,
// and with `letters` the single letters too.
std::vector<std::string> NamesOf(const CLI::App& command, bool letters) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back(name);
    if (!letters) continue;
    for (const std::string& name : option->get_snames()) names.push_back(name);
  }
  return names;
}

// The line for the unknown option `given` (up to a `=`) of `command`: an
// option of `report` given outside it, or one with the nearest of
// `command`'s names when there is one (a single letter is too short to
// guess from).
std::string UnknownOption(const std::string& given, const CLI::App& command,
                          const CLI::App& report) {
  const std::string name = given.substr(0, given.find('='));
  const std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
  const std::vector<std::string> reportNames = NamesOf(report, true);
  if (std::find(reportNames.begin(), reportNames.end(), bare) != reportNames.end()) {
    return "选项 " + name + " 只用于 report，写在 report 之后";
  }
  std::string line = "未知的选项: " + name;
  const std::string near = bare.size() > 1 ? NearestName(bare, NamesOf(command, false)) : "";
  if (!near.empty()) line += "；是否想写 --" + near + "？";
  return line;
}

bool IsOptionWord(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

std::string UsageText() {
  return "用法:\n"
         "  tavrin-batch [选项]             运行 alphas.json 中的全部表达式\n"
         "  tavrin-batch --dry-run          只检查输入，显示将要提交的内容\n"
         "  tavrin-batch report [文件...]   把结果文件整理成 result/report.html 和 "
         "result/report.csv\n"
         "\n"
         "命令:\n"
         "  （无）              运行批次\n"
         "  report              整理结果文件；用 tavrin-batch report --help 查看 report 的用法\n"
         "\n"
         "选项:\n"
         "  --resume            完成当前 alphas.json 被中断的批次：已完成的不再运行，\n"
         "                      进行中的接着查询进度，不重复提交（默认: 从头运行）\n"
         "  --skip-done         不再运行历史记录中已用同样设置成功过的表达式，沿用其记录\n"
         "  -j, --parallel N    同时运行至多 N 个模拟（1 到 10，默认 1）\n"
         "  --dry-run           读取并检查账号和 alphas.json，显示每个表达式将提交的内容\n"
         "                      及其警告；不发送请求，不写文件（默认: 运行）\n"
         "  -q, --quiet         每个完成的表达式一行（位置、✓/✗、Alpha ID、夏普比率、\n"
         "                      适应度、换手率或失败原因、耗时），然后是结果文件名和一行\n"
         "                      汇总；没有状态行和其他进度（默认: 输出全部进度）\n"
         "  --json              标准输出为 JSON Lines，每个事件一个对象（批次开始、提交、\n"
         "                      重试、等待、跳过、完成、批次结束；失败带 code；启动失败时\n"
         "                      一个 error），见 man tavrin-batch\n"
         "                      （默认: 中文进度）；不能与 --quiet 同用\n"
         "  --fail-on-error     批次运行完且有表达式失败时退出状态为 3（默认: 0；中断仍为\n"
         "                      128+N，启动失败仍为 1）\n"
         "  --retries N         请求因网络或平台临时故障失败时至多重试 N 次\n"
         "                      （0 到 20，默认 0：不重试）\n"
         "  --max-wait-full SECONDS\n"
         "                      同时运行时，平台说模拟已满（429）而本批次没有运行中的模拟，\n"
         "                      至多等待这么多秒，然后该表达式以平台的消息失败\n"
         "                      （0 到 86400，默认 180）\n"
         "  --set NAME=VALUE    给列表中每个表达式这个设置，表达式自己给出的优先；NAME 是\n"
         "                      提交的 12 个设置之一（如 region、universe、delay、decay、\n"
         "                      truncation、neutralization），VALUE 按其类型读（文字、\n"
         "                      整数、数字、true 或 false）；可重复\n"
         "  --sweep NAME=V1,V2,...\n"
         "                      每个表达式用这些值各运行一次，取代表达式自己的该设置；\n"
         "                      可重复，按给出的顺序取全部组合；结果文件的每条记录带上\n"
         "                      提交的 settings；--resume 沿用批次开始时的 --set 和\n"
         "                      --sweep（本次给出不同的只警告并忽略）\n"
         "  --yes               扫描超过 1000 次提交时不再询问，直接发送（默认: 在终端上\n"
         "                      询问，不在终端上时不发送）\n"
         "  -h, --help          显示本说明\n"
         "  --version           显示版本\n"
         "  --                  选项到此为止\n"
         "\n"
         "文件（在当前目录）:\n"
         "  account.json        账号的用户名和密码（见下文）\n"
         "  alphas.json         要运行的表达式列表；不存在时创建示例\n"
         "  result/             结果文件 simulation_results-<时间>.json，中断批次的记录\n"
         "\n"
         "账号依次取自:\n"
         "  1. 环境变量 TAVRIN_USERNAME 和 TAVRIN_PASSWORD（两个都设置时）\n"
         "  2. 当前目录的 account.json\n"
         "  3. $XDG_CONFIG_HOME/tavrin-batch/account.json\n"
         "     （未设置时为 ~/.config/tavrin-batch/account.json）\n"
         "都没有时在当前目录创建模板 account.json。\n"
         "\n"
         "退出状态:\n"
         "  0      批次运行完毕；试运行没有警告\n"
         "  1      启动失败（文件、登录）；试运行有警告\n"
         "  2      命令行有误\n"
         "  3      有表达式失败（仅在 --fail-on-error 时）\n"
         "  128+N  被信号 N 中断\n"
         "\n"
         "示例:\n"
         "  tavrin-batch --dry-run         运行前检查输入\n"
         "  tavrin-batch -j 4              同时运行 4 个模拟\n"
         "  tavrin-batch --resume -j 4     完成被中断的批次\n"
         "  tavrin-batch --dry-run --sweep decay=4,8,12 --sweep region=USA,CHN\n"
         "                                 每个表达式 6 种设置组合，先看要提交的内容\n"
         "  tavrin-batch report            整理 result/ 中的全部结果文件\n";
}

std::string ReportUsageText() {
  return "用法:\n"
         "  tavrin-batch report [-o 目录] [--open] [文件...]\n"
         "\n"
         "读取结果文件（不改动它们，不需要账号，不发送请求），写出两个文件:\n"
         "  result/report.html  全部记录的表格（可按任一列排序，可按文字、状态、批次和指标\n"
         "                      的阈值筛选，所选记录可下载为 CSV）、夏普比率与换手率及与\n"
         "                      适应度的散点图、夏普比率的直方图、每个表达式在各设置下的\n"
         "                      稳健性、按信息归类的失败\n"
         "  result/report.csv   同样的记录，每条一行（UTF-8，带表头）\n"
         "并在控制台列出夏普比率最高的十个表达式（每个一次，带变体数和夏普比率的范围），\n"
         "最后是报告页面的 file:// 地址。\n"
         "\n"
         "参数:\n"
         "  文件...             要读取的结果文件；不带文件时读取\n"
         "                      result/simulation_results-*.json。\n"
         "                      以 - 开头的文件名写在 -- 之后\n"
         "\n"
         "选项:\n"
         "  -o, --output 目录   把 report.html 和 report.csv 写到这个目录（默认 result/）\n"
         "  --open              写完后用 xdg-open 在浏览器中打开报告页面（需要图形界面:\n"
         "                      DISPLAY 或 WAYLAND_DISPLAY；没有时只提示一行）\n"
         "  -h, --help          显示本说明\n"
         "\n"
         "读不了的文件只提示一行并跳过；一个也读不了时退出状态为 1。\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  CLI::App app("", "tavrin-batch");
  app.set_help_flag();
  app.allow_extras();
  bool help = false, reportHelp = false, version = false;
  std::string parallel;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_flag("--resume", c.resume);
  bool dryRun = false;
  app.add_flag("--dry-run", dryRun);
  app.add_flag("-q,--quiet", c.quiet);
  app.add_flag("--json", c.json);
  app.add_flag("--fail-on-error", c.failOnError);
  app.add_flag("--skip-done", c.skipDone);
  app.add_flag("--yes", c.yes);
  CLI::Option* parallelOption = app.add_option("-j,--parallel", parallel)
                                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string retries;
  CLI::Option* retriesOption = app.add_option("--retries", retries)
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string maxWaitFull;
  CLI::Option* maxWaitFullOption = app.add_option("--max-wait-full", maxWaitFull)
                                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::vector<std::string> sets, sweeps;
  CLI::Option* setOption = app.add_option("--set", sets)->expected(1)->allow_extra_args(false)
                               ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* sweepOption = app.add_option("--sweep", sweeps)->expected(1)->allow_extra_args(false)
                                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The options of the run, given after `report`, are parsed as such (and
  // refused below as a combination), not taken for unknown ones.
  CLI::App* report = app.add_subcommand("report")->fallthrough();
  report->set_help_flag();
  report->allow_extras();
  report->add_flag("-h,--help", reportHelp);
  report->add_option("files", c.reportFiles);
  report->add_option("-o,--output", c.reportOutput)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  report->add_flag("--open", c.reportOpen);

  Split split = SplitArguments(args, app, *report);
  if (!split.flagWithValue.empty()) {
    return UsageError("选项 " + split.flagWithValue + " 不接受值");
  }
  std::vector<std::string> reversed(split.options.rbegin(), split.options.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    if (std::string(e.what()).find("--retries") != std::string::npos) {
      return UsageError("选项 --retries 需要一个值");
    }
    if (std::string(e.what()).find("--max-wait-full") != std::string::npos) {
      return UsageError("选项 --max-wait-full 需要一个值");
    }
    for (const char* named : {"--set", "--sweep"}) {
      if (std::string(e.what()).find(std::string(named) + " ") != std::string::npos ||
          std::string(e.what()).find(std::string(named) + ":") != std::string::npos) {
        return UsageError(std::string("选项 ") + named + " 需要一个值");
      }
    }
    if (std::string(e.what()).find("output") != std::string::npos) {
      return UsageError("选项 -o 需要一个目录");
    }
    return UsageError("选项 --parallel 需要一个值");
  } catch (const CLI::ParseError& e) {
    return UsageError(std::string("无法解析命令行: ") + e.what());
  }
  if (help || reportHelp) {
    c.action = CommandLine::kHelp;
    c.text = report->parsed() ? ReportUsageText() : UsageText();
    return c;
  }
  // An unknown option is named alone (the words after it may be its
  // values), with the nearest option of the command given: the report's
  // own when `report` is (the run's are refused with it).
  std::vector<std::string> extras = app.remaining(true);
  for (const std::string& word : extras) {
    if (IsOptionWord(word)) {
      return UsageError(UnknownOption(word, report->parsed() ? *report : app, *report));
    }
  }
  if (!extras.empty()) return UsageError("多余的参数: " + Joined(extras));
  if (!report->parsed() && !split.positional.empty()) {
    return UsageError("多余的参数: " + Joined(split.positional));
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
  // The first option given of those a command does not take.
  auto firstOf = [&](std::initializer_list<std::pair<bool, const char*>> options) {
    for (const auto& [given, name] : options) {
      if (given) return std::string(name);
    }
    return std::string();
  };
  if (retriesOption->count() > 0) {
    bool digits = !retries.empty() && retries.size() <= 2 &&
                  std::all_of(retries.begin(), retries.end(),
                              [](char ch) { return ch >= '0' && ch <= '9'; });
    int n = digits ? std::stoi(retries) : -1;
    if (n < 0 || n > kMaxRetries || (retries.size() > 1 && retries[0] == '0')) {
      return UsageError("--retries 的值必须是 0 到 " + std::to_string(kMaxRetries) +
                        " 的整数，而不是 \"" + retries + "\"");
    }
    if (report->parsed()) return UsageError("report 不能与 --retries 同用");
    c.retries = n;
  }
  if (maxWaitFullOption->count() > 0) {
    const std::string& v = maxWaitFull;
    bool digits = !v.empty() && v.size() <= 5 &&
                  std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    int n = digits ? std::stoi(v) : -1;
    if (n < 0 || n > kMostMaxWaitFullSeconds || (v.size() > 1 && v[0] == '0')) {
      return UsageError("--max-wait-full 的值必须是 0 到 " +
                        std::to_string(kMostMaxWaitFullSeconds) + " 的整数（秒），而不是 \"" + v +
                        "\"");
    }
    if (report->parsed()) return UsageError("report 不能与 --max-wait-full 同用");
    c.maxWaitFull = n;
  }
  for (const std::string& a : sets) {
    if (Status st = AddSet(a, &c.plan); !st.ok()) return UsageError(st.failure());
  }
  for (const std::string& a : sweeps) {
    if (Status st = AddSweep(a, &c.plan); !st.ok()) return UsageError(st.failure());
  }
  if (report->parsed()) {
    if (setOption->count() > 0) return UsageError("report 不能与 --set 同用");
    if (sweepOption->count() > 0) return UsageError("report 不能与 --sweep 同用");
    if (c.yes) return UsageError("report 不能与 --yes 同用");
    if (c.resume || parallelOption->count() > 0) {
      return UsageError("report 不能与 --resume 或 --parallel 同用");
    }
    std::string other = firstOf({{dryRun, "--dry-run"},
                                 {c.quiet, "--quiet"},
                                 {c.json, "--json"},
                                 {c.failOnError, "--fail-on-error"}});
    if (!other.empty()) return UsageError("report 不能与 " + other + " 同用");
    if (c.skipDone) return UsageError("report 不能与 --skip-done 同用");
    c.reportFiles.insert(c.reportFiles.end(), split.positional.begin(), split.positional.end());
    c.action = CommandLine::kReport;
    return c;
  }
  if (dryRun) {
    std::string other = firstOf({{c.resume, "--resume"},
                                 {c.quiet, "--quiet"},
                                 {c.json, "--json"},
                                 {c.failOnError, "--fail-on-error"}});
    if (!other.empty()) return UsageError("--dry-run 不能与 " + other + " 同用");
    c.action = CommandLine::kDryRun;
    return c;
  }
  if (c.quiet && c.json) return UsageError("--quiet 与 --json 不能同用");
  return c;
}
