#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "entry_check.h"
#include "messages.h"
#include "retry_policy.h"

const char kVersion[] = TAVRIN_VERSION;

namespace {

CommandLine UsageError(Language lang, const std::string& line) {
  CommandLine c;
  c.action = CommandLine::kUsageError;
  c.language = lang;
  c.text = "tavrin-batch: " + line + Say(lang, Msg::kUsageHint);
  return c;
}

// The language asked for: the last --lang among `options` (the arguments
// before `--`), else the variable's value when set and not empty, else
// Chinese. `bad` gets an unknown value, `badVariable` whether it came from
// the variable (which counts only without --lang).
Language LanguageAsked(const std::vector<std::string>& options, const char* variable,
                       std::optional<std::string>* bad, bool* badVariable) {
  std::optional<std::string> given;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--lang" && i + 1 < options.size()) {
      given = options[++i];
    } else if (options[i].rfind("--lang=", 0) == 0) {
      given = options[i].substr(7);
    }
  }
  std::optional<Language> fromVariable;
  bool variableBad = false;
  if (variable != nullptr && *variable != '\0') {
    fromVariable = LanguageNamed(variable);
    variableBad = !fromVariable;
  }
  if (given) {
    if (std::optional<Language> l = LanguageNamed(*given)) return *l;
    *bad = *given;
    *badVariable = false;
    return fromVariable.value_or(Language::kZh);
  }
  if (variableBad) {
    *bad = variable;
    *badVariable = true;
  }
  return fromVariable.value_or(Language::kZh);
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
std::string UnknownOption(Language lang, const std::string& given, const CLI::App& command,
                          const CLI::App& report) {
  const std::string name = given.substr(0, given.find('='));
  const std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
  const std::vector<std::string> reportNames = NamesOf(report, true);
  if (std::find(reportNames.begin(), reportNames.end(), bare) != reportNames.end()) {
    return Say(lang, Msg::kOptionOnlyForReport, {name});
  }
  std::string line = Say(lang, Msg::kUnknownOption, {name});
  const std::string near = bare.size() > 1 ? NearestName(bare, NamesOf(command, false)) : "";
  if (!near.empty()) line += Say(lang, Msg::kDidYouMean, {near});
  return line;
}

