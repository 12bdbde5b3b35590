/*
 * Checks ParseCommandLine by running word lists through it and comparing the CommandLine that
 * comes back: its action, the fields that matter for that action, and the exact message or help
 * text. Most tests are a table of cases and one loop, where a row leaves out what it does not care
 * about and the loop skips those comparisons. The expected messages are spelled out in full, so a
 * change of wording in the parser must be made here too. The tests share no state, and each parse
 * starts from its own argument list.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

// The core grammar: the run, help, version and report actions, plus the order in which problems
// are noticed. An early help word beats a later unknown option, so "-h --bogus" is help. An
// unknown option beats an extra argument, so "extra --jsno" complains of --jsno. The suggestion
// depends on the command: "--outptu x report" suggests --output, while "--outptu x" without report
// suggests nothing.
TEST(CommandLine, Table) {
  // The tail that every usage error here ends with, errors of the report command included. It is
  // joined without a space, because the full-width bracket opens it.
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  // Rows fill these members by position and may stop early, so the defaults below stand for
  // whatever a row leaves out. A new member belongs at the end, or the rows' values shift into the
  // wrong members.
  struct Case {
    std::vector<std::string> args;
    CommandLine::Action action;
    // Compared only when the action is kRun; an error or help row carries the default merely to
    // reach the text after it.
    bool resume = false;
    // The default of 1 is also what a run without the option must report. A repeated option takes
    // its last value: "--parallel=2 -j 5" expects 5.
    int parallel = 1;
    // Left empty, the text is not compared at all. The row "--parallel 11" therefore pins the
    // action and not the message, and a kReport row does not claim that its text is empty.
    std::string text = "";  // the whole text where it matters
    // The first `--` is dropped and what follows is taken literally, so "report a.json -- -b.json
    // --resume=no -- report" expects five files, the second `--` and the word report among them.
    std::vector<std::string> files = {};  // of kReport
  } cases[] = {
      {{}, CommandLine::kRun},
      {{"--resume"}, CommandLine::kRun, true},
      {{"--parallel", "3"}, CommandLine::kRun, false, 3},
      {{"-j", "10"}, CommandLine::kRun, false, 10},
      {{"-j4", "--resume"}, CommandLine::kRun, true, 4},
      {{"--parallel=2", "-j", "5"}, CommandLine::kRun, false, 5},
      {{"--help"}, CommandLine::kHelp, false, 1, UsageText()},
      {{"-h", "--bogus"}, CommandLine::kHelp, false, 1, UsageText()},
      {{"--version"}, CommandLine::kVersion, false, 1, std::string("tavrin-batch ") + kVersion + "\n"},
      {{"report"}, CommandLine::kReport},
      {{"report", "a.json", "b.json"}, CommandLine::kReport, false, 1, "", {"a.json", "b.json"}},
      {{"--bogus"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 未知的选项: --bogus" + hint},
      {{"extra"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 多余的参数: extra" + hint},
      {{"-j"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 选项 --parallel 需要一个值" + hint},
      {{"-j", "0"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: --parallel 的值必须是 1 到 10 的整数，而不是 \"0\"" + hint},
      {{"--parallel", "11"}, CommandLine::kUsageError},
      {{"--parallel", "2.5"}, CommandLine::kUsageError},
      {{"--parallel", "x"}, CommandLine::kUsageError},
      {{"--parallel", "007"}, CommandLine::kUsageError},
      {{"--resume", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: report 不能与 --resume 或 --parallel 同用" + hint},
      {{"report", "--x"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --x" + hint},
      // An unknown option alone, whatever follows it, with the nearest
      // option of its command.
      {{"--paralel", "3", "4"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --paralel；是否想写 --parallel？" + hint},
      {{"--paralel=3"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --paralel；是否想写 --parallel？" + hint},
      {{"extra", "--jsno"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --jsno；是否想写 --json？" + hint},
      {{"-parallel", "3"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: -parallel；是否想写 --parallel？" + hint},
      {{"-x", "3"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 未知的选项: -x" + hint},
      {{"report", "a.json", "--outptu", "x"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --outptu；是否想写 --output？" + hint},
      {{"report", "--resum"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --resum" + hint},
      {{"--resum", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --resum" + hint},
      {{"--outptu", "x", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --outptu；是否想写 --output？" + hint},
      {{"--outptu", "x"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --outptu" + hint},
      // The report's options outside it.
      {{"--open"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 选项 --open 只用于 report，写在 report 之后" + hint},
      {{"--open", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 选项 --open 只用于 report，写在 report 之后" + hint},
      {{"-o", "x"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 选项 -o 只用于 report，写在 report 之后" + hint},
      {{"report", "--opne"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 未知的选项: --opne；是否想写 --open？" + hint},
      // A flag takes no value, in any form and either command.
      {{"--resume=no"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 选项 --resume 不接受值" + hint},
      {{"--resume=0"}, CommandLine::kUsageError},
      {{"--resume=true"}, CommandLine::kUsageError},
      {{"--resume="}, CommandLine::kUsageError},
      {{"-j", "2", "--version=1"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 选项 --version 不接受值" + hint},
      {{"--help=yes"}, CommandLine::kUsageError},
      {{"report", "--help=1"}, CommandLine::kUsageError},
      // After `--` every argument is positional.
      {{"--"}, CommandLine::kRun},
      {{"--resume", "-j", "2", "--"}, CommandLine::kRun, true, 2},
      {{"--", "x"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 多余的参数: x" + hint},
      {{"--", "--resume"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 多余的参数: --resume" + hint},
      {{"--", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 多余的参数: report" + hint},
      {{"--version", "--", "x"}, CommandLine::kUsageError},
      {{"-j", "--", "3"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: 选项 --parallel 需要一个值" + hint},
      {{"report", "--"}, CommandLine::kReport},
      {{"report", "a.json", "--", "-b.json", "--resume=no", "--", "report"},
       CommandLine::kReport, false, 1, "", {"a.json", "-b.json", "--resume=no", "--", "report"}},
      {{"report", "--", "a.json", "b.json"}, CommandLine::kReport, false, 1, "", {"a.json", "b.json"}},
      // The options of the run with `report`, in either order: one message.
      {{"report", "-j", "3"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: report 不能与 --resume 或 --parallel 同用" + hint},
      {{"-j", "3", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: report 不能与 --resume 或 --parallel 同用" + hint},
      {{"report", "a.json", "--resume"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: report 不能与 --resume 或 --parallel 同用" + hint},
      // Each command its own help.
      {{"report", "--help"}, CommandLine::kHelp, false, 1, ReportUsageText()},
      {{"report", "a.json", "-h", "--bogus"}, CommandLine::kHelp, false, 1, ReportUsageText()},
      {{"-h", "report"}, CommandLine::kHelp, false, 1, ReportUsageText()},
      {{"--help", "--", "report"}, CommandLine::kHelp, false, 1, UsageText()},
  };
  for (const Case& c : cases) {
    // The arguments joined by spaces, printed on failure so that the row at fault can be found in
    // a loop where each row fails on the same source line.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    CommandLine got = ParseCommandLine(c.args);
    // The parser's own text is printed as well, since it tells why an argument list was refused
    // when a run was expected.
    EXPECT_EQ(got.action, c.action) << shown << got.text;
    // The run's fields are compared for runs alone; this test says nothing about what they hold
    // after an error or a request for help.
    if (got.action == CommandLine::kRun) {
      EXPECT_EQ(got.resume, c.resume) << shown;
      EXPECT_EQ(got.parallel, c.parallel) << shown;
    }
    // A bare "report" and "report --" expect the empty list here, not an error.
    if (got.action == CommandLine::kReport) {
      EXPECT_EQ(got.reportFiles, c.files) << shown;
    }
    // Help rows compare with the function's whole output, which shows whose help was chosen: "-h
    // report" gives the report's, but "--help -- report" gives the general one, because after `--`
    // the word report is no longer a command.
    if (!c.text.empty()) {
      EXPECT_EQ(got.text, c.text) << shown;
    }
    // Holds for every usage error in the table, also those whose row gives no text. Help and
    // version texts are outside this rule; the version text ends in a newline.
    if (got.action == CommandLine::kUsageError) {
      EXPECT_EQ(got.text.find('\n'), std::string::npos) << "one line: " << got.text;
    }
  }
  // The expected vector stands in its own parentheses because the preprocessor does not treat
  // braces as grouping: without them the comma between the names would split the macro's
  // arguments.
  EXPECT_EQ(ParseCommandLine({"report", "a.json", "b.json"}).reportFiles,
            (std::vector<std::string>{"a.json", "b.json"}));
  // The report's directory.
  CommandLine out = ParseCommandLine({"report", "a.json", "-o", "out/dir", "b.json"});
  // The directory option sits between two files. It must take exactly the one word after it and
  // leave a.json and b.json as the files, in that order.
  EXPECT_EQ(out.action, CommandLine::kReport);
  EXPECT_EQ(out.reportOutput, "out/dir");
  EXPECT_EQ(out.reportFiles, (std::vector<std::string>{"a.json", "b.json"}));
  // The long form with `=` fills the same field as -o with a separate word.
  EXPECT_EQ(ParseCommandLine({"report", "--output=x"}).reportOutput, "x");
  // An empty string is how the result says that no directory was given, so a caller can tell the
  // default from a choice.
  EXPECT_EQ(ParseCommandLine({"report"}).reportOutput, "");
  EXPECT_FALSE(ParseCommandLine({"report"}).reportOpen);
  EXPECT_TRUE(ParseCommandLine({"report", "a.json", "--open"}).reportOpen);
  // Like the other flags, --open refuses a value, even one that reads as agreement.
  EXPECT_EQ(ParseCommandLine({"report", "--open=yes"}).action, CommandLine::kUsageError);
  // --open is the report's own option and --json is not accepted beside report, so the pair is
  // refused although --open alone is fine.
  EXPECT_EQ(ParseCommandLine({"report", "--open", "--json"}).action, CommandLine::kUsageError);
  // The report's option is named as -o and asks for a directory, while a missing value of -j is
  // reported under the long name --parallel.
  EXPECT_EQ(ParseCommandLine({"report", "-o"}).text, "tavrin-batch: 选项 -o 需要一个目录" + hint);
}

// The output and exit-status options, and the dry run with what it takes.
TEST(CommandLine, OutputOptionsAndTheDryRun) {
  // Same tail as in the table above; each test keeps its own copy so that it can be read alone.
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  // Rows that expect a message spell out three false values first, because the text comes after
  // the flags in the member order.
  struct Case {
    std::vector<std::string> args;
    CommandLine::Action action;
    // In row order: quiet, json, failOnError. For example {true, false, true} belongs to "--quiet
    // -j 2 --fail-on-error".
    bool quiet = false, json = false, failOnError = false;
    std::string text = "";
  } cases[] = {
      {{"-q"}, CommandLine::kRun, true},
      {{"--quiet", "-j", "2", "--fail-on-error"}, CommandLine::kRun, true, false, true},
      {{"--json"}, CommandLine::kRun, false, true},
      {{"--json", "--fail-on-error", "--resume"}, CommandLine::kRun, false, true, true},
      {{"--dry-run"}, CommandLine::kDryRun},
      {{"--dry-run", "-j", "4", "--"}, CommandLine::kDryRun},
      {{"-q", "--json"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: --quiet 与 --json 不能同用" + hint},
      {{"--dry-run", "--resume"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: --dry-run 不能与 --resume 同用" + hint},
      {{"--json", "--dry-run"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: --dry-run 不能与 --json 同用" + hint},
      {{"--dry-run", "--fail-on-error"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: --dry-run 不能与 --fail-on-error 同用" + hint},
      {{"--dry-run", "-j", "11"}, CommandLine::kUsageError},
      {{"report", "--dry-run"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: report 不能与 --dry-run 同用" + hint},
      {{"-q", "report"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: report 不能与 --quiet 同用" + hint},
      {{"report", "--json", "-j", "2"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: report 不能与 --resume 或 --parallel 同用" + hint},
      {{"--dry-run=1"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: 选项 --dry-run 不接受值" + hint},
      {{"--json=false"}, CommandLine::kUsageError},
      {{"--", "--dry-run"}, CommandLine::kUsageError, false, false, false,
       "tavrin-batch: 多余的参数: --dry-run" + hint},
      {{"--dry-run", "--help"}, CommandLine::kHelp, false, false, false, UsageText()},
  };
  // Conflicts have a rank as well: "report --json -j 2" must name --resume and --parallel and not
  // --json. Values are still checked under a dry run, so "--dry-run -j 11" fails, while "--dry-run
  // -j 4" is accepted.
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << shown << got.text;
    // Dry-run rows are checked by action alone, as --json and --fail-on-error are refused beside
    // --dry-run and their flags would say nothing.
    if (got.action == CommandLine::kRun) {
      EXPECT_EQ(got.quiet, c.quiet) << shown;
      EXPECT_EQ(got.json, c.json) << shown;
      EXPECT_EQ(got.failOnError, c.failOnError) << shown;
    }
    // The help row uses this too: --help after --dry-run wins and gives the general text.
    if (!c.text.empty()) {
      EXPECT_EQ(got.text, c.text) << shown;
    }
  }
}

// The report's help is its own, and the general one points to it.
TEST(CommandLine, HelpTexts) {
  // Without this, a report help that merely returned the general text would pass the table's rows,
  // which compare the parser with the same two functions.
  EXPECT_NE(ReportUsageText(), UsageText());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with these lines; found further on, it would give npos.
  EXPECT_EQ(ReportUsageText().rfind("用法:\n  tavrin-batch report [-o 目录] [--open] [文件...]\n", 0),
            0u);
  EXPECT_NE(UsageText().find("tavrin-batch report --help"), std::string::npos);
  // Every option, the files and the sources of the credentials, in order.
  const std::string usage = UsageText();
  // Where the previous word was found. Each search begins there, so a word that appears only
  // before its predecessor counts as missing, and that is how the order is checked.
  size_t last = 0;
  for (const char* word : {"--resume", "--parallel", "--dry-run", "--quiet", "--json",
                           "--fail-on-error", "--help", "--version", "account.json",
                           "alphas.json", "result/", "TAVRIN_USERNAME", "当前目录的 account.json",
                           "$XDG_CONFIG_HOME/tavrin-batch/account.json", "退出状态", "示例"}) {
    size_t at = usage.find(word, last);
    EXPECT_NE(at, std::string::npos) << word;
    // A missing word leaves the position alone. Moving it to npos would make every later word fail
    // too and hide which one is really absent.
    if (at != std::string::npos) last = at;
  }
}

// --retries N: 0 to 20; a run's option, refused with report.
TEST(CommandLine, Retries) {
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  // One number serves both as the expected count and as the mark of an error, which works because
  // a valid count is never negative.
  struct Case {
    std::vector<std::string> args;
    // The last of repeated options wins, as in "--retries 1 --retries 7", which expects 7. A
    // leading zero is refused, so "05" is an error while "0" is a valid count.
    int retries;  // -1: a usage error
    std::string text = "";
  } cases[] = {
      {{}, 0},
      {{"--retries", "0"}, 0},
      {{"--retries", "5", "-j", "3"}, 5},
      {{"--retries=20"}, 20},
      {{"--retries", "1", "--retries", "7"}, 7},
      {{"--retries", "21"}, -1, "tavrin-batch: --retries 的值必须是 0 到 20 的整数，而不是 \"21\"" + hint},
      {{"--retries", "-1"}, -1},
      {{"--retries", "05"}, -1},
      {{"--retries", "x"}, -1},
      {{"--retries"}, -1, "tavrin-batch: 选项 --retries 需要一个值" + hint},
      {{"report", "--retries", "3"}, -1, "tavrin-batch: report 不能与 --retries 同用" + hint},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    CommandLine got = ParseCommandLine(c.args);
    // An error row stops at the action and, if given, the message; the retries field is not looked
    // at then.
    if (c.retries < 0) {
      EXPECT_EQ(got.action, CommandLine::kUsageError) << shown;
      if (!c.text.empty()) {
        EXPECT_EQ(got.text, c.text) << shown;
      }
    } else {
      // Both edges of the range, 0 and 20, come through here, and so does the empty command line,
      // whose count must be 0.
      EXPECT_EQ(got.action, CommandLine::kRun) << shown << got.text;
      EXPECT_EQ(got.retries, c.retries) << shown;
    }
  }
  // The help must show the option together with its placeholder, not just mention its name.
  EXPECT_NE(UsageText().find("--retries N"), std::string::npos);
}

// --max-wait-full SECONDS: 0 to 86400 whole seconds; a run's option,
// refused with report.
TEST(CommandLine, MaxWaitFull) {
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  struct Case {
    std::vector<std::string> args;
    // Two marks are needed because "not given" is itself a result: 0 is a real limit, so the
    // absence of the option has to be a different number.
    int seconds;  // -1: not given; -2: a usage error
    std::string text = "";
  } cases[] = {
      {{}, -1},
      {{"--max-wait-full", "0"}, 0},
      {{"--max-wait-full", "600", "-j", "3"}, 600},
      {{"--max-wait-full=86400"}, 86400},
      {{"--max-wait-full", "1", "--max-wait-full", "7"}, 7},
      {{"--max-wait-full", "86401"}, -2,
       "tavrin-batch: --max-wait-full 的值必须是 0 到 86400 的整数（秒），而不是 \"86401\"" + hint},
      {{"--max-wait-full", "-1"}, -2},
      {{"--max-wait-full", "060"}, -2},
      {{"--max-wait-full", "1.5"}, -2},
      {{"--max-wait-full", "999999"}, -2},
      {{"--max-wait-full"}, -2, "tavrin-batch: 选项 --max-wait-full 需要一个值" + hint},
      {{"report", "--max-wait-full", "3"}, -2,
       "tavrin-batch: report 不能与 --max-wait-full 同用" + hint},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    CommandLine got = ParseCommandLine(c.args);
    // Only -2 means an error. A row with -1 goes on to the other branch, where -1 is compared with
    // the field itself, so the parser must really leave -1 there when the option is absent.
    if (c.seconds == -2) {
      EXPECT_EQ(got.action, CommandLine::kUsageError) << shown;
      if (!c.text.empty()) {
        EXPECT_EQ(got.text, c.text) << shown;
      }
    } else {
      EXPECT_EQ(got.action, CommandLine::kRun) << shown << got.text;
      // "600 -j 3" expects 600 and a repeated option its last value, 7; the edges 0 and 86400 are
      // accepted as they stand, and 86401 is the first value refused.
      EXPECT_EQ(got.maxWaitFull, c.seconds) << shown;
    }
  }
  // The unit is part of the placeholder, so the help states that the number is in seconds.
  EXPECT_NE(UsageText().find("--max-wait-full SECONDS"), std::string::npos);
}

}  // namespace

namespace {

// --skip-done is a flag of the run: it may be combined with --resume and --parallel, is off unless
// given, takes no value and is refused with report.
TEST(CommandLine, SkipDone) {
  CommandLine c = ParseCommandLine({"--skip-done", "-j", "2", "--resume"});
  EXPECT_EQ(c.action, CommandLine::kRun);
  // --skip-done and --resume are two separate switches here; giving both is no conflict and
  // neither clears the other.
  EXPECT_TRUE(c.skipDone && c.resume);
  EXPECT_EQ(c.parallel, 2);
  EXPECT_FALSE(ParseCommandLine({}).skipDone);
  // The two refusals are checked by action alone; their wording follows the patterns pinned for
  // other flags in the tables above.
  EXPECT_EQ(ParseCommandLine({"--skip-done=yes"}).action, CommandLine::kUsageError);
  EXPECT_EQ(ParseCommandLine({"report", "--skip-done"}).action, CommandLine::kUsageError);
  EXPECT_NE(UsageText().find("--skip-done"), std::string::npos);
}

}  // namespace

namespace {

// --set and --sweep: repeatable, in the order given, parsed by the setting's
// kind; a bad one is a usage error that names the nearest setting.
TEST(CommandLine, SetAndSweep) {
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  // The two kinds of option are interleaved on purpose, and both the separate and the `=` form are
  // used. In "--set=delay=0" the first `=` ends the option's name and the second belongs to the
  // setting.
  CommandLine c = ParseCommandLine({"--set", "decay=4", "--sweep", "region=USA,CHN", "--set=delay=0",
                                    "--sweep", "universe=TOP500,TOP1000,TOP3000", "-j", "2"});
  // An assertion, not an expectation: the plan checks below would only repeat the failure if the
  // line had been refused.
  ASSERT_EQ(c.action, CommandLine::kRun) << c.text;
  // The text form puts the --set options before the --sweep ones, whatever the order between the
  // two kinds, and keeps the given order within each: decay then delay, region then universe.
  EXPECT_EQ(PlanOptionsText(c.plan), "--set decay=4 --set delay=0 --sweep region=USA,CHN "
                                     "--sweep universe=TOP500,TOP1000,TOP3000");
  // The sweeps multiply and the fixed settings do not: 2 regions times 3 universes makes 6, with
  // decay and delay the same in each.
  EXPECT_EQ(c.plan.Combinations(), 6u);
  EXPECT_EQ(c.parallel, 2);
  EXPECT_TRUE(ParseCommandLine({}).plan.empty());
  c = ParseCommandLine({"--dry-run", "--sweep", "decay=4,8"});
  // A dry run keeps its plan, so the two values of decay still count as 2 combinations.
  EXPECT_EQ(c.action, CommandLine::kDryRun);
  EXPECT_EQ(c.plan.Combinations(), 2u);
  // Settings may be given together with --resume; the parser sees no conflict between them.
  EXPECT_EQ(ParseCommandLine({"--resume", "--set", "decay=4"}).action, CommandLine::kRun);
  // The field says only that --yes was typed. A sweep without it still parses, as the next line
  // shows, and leaves the field false.
  EXPECT_TRUE(ParseCommandLine({"--yes", "--sweep", "decay=4,8"}).yes);
  EXPECT_FALSE(ParseCommandLine({"--sweep", "decay=4,8"}).yes);
  // The text here is the middle of the message; the loop adds the program's name in front and the
  // hint behind.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } errors[] = {
      {{"--set", "dcay=4"}, "--set 的设置 \"dcay\" 未知；是否想写 decay？"},
      {{"--sweep", "decay=4,eight"}, "--sweep 的设置 decay 的值必须是整数，而不是 \"eight\""},
      {{"--set"}, "选项 --set 需要一个值"},
      {{"--sweep"}, "选项 --sweep 需要一个值"},
      {{"--set", "decay=4", "report"}, "report 不能与 --set 同用"},
      {{"report", "--sweep", "decay=4"}, "report 不能与 --sweep 同用"},
      {{"report", "--yes"}, "report 不能与 --yes 同用"},
      {{"--yes=no"}, "选项 --yes 不接受值"},
      {{"--set", "decay=4", "x"}, "多余的参数: x"},
      {{"--sweep=region=A", "--sweep", "region=B"}, "--sweep 的设置 region 给了两次"},
  };
  for (const Case& e : errors) {
    // Names a row by its first and last word, so every row needs at least one argument. A one-word
    // row such as "--set" shows the word twice.
    SCOPED_TRACE(e.args.front() + " " + e.args.back());
    CommandLine bad = ParseCommandLine(e.args);
    EXPECT_EQ(bad.action, CommandLine::kUsageError);
    // Unlike --parallel, a setting swept twice is not settled by the last one: "--sweep=region=A
    // --sweep region=B" is refused and names region.
    EXPECT_EQ(bad.text, "tavrin-batch: " + e.text + hint);
  }
  for (const char* option : {"--set NAME=VALUE", "--sweep NAME=V1,V2,...", "--yes"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
  }
}

// --lang, else TAVRIN_LANG, else Chinese; an unknown value is a usage error
// in the language otherwise asked for.
TEST(CommandLine, Language) {
  // The English tail starts with a space and the Chinese one does not, so the two cannot be
  // swapped by translating the words alone.
  const std::string enHint = " (see tavrin-batch --help)";
  const std::string zhHint = "（用 tavrin-batch --help 查看用法）";
  struct Case {
    std::vector<std::string> args;
    // The value of TAVRIN_LANG: nullptr for unset, and an empty string must count the same as
    // unset. Matching is exact, so "EN" is an error and not English.
    const char* variable;
    CommandLine::Action action;
    // Expected for error rows too. "--lang fr" with no variable is reported in Chinese, and
    // "--lang=" with the variable at en in English.
    Language language;
    std::string text = "";  // the whole text where it matters
  } cases[] = {
      {{}, nullptr, CommandLine::kRun, Language::kZh},
      {{}, "", CommandLine::kRun, Language::kZh},
      {{}, "en", CommandLine::kRun, Language::kEn},
      {{"--lang", "en"}, nullptr, CommandLine::kRun, Language::kEn},
      {{"--lang=en", "-j", "2"}, "zh", CommandLine::kRun, Language::kEn},
      {{"--lang", "zh"}, "en", CommandLine::kRun, Language::kZh},
      {{"--lang", "en", "--lang", "zh"}, nullptr, CommandLine::kRun, Language::kZh},
      {{"report", "--lang", "en"}, nullptr, CommandLine::kReport, Language::kEn},
      {{"--lang", "en", "--dry-run"}, nullptr, CommandLine::kDryRun, Language::kEn},
      {{"--lang", "en", "--help"}, nullptr, CommandLine::kHelp, Language::kEn,
       UsageText(Language::kEn)},
      {{"report", "-h"}, "en", CommandLine::kHelp, Language::kEn, ReportUsageText(Language::kEn)},
      {{"--help"}, nullptr, CommandLine::kHelp, Language::kZh, UsageText()},
      {{"--lang", "fr"}, nullptr, CommandLine::kUsageError, Language::kZh,
       "tavrin-batch: --lang 的值必须是 zh 或 en，而不是 \"fr\"" + zhHint},
      {{"--lang="}, "en", CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: the option --lang needs a value" + enHint},
      {{}, "EN", CommandLine::kUsageError, Language::kZh,
       "tavrin-batch: TAVRIN_LANG 的值必须是 zh 或 en，而不是 \"EN\"" + zhHint},
      {{"--lang", "en"}, "fr", CommandLine::kRun, Language::kEn},
      {{"--lang"}, "en", CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: the option --lang needs a value" + enHint},
      {{"--lang", "en", "-j", "11"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: the value of --parallel must be a whole number from 1 to 10, not \"11\"" +
           enHint},
      {{"--lang", "en", "--bogus"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: unknown option: --bogus" + enHint},
      {{"--lang", "en", "--qiuet"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: unknown option: --qiuet; did you mean --quiet?" + enHint},
      {{"--lang", "en", "--", "--lang", "zh"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: extra arguments: --lang zh" + enHint},
      {{"--lang", "en", "report", "--resume"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: report cannot be used with --resume or --parallel" + enHint},
      {{"--lang", "en", "report", "--yes"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: report cannot be used with --yes" + enHint},
      {{"--lang", "en", "--set"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: the option --set needs a value" + enHint},
      {{"--lang", "en", "--set", "dcay=4"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: --set: the setting \"dcay\" is unknown; did you mean decay?" + enHint},
      {{"--lang", "en", "--set", "decay"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: the value of --set must be written NAME=VALUE, not \"decay\"" + enHint},
      {{"--lang", "en", "--sweep", "decay=4,eight"}, nullptr, CommandLine::kUsageError,
       Language::kEn,
       "tavrin-batch: --sweep: the value of the setting decay must be a whole number, not "
       "\"eight\"" + enHint},
      {{"--lang", "en", "--sweep", "decay=4,4"}, nullptr, CommandLine::kUsageError, Language::kEn,
       "tavrin-batch: --sweep: the value \"4\" of the setting decay is given twice" + enHint},
  };
  // A valid --lang settles the matter before the variable is judged: "--lang en" with the variable
  // at "fr" is a normal run. After `--` the option has no effect, so "--lang en -- --lang zh"
  // stays English and lists both words as extra arguments.
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    // The null check matters because adding a null pointer to a std::string is undefined
    // behaviour; unset is printed as a word instead.
    SCOPED_TRACE(shown + "TAVRIN_LANG=" + (c.variable ? c.variable : "(unset)"));
    // The variable is handed over as an argument, so the rows need not change the environment of
    // the test process.
    CommandLine got = ParseCommandLine(c.args, c.variable);
    EXPECT_EQ(got.action, c.action) << got.text;
    EXPECT_EQ(got.language, c.language);
    if (!c.text.empty()) {
      EXPECT_EQ(got.text, c.text);
    }
  }
  // The two languages must really differ, or the help rows above would pass with one text serving
  // for both.
  EXPECT_NE(UsageText(Language::kEn), UsageText(Language::kZh));
  // The option is spelled the same in either language, and the report's help lists it too, since
  // report accepts --lang.
  EXPECT_NE(UsageText().find("--lang zh|en"), std::string::npos);
  EXPECT_NE(UsageText(Language::kEn).find("--lang zh|en"), std::string::npos);
  EXPECT_NE(ReportUsageText(Language::kEn).find("--lang zh|en"), std::string::npos);
}

}  // namespace

namespace {

// An option's value is the word after it, whatever it is; given as the
// last word before `--` (alone, as `--name=`, or as the last letter of a
// group), the option is named in either command.
TEST(CommandLine, ValueMissing) {
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  const std::string enHint = " (see tavrin-batch --help)";
  // These texts already end with their hint, because the rows mix the two languages; the loop adds
  // only the program's name.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-j"}, "选项 --parallel 需要一个值" + hint},
      {{"--parallel="}, "选项 --parallel 需要一个值" + hint},
      {{"-qj"}, "选项 --parallel 需要一个值" + hint},
      {{"--bogus", "-j"}, "选项 --parallel 需要一个值" + hint},
      {{"-h", "-j"}, "选项 --parallel 需要一个值" + hint},
      {{"report", "-j"}, "选项 --parallel 需要一个值" + hint},
      {{"--resume", "--retries"}, "选项 --retries 需要一个值" + hint},
      {{"--max-wait-full="}, "选项 --max-wait-full 需要一个值" + hint},
      {{"--set", "decay=4", "--sweep"}, "选项 --sweep 需要一个值" + hint},
      {{"--sweep=region=USA", "--set"}, "选项 --set 需要一个值" + hint},
      {{"-j", "2", "--lang", "--"}, "选项 --lang 需要一个值" + hint},
      {{"report", "a.json", "-o"}, "选项 -o 需要一个目录" + hint},
      {{"report", "--output="}, "选项 -o 需要一个目录" + hint},
      {{"report", "-qo"}, "选项 -o 需要一个目录" + hint},
      {{"--lang", "en", "-qj"}, "the option --parallel needs a value" + enHint},
      {{"--lang", "en", "report", "-o"}, "the option -o needs a directory" + enHint},
      // Followed by another word, even an option or a command, it takes it.
      {{"-j", "--resume"},
       "--parallel 的值必须是 1 到 10 的整数，而不是 \"--resume\"" + hint},
      {{"--retries", "report"}, "--retries 的值必须是 0 到 20 的整数，而不是 \"report\"" + hint},
      {{"-j", "", "-q"}, "--parallel 的值必须是 1 到 10 的整数，而不是 \"\"" + hint},
  };
  // A missing value outranks other outcomes: "-h -j" is this error and not help, "--bogus -j"
  // names --parallel and not --bogus, and "report -qo" names -o although report refuses --quiet.
  // In "-j 2 --lang --" the `--` is not taken as the value.
  for (const Case& c : cases) {
    std::string shown;
    // Brackets around each argument make an empty one visible: the row with "" prints as [-j] []
    // [-q]. That row is a bad value, not a missing one.
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, CommandLine::kUsageError);
    EXPECT_EQ(got.text, "tavrin-batch: " + c.text);
  }
  // The same rule with an option that accepts any word: --open becomes the name of the directory,
  // so the line is valid and the flag stays off.
  CommandLine taken = ParseCommandLine({"report", "-o", "--open"});
  EXPECT_EQ(taken.action, CommandLine::kReport) << taken.text;
  EXPECT_EQ(taken.reportOutput, "--open");
  EXPECT_FALSE(taken.reportOpen);
}

}  // namespace
