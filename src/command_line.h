// The command line: what the user asked for, parsed by CLI11.
//
//   tavrin-batch [--resume] [--skip-done] [--parallel N | -j N] [--retries N]
//                [--max-wait-full SECONDS] [--quiet | --json] [--fail-on-error]
//                [--set NAME=VALUE]... [--sweep NAME=V1,V2,...]... [--yes]
//                [--lang zh|en] [--]
//   tavrin-batch --dry-run [--parallel N] [--set ...]... [--sweep ...]...
//                [--lang zh|en] [--]
//   tavrin-batch report [-o DIR] [--open] [FILE...] [-- FILE...]
//   tavrin-batch [report] --help | -h
//   tavrin-batch --version
//
// Without arguments the program runs the batch exactly as it always has.
// A flag takes no value (`--resume=no` is a usage error). After `--` every
// argument is positional: for `report` a file, for the run an extra
// argument (so `tavrin-batch --` is a plain run). The options of the run
// given with `report`, before or after it, are refused as a combination.
// `--quiet` and `--json` exclude each other; `--dry-run` takes none of
// `--resume`, `--quiet`, `--json`, `--fail-on-error` (`--parallel` is
// checked and has no effect on it). `--set` and `--sweep` are parsed by
// sweep.h (a bad one is a usage error) and refused with `report`. `--help` names the help of the command
// named (`report --help`, `-h report`: the report's own). Pure and
// thread-safe.
#ifndef TAVRIN_COMMAND_LINE_H_
#define TAVRIN_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "sweep.h"
#include "messages.h"

constexpr int kMaxParallel = 10;

// The exit status of a batch that ran to its end with a failed entry, under
// --fail-on-error.
constexpr int kEntryFailedStatus = 3;

struct CommandLine {
  enum Action {
    kRun,         // the batch (with resume and parallel)
    kReport,      // the report of results files
    kDryRun,      // the input checked and shown, nothing sent or written
    kHelp,        // text: the usage, for standard output
    kVersion,     // text: "tavrin-batch X.Y.Z"
    kUsageError,  // text: one line for standard error
  } action = kRun;
  bool resume = false;
  bool skipDone = false;  // --skip-done
  int parallel = 1;
  bool quiet = false;        // -q, --quiet: only the failed entries and the summary
  bool json = false;         // --json: standard output gets the results' JSON alone
  bool failOnError = false;  // --fail-on-error: kEntryFailedStatus when an entry failed
  int retries = 0;  // --retries: failed requests sent again (0: none)
  // --max-wait-full: how long a 429 is waited on with none of the batch's
  // simulations in flight (retry_policy.h's default when not given).
  int maxWaitFull = -1;  // -1: not given
  SettingsPlan plan;     // --set, --sweep: empty when neither is given
  bool yes = false;      // --yes: a large sweep sent without asking
  std::vector<std::string> reportFiles;  // empty: the default set
  std::string reportOutput;              // report -o DIR; empty: result/
  bool reportOpen = false;               // report --open: the page shown in a browser
  // --lang, else TAVRIN_LANG, else Chinese: the language of the text
  // here and of what the command writes.
  Language language = Language::kZh;
  std::string text;
};

// Parses the arguments after the program's name; `langVariable` is the
// value of TAVRIN_LANG (nullptr: not set). Never fails: a bad command line
// is the action kUsageError with its line, in the language asked for (an
// unknown --lang or TAVRIN_LANG is one; Chinese when neither names one).
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const char* langVariable = nullptr);

// The usage text of --help.
std::string UsageText(Language lang = Language::kZh);

// The usage text of `report --help`.
std::string ReportUsageText(Language lang = Language::kZh);

// The program's version, from the build.
extern const char kVersion[];

#endif  // TAVRIN_COMMAND_LINE_H_