bool IsOptionWord(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

std::string UsageText(Language lang) { return Say(lang, Msg::kUsage); }

std::string ReportUsageText(Language lang) { return Say(lang, Msg::kReportUsage); }

CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* langVariable) {
  CommandLine c;
  std::optional<std::string> badLanguage;
  bool badVariable = false;
  const std::vector<std::string> options(args.begin(), std::find(args.begin(), args.end(), "--"));
  const Language lang = LanguageAsked(options, langVariable, &badLanguage, &badVariable);
  c.language = lang;
  auto UsageError = [lang](const std::string& line) { return ::UsageError(lang, line); };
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
  std::string language;
  app.add_option("--lang", language)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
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
    return UsageError(Say(lang, Msg::kFlagTakesNoValue, {split.flagWithValue}));
  }
  std::vector<std::string> reversed(split.options.rbegin(), split.options.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    for (const char* name : {"--retries", "--max-wait-full", "--lang"}) {
      if (std::string(e.what()).find(name) != std::string::npos) {
        return UsageError(Say(lang, Msg::kOptionNeedsValue, {name}));
      }
    }
    for (const char* named : {"--set", "--sweep"}) {
      if (std::string(e.what()).find(std::string(named) + " ") != std::string::npos ||
          std::string(e.what()).find(std::string(named) + ":") != std::string::npos) {
        return UsageError(Say(lang, Msg::kOptionNeedsValue, {named}));
      }
    }
    if (std::string(e.what()).find("output") != std::string::npos) {
      return UsageError(Say(lang, Msg::kOutputNeedsDirectory));
    }
    return UsageError(Say(lang, Msg::kOptionNeedsValue, {"--parallel"}));
  } catch (const CLI::ParseError& e) {
    return UsageError(Say(lang, Msg::kCannotParse, {e.what()}));
  }
  if (badLanguage) {
    return UsageError(Say(lang, badVariable ? Msg::kUnknownLanguageVariable : Msg::kUnknownLanguage,
                          {*badLanguage}));
  }
  if (help || reportHelp) {
    c.action = CommandLine::kHelp;
    c.text = report->parsed() ? ReportUsageText(lang) : UsageText(lang);
    return c;
  }
  // An unknown option is named alone (the words after it may be its
  // values), with the nearest option of the command given: the report's
  // own when `report` is (the run's are refused with it).
  std::vector<std::string> extras = app.remaining(true);
  for (const std::string& word : extras) {
    if (IsOptionWord(word)) {
      return UsageError(UnknownOption(lang, word, report->parsed() ? *report : app, *report));
    }
  }
  if (!extras.empty()) return UsageError(Say(lang, Msg::kExtraArguments, {Joined(extras)}));
  if (!report->parsed() && !split.positional.empty()) {
    return UsageError(Say(lang, Msg::kExtraArguments, {Joined(split.positional)}));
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
      return UsageError(
          Say(lang, Msg::kParallelRange, {std::to_string(kMaxParallel), parallel}));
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
      return UsageError(Say(lang, Msg::kRetriesRange, {std::to_string(kMaxRetries), retries}));
    }
    if (report->parsed()) return UsageError(Say(lang, Msg::kReportWith, {"--retries"}));
    c.retries = n;
  }
  if (maxWaitFullOption->count() > 0) {
    const std::string& v = maxWaitFull;
    bool digits = !v.empty() && v.size() <= 5 &&
                  std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    int n = digits ? std::stoi(v) : -1;
    if (n < 0 || n > kMostMaxWaitFullSeconds || (v.size() > 1 && v[0] == '0')) {
      return UsageError(
          Say(lang, Msg::kMaxWaitFullRange, {std::to_string(kMostMaxWaitFullSeconds), v}));
    }
    if (report->parsed()) return UsageError(Say(lang, Msg::kReportWith, {"--max-wait-full"}));
    c.maxWaitFull = n;
  }
  for (const std::string& a : sets) {
    if (Status st = AddSet(a, &c.plan, lang); !st.ok()) return UsageError(st.failure());
  }
  for (const std::string& a : sweeps) {
    if (Status st = AddSweep(a, &c.plan, lang); !st.ok()) return UsageError(st.failure());
  }
  if (report->parsed()) {
    if (setOption->count() > 0) return UsageError(Say(lang, Msg::kReportWith, {"--set"}));
    if (sweepOption->count() > 0) return UsageError(Say(lang, Msg::kReportWith, {"--sweep"}));
    if (c.yes) return UsageError(Say(lang, Msg::kReportWith, {"--yes"}));
    if (c.resume || parallelOption->count() > 0) {
      return UsageError(Say(lang, Msg::kReportWithResumeOrParallel));
    }
    std::string other = firstOf({{dryRun, "--dry-run"},
                                 {c.quiet, "--quiet"},
                                 {c.json, "--json"},
                                 {c.failOnError, "--fail-on-error"}});
    if (!other.empty()) return UsageError(Say(lang, Msg::kReportWith, {other}));
    if (c.skipDone) return UsageError(Say(lang, Msg::kReportWith, {"--skip-done"}));
    c.reportFiles.insert(c.reportFiles.end(), split.positional.begin(), split.positional.end());
    c.action = CommandLine::kReport;
    return c;
  }
  if (dryRun) {
    std::string other = firstOf({{c.resume, "--resume"},
                                 {c.quiet, "--quiet"},
                                 {c.json, "--json"},
                                 {c.failOnError, "--fail-on-error"}});
    if (!other.empty()) return UsageError(Say(lang, Msg::kDryRunWith, {other}));
    c.action = CommandLine::kDryRun;
    return c;
  }
  if (c.quiet && c.json) return UsageError(Say(lang, Msg::kQuietWithJson));
  return c;
}
