#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "entry_check.h"
#include "messages.h"
#include "result.h"
#include "retry_policy.h"

const char kVersion[] = TAVRIN_VERSION;

namespace {

// The language asked for, and an unknown one named.
struct LanguageAsked {
  Language language = Language::kZh;
  std::optional<std::string> bad;  // an unknown value
  bool badVariable = false;        // `bad` came from the variable
};

// The last --lang among `options` (the arguments before `--`), else the
// variable's value when set and not empty, else Chinese. An unknown value
// of the variable counts only without --lang.
LanguageAsked PickLanguage(const std::vector<std::string>& options, const char* variable) {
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
  LanguageAsked asked;
  asked.language = fromVariable.value_or(Language::kZh);
  if (given) {
    if (std::optional<Language> l = LanguageNamed(*given)) {
      asked.language = *l;
    } else {
      asked.bad = *given;
    }
  } else if (variableBad) {
    asked.bad = variable;
    asked.badVariable = true;
  }
  return asked;
}

CommandLine UsageError(Language lang, const std::string& line) {
  CommandLine c;
  c.action = CommandLine::kUsageError;
  c.language = lang;
  c.text = "tavrin-batch: " + line + Say(lang, Msg::kUsageHint);
  return c;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The options of both commands, as CLI11 parses them: the flags straight
// into the command line, the values as written (checked afterwards).
struct Parser {
  explicit Parser(CommandLine* c);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  CLI::App app{"", "tavrin-batch"};
  CLI::App* report = nullptr;
  bool help = false, reportHelp = false, version = false, dryRun = false;
  std::string parallel, retries, maxWaitFull, language;
  std::vector<std::string> sets, sweeps;
  CLI::Option* parallelOption = nullptr;
  CLI::Option* retriesOption = nullptr;
  CLI::Option* maxWaitFullOption = nullptr;
  CLI::Option* setOption = nullptr;
  CLI::Option* sweepOption = nullptr;
  CLI::Option* outputOption = nullptr;
};

Parser::Parser(CommandLine* c) {
  app.set_help_flag();
  app.allow_extras();
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_flag("--resume", c->resume);
  app.add_flag("--dry-run", dryRun);
  app.add_flag("-q,--quiet", c->quiet);
  app.add_flag("--json", c->json);
  app.add_flag("--fail-on-error", c->failOnError);
  app.add_flag("--skip-done", c->skipDone);
  app.add_flag("--yes", c->yes);
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  parallelOption = app.add_option("-j,--parallel", parallel)->multi_option_policy(last);
  retriesOption = app.add_option("--retries", retries)->multi_option_policy(last);
  maxWaitFullOption = app.add_option("--max-wait-full", maxWaitFull)->multi_option_policy(last);
  const auto all = CLI::MultiOptionPolicy::TakeAll;
  setOption = app.add_option("--set", sets)->expected(1)->allow_extra_args(false)
                  ->multi_option_policy(all);
  sweepOption = app.add_option("--sweep", sweeps)->expected(1)->allow_extra_args(false)
                    ->multi_option_policy(all);
  app.add_option("--lang", language)->multi_option_policy(last);
  // The options of the run, given after `report`, are parsed as such (and
  // refused as a combination), not taken for unknown ones.
  report = app.add_subcommand("report")->fallthrough();
  report->set_help_flag();
  report->allow_extras();
  report->add_flag("-h,--help", reportHelp);
  report->add_option("files", c->reportFiles);
  outputOption = report->add_option("-o,--output", c->reportOutput)->multi_option_policy(last);
  report->add_flag("--open", c->reportOpen);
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
//    value: the first `--flag=...` before `--` is a usage error
//    (NoFlagWithValue).
struct Split {
  std::vector<std::string> options;     // before the first `--`
  std::vector<std::string> positional;  // after it
};

bool IsFlag(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  return option != nullptr && option->get_items_expected_max() == 0;
}

Split SplitArguments(const std::vector<std::string>& args) {
  Split s;
  auto marker = std::find(args.begin(), args.end(), "--");
  s.options.assign(args.begin(), marker);
  if (marker != args.end()) s.positional.assign(marker + 1, args.end());
  return s;
}

Status NoFlagWithValue(const Split& split, const Parser& p, Language lang) {
  for (const std::string& a : split.options) {
    size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    std::string name = a.substr(0, eq);
    if (IsFlag(p.app, name) || IsFlag(*p.report, name)) {
      return Failure{Say(lang, Msg::kFlagTakesNoValue, {name})};
    }
  }
  return Status::Ok();
}

// The line for an option given without its value.
std::string NeedsValue(const Parser& p, const CLI::Option& option, Language lang) {
  if (&option == p.outputOption) return Say(lang, Msg::kOutputNeedsDirectory);
  return Say(lang, Msg::kOptionNeedsValue, {option.get_name()});
}

// The option given without its value, found by CLI11 itself: `options`
// parsed again with a stand-in value after them (holding a NUL, which no
// argument holds), the option that takes it; nullptr if none does.
const CLI::Option* OptionWithoutValue(const std::vector<std::string>& options, Parser* p) {
  const std::string standIn(1, '\0');
  std::vector<std::string> reversed(options.rbegin(), options.rend());
  reversed.insert(reversed.begin(), standIn);
  p->app.clear();
  try {
    p->app.parse(reversed);
  } catch (const CLI::ParseError&) {
    return nullptr;
  }
  for (const CLI::App* command : std::initializer_list<const CLI::App*>{&p->app, p->report}) {
    for (const CLI::Option* option : command->get_options()) {
      if (!option->results().empty() && option->results().back() == standIn) return option;
    }
  }
  return nullptr;
}

// CLI11's parse of the options (the words before `--`), its errors told by
// their type. An option takes the word after it whatever it is, so CLI11
// finds a value missing (ArgumentMismatch) only when the words run out; the
// option is named in its text alone, and found by OptionWithoutValue.
Status ParseOptions(const std::vector<std::string>& options, Parser* p, Language lang) {
  std::vector<std::string> reversed(options.rbegin(), options.rend());
  try {
    p->app.parse(reversed);
    return Status::Ok();
  } catch (const CLI::ArgumentMismatch& e) {
    if (const CLI::Option* option = OptionWithoutValue(options, p)) {
      return Failure{NeedsValue(*p, *option, lang)};
    }
    return Failure{Say(lang, Msg::kCannotParse, {e.what()})};
  } catch (const CLI::ParseError& e) {
    return Failure{Say(lang, Msg::kCannotParse, {e.what()})};
  }
}

Status KnownLanguage(const LanguageAsked& asked) {
  if (!asked.bad) return Status::Ok();
  return Failure{Say(asked.language,
                     asked.badVariable ? Msg::kUnknownLanguageVariable : Msg::kUnknownLanguage,
                     {*asked.bad})};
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

// The words that no option took. An unknown option is named alone (the
// words after it may be its values), with the nearest option of the
// command given: the report's own when `report` is (the run's are refused
// with it). The run takes no positional argument, before `--` or after.
Status NothingLeftOver(const Parser& p, const Split& split, Language lang) {
  const std::vector<std::string> extras = p.app.remaining(true);
  for (const std::string& word : extras) {
    if (IsOptionWord(word)) {
      return Failure{UnknownOption(lang, word, p.report->parsed() ? *p.report : p.app, *p.report)};
    }
  }
  if (!extras.empty()) return Failure{Say(lang, Msg::kExtraArguments, {Joined(extras)})};
  if (!p.report->parsed() && !split.positional.empty()) {
    return Failure{Say(lang, Msg::kExtraArguments, {Joined(split.positional)})};
  }
  return Status::Ok();
}

// A whole number of at most `digits` digits from `least` to `most`, a
// leading zero allowed only where `zeros`; nullopt for anything else.
std::optional<int> WholeNumber(const std::string& text, int least, int most, size_t digits,
                               bool zeros) {
  if (text.empty() || text.size() > digits ||
      !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  const int n = std::stoi(text);
  if (n < least || n > most || (!zeros && text.size() > 1 && text[0] == '0')) return std::nullopt;
  return n;
}

// The values of the run's options, checked in this order and set in `c`;
// --retries and --max-wait-full are refused with `report` once their value
// is checked.
Status CheckValues(const Parser& p, Language lang, CommandLine* c) {
  struct Number {
    const CLI::Option* option;
    const std::string& text;
    int least, most;
    size_t digits;
    bool zeros;  // a leading zero allowed
    Msg range;
    int* value;
    const char* refusedWithReport;  // nullptr: refused as a combination
  } numbers[] = {
      {p.parallelOption, p.parallel, 1, kMaxParallel, 2, true, Msg::kParallelRange, &c->parallel,
       nullptr},
      {p.retriesOption, p.retries, 0, kMaxRetries, 2, false, Msg::kRetriesRange, &c->retries,
       "--retries"},
      {p.maxWaitFullOption, p.maxWaitFull, 0, kMostMaxWaitFullSeconds, 5, false,
       Msg::kMaxWaitFullRange, &c->maxWaitFull, "--max-wait-full"},
  };
  for (const Number& number : numbers) {
    if (number.option->count() == 0) continue;
    std::optional<int> n =
        WholeNumber(number.text, number.least, number.most, number.digits, number.zeros);
    if (!n) return Failure{Say(lang, number.range, {std::to_string(number.most), number.text})};
    if (number.refusedWithReport != nullptr && p.report->parsed()) {
      return Failure{Say(lang, Msg::kReportWith, {number.refusedWithReport})};
    }
    *number.value = *n;
  }
  for (const std::string& a : p.sets) {
    if (Status st = AddSet(a, &c->plan, lang); !st.ok()) return st;
  }
  for (const std::string& a : p.sweeps) {
    if (Status st = AddSweep(a, &c->plan, lang); !st.ok()) return st;
  }
  return Status::Ok();
}

// The first option given of those a command does not take, or empty.
std::string FirstOf(std::initializer_list<std::pair<bool, const char*>> options) {
  for (const auto& [given, name] : options) {
    if (given) return name;
  }
  return "";
}

// The command asked for, with the options it does not take refused: the
// report (its files, those after `--` too), the dry run, or the run.
Status BuildCommand(const Parser& p, const Split& split, Language lang, CommandLine* c) {
  if (p.report->parsed()) {
    if (p.setOption->count() > 0) return Failure{Say(lang, Msg::kReportWith, {"--set"})};
    if (p.sweepOption->count() > 0) return Failure{Say(lang, Msg::kReportWith, {"--sweep"})};
    if (c->yes) return Failure{Say(lang, Msg::kReportWith, {"--yes"})};
    if (c->resume || p.parallelOption->count() > 0) {
      return Failure{Say(lang, Msg::kReportWithResumeOrParallel)};
    }
    const std::string other = FirstOf({{p.dryRun, "--dry-run"},
                                       {c->quiet, "--quiet"},
                                       {c->json, "--json"},
                                       {c->failOnError, "--fail-on-error"},
                                       {c->skipDone, "--skip-done"}});
    if (!other.empty()) return Failure{Say(lang, Msg::kReportWith, {other})};
    c->reportFiles.insert(c->reportFiles.end(), split.positional.begin(), split.positional.end());
    c->action = CommandLine::kReport;
    return Status::Ok();
  }
  if (p.dryRun) {
    const std::string other = FirstOf({{c->resume, "--resume"},
                                       {c->quiet, "--quiet"},
                                       {c->json, "--json"},
                                       {c->failOnError, "--fail-on-error"}});
    if (!other.empty()) return Failure{Say(lang, Msg::kDryRunWith, {other})};
    c->action = CommandLine::kDryRun;
    return Status::Ok();
  }
  if (c->quiet && c->json) return Failure{Say(lang, Msg::kQuietWithJson)};
  c->action = CommandLine::kRun;
  return Status::Ok();
}

CommandLine WithText(CommandLine c, CommandLine::Action action, std::string text) {
  c.action = action;
  c.text = std::move(text);
  return c;
}

}  // namespace

std::string UsageText(Language lang) { return Say(lang, Msg::kUsage); }

std::string ReportUsageText(Language lang) { return Say(lang, Msg::kReportUsage); }

// The phases, each of which may end it with a usage error: the language
// picked, the arguments split at `--`, CLI11's parse, the language checked,
// help, the words left over, the version, the values checked, the command
// built with what it does not take refused.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* langVariable) {
  const Split split = SplitArguments(args);
  const LanguageAsked asked = PickLanguage(split.options, langVariable);
  const Language lang = asked.language;
  CommandLine c;
  c.language = lang;
  Parser p(&c);
  if (Status st = NoFlagWithValue(split, p, lang); !st.ok()) return UsageError(lang, st.failure());
  if (Status st = ParseOptions(split.options, &p, lang); !st.ok()) {
    return UsageError(lang, st.failure());
  }
  if (Status st = KnownLanguage(asked); !st.ok()) return UsageError(lang, st.failure());
  if (p.help || p.reportHelp) {
    return WithText(c, CommandLine::kHelp,
                    p.report->parsed() ? ReportUsageText(lang) : UsageText(lang));
  }
  if (Status st = NothingLeftOver(p, split, lang); !st.ok()) return UsageError(lang, st.failure());
  if (p.version) {
    return WithText(c, CommandLine::kVersion, std::string("tavrin-batch ") + kVersion + "\n");
  }
  if (Status st = CheckValues(p, lang, &c); !st.ok()) return UsageError(lang, st.failure());
  if (Status st = BuildCommand(p, split, lang, &c); !st.ok()) return UsageError(lang, st.failure());
  return c;
}
