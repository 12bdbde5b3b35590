// The command line: what the user asked for, parsed by CLI11.
//
//   tavrin-batch [--resume] [--parallel N | -j N] [--]
//   tavrin-batch report [-o DIR] [FILE...] [-- FILE...]
//   tavrin-batch [report] --help | -h
//   tavrin-batch --version
//
// Without arguments the program runs the batch exactly as it always has.
// A flag takes no value (`--resume=no` is a usage error). After `--` every
// argument is positional: for `report` a file, for the run an extra
// argument (so `tavrin-batch --` is a plain run). The options of the run
// given with `report`, before or after it, are refused as a combination.
// `--help` names the help of the command named (`report --help`,
// `-h report`: the report's own). Pure and thread-safe.
#ifndef TAVRIN_COMMAND_LINE_H_
#define TAVRIN_COMMAND_LINE_H_

#include <string>
#include <vector>

constexpr int kMaxParallel = 10;

struct CommandLine {
  enum Action {
    kRun,         // the batch (with resume and parallel)
    kReport,      // the report of results files
    kHelp,        // text: the usage, for standard output
    kVersion,     // text: "tavrin-batch X.Y.Z"
    kUsageError,  // text: one line for standard error
  } action = kRun;
  bool resume = false;
  int parallel = 1;
  std::vector<std::string> reportFiles;  // empty: the default set
  std::string reportOutput;              // report -o DIR; empty: result/
  std::string text;
};

// Parses the arguments after the program's name. Never fails: a bad
// command line is the action kUsageError with its line.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text of --help.
std::string UsageText();

// The usage text of `report --help`.
std::string ReportUsageText();

// The program's version, from the build.
extern const char kVersion[];

#endif  // TAVRIN_COMMAND_LINE_H_
