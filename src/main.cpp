// tavrin-batch: runs the alphas of alphas.json on the platform with the
// account of account.json, both in the working directory. Without
// arguments it is the batch as it always was; the options are in
// command_line.h.
//
// The program's environment is the POSIX one (env.h): the real clocks,
// the signals of interrupt.h, the system calls.
//
// Built with TAVRIN_E2E defined it becomes the end-to-end build for tests,
// which differs only in what it reads from its environment: the platform's
// root address comes from TAVRIN_API_ROOT; when TAVRIN_CA_FILE names a PEM
// file, the certificates in it are trusted instead of the system's; and
// TAVRIN_PAUSE_SECONDS may shorten the pauses (below).
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "command_line.h"
#include "console.h"
#include "driver.h"
#include "dry_run.h"
#include "env.h"
#include "files.h"
#include "interrupt.h"
#include "report_command.h"
#include "run_events.h"
#include "text_view.h"

#ifdef TAVRIN_E2E
#include <cmath>

#include "short_wait_env.h"
#endif

namespace {

void WriteTo(int fd, const std::string& text) { WriteAll(fd, text); }

// The language asked for, once the command line is read (for the last
// lines of main's own).
Language language = Language::kZh;

// The terminal's width, read again after each SIGWINCH. The console asks
// from any thread that writes and from its redraw thread.
int TerminalColumns() {
  static std::mutex mu;
  static unsigned seen = 0;
  static int columns = -1;
  std::lock_guard<std::mutex> lock(mu);
  unsigned resizes = interrupt::Resizes();
  if (columns < 0 || resizes != seen) {
    seen = resizes;
    winsize ws{};
    columns = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? static_cast<int>(ws.ws_col) : 0;
  }
  return columns;
}

// `report`: the report's lines on standard output, its warnings on
// standard error.
int ReportCommand(const CommandLine& command) {
  Console::Terminal terminal;
  terminal.on = ::isatty(STDOUT_FILENO) == 1;
  Console console(STDOUT_FILENO, terminal, Env::Default());
  Console errors(STDERR_FILENO, Console::Terminal{}, Env::Default());
  LineStream out(console, ""), err(errors, "");
  PageOpener opener(Env::Default());
  opener.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  return RunReport(command.reportFiles, out, err, Env::Default(), "result", command.reportOutput,
                   command.reportOpen ? &opener : nullptr, command.language);
}

// `--dry-run`: its lines on standard output, the credentials' warnings on
// standard error.
int DryRunCommand(const CommandLine& command) {
  Console::Terminal terminal;
  terminal.on = ::isatty(STDOUT_FILENO) == 1;
  Console console(STDOUT_FILENO, terminal, Env::Default());
  Console errors(STDERR_FILENO, Console::Terminal{}, Env::Default());
  LineStream out(console, ""), err(errors, "");
  return RunDryRun(DryRunSettings{"account.json", "alphas.json", std::getenv, command.plan,
                                  command.language},
                   Env::Default(), out, err);
}

// Standard output as the run's console sees it: on a terminal, the status
// line (its width followed) and colours unless NO_COLOR.
Console::Terminal RunTerminal() {
  Console::Terminal terminal;
  if (::isatty(STDOUT_FILENO) == 1) {
    interrupt::WatchResize();
    terminal.on = true;
    terminal.columns = TerminalColumns;
    terminal.colour = ColourAllowed(std::getenv("NO_COLOR"));
  }
  return terminal;
}

// What the command line asks of the run.
RunSettings RunSettingsOf(const CommandLine& command) {
  RunSettings options;
  options.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  options.resume = command.resume;
  options.skipDone = command.skipDone;
  options.parallel = command.parallel;
  options.plan = command.plan;
  options.yes = command.yes;
  // A large sweep's question, on a terminal only: asked on standard error
  // (standard output may be JSON Lines), answered on standard input.
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {
    options.confirm = [](const std::string& question) {
      WriteTo(2, question);
      std::string answer;
      if (!std::getline(std::cin, answer)) return false;
      return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
    };
  }
  options.failOnError = command.failOnError;
  options.language = command.language;
  options.client.retries = command.retries;
  if (command.maxWaitFull >= 0) options.client.maxWaitFullSeconds = command.maxWaitFull;
  return options;
}

#ifdef TAVRIN_E2E
// What the end-to-end build reads from its environment into `options`;
// its own Env when the pauses are shortened, else nullptr.
std::unique_ptr<Env> EndToEndSettings(RunSettings* options) {
  if (const char* root = std::getenv("TAVRIN_API_ROOT"); root != nullptr && *root != '\0') {
    options->client.baseURL = root;
  }
  if (const char* ca = std::getenv("TAVRIN_CA_FILE"); ca != nullptr && *ca != '\0') {
    options->client.caFile = ca;
  }
  // TAVRIN_TIMEOUT_MS (a whole number above 0): a shorter time limit per
  // exchange, for the tests that outlast it.
  if (const char* t = std::getenv("TAVRIN_TIMEOUT_MS"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(t, &end, 10);
    if (*end == '\0' && ms > 0) options->client.timeoutMs = ms;
  }
  // A shorter wait for the tests: each sleep takes at most
  // TAVRIN_PAUSE_SECONDS (a decimal above 0; anything else leaves the real
  // waits), and the run's clock counts the rest of it as passed, so that
  // what the run measures on that clock (the spacing of --parallel's
  // submissions, the times it prints) is as after the whole wait. The
  // lines still say 3.00 s. So does the wait for the wall clock's next
  // second that settles a results file's name taken by another run: the
  // run's wall clock (names, timestamps) is then ahead of the real one.
  // After an interrupt the clock runs fast (ShortWaitEnv): a transfer's
  // grace of one second takes TAVRIN_PAUSE_SECONDS. The transport's time
  // limit stays real.
  if (const char* p = std::getenv("TAVRIN_PAUSE_SECONDS"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    const double most = std::strtod(p, &end);
    if (*end == '\0' && std::isfinite(most) && most > 0) {
      return std::make_unique<ShortWaitEnv>(Env::Default(), most);
    }
  }
  return nullptr;
}
#endif

// The run: its settings and Env, then the consoles over standard output
// (written with write(2)) and standard error, and the view over them: the
// regular text, or the lines of --quiet or --json.
int RunCommand(const CommandLine& command) {
  const Console::Terminal terminal = RunTerminal();
  Env* env = Env::Default();
  RunSettings options = RunSettingsOf(command);
#ifdef TAVRIN_E2E
  std::unique_ptr<Env> ownedEnv = EndToEndSettings(&options);
  if (ownedEnv) env = ownedEnv.get();
#endif
  Console console(static_cast<std::ostream*>(nullptr), terminal, env);
  Console errors(STDERR_FILENO, Console::Terminal{}, env);
  TextView text(&console, &errors, command.language);
  EventOutput events(command.json ? OutputForm::kJson : OutputForm::kQuiet, &console, &errors,
                     command.language);
  RunReporter* view = command.json || command.quiet ? static_cast<RunReporter*>(&events) : &text;
  return RunProgram(options, env, view);
}

}  // namespace

int main(int argc, char** argv) try {
  // Output that cannot be written is ignored: a reader that went away must
  // not end the run (and lose its results file).
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;

  const CommandLine command =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::getenv("TAVRIN_LANG"));
  language = command.language;
  switch (command.action) {
    case CommandLine::kHelp:
    case CommandLine::kVersion:
      WriteTo(1, command.text);
      return 0;
    case CommandLine::kUsageError:
      WriteTo(2, command.text + "\n");
      return 2;
    case CommandLine::kReport:
      return ReportCommand(command);
    case CommandLine::kDryRun:
      return DryRunCommand(command);
    case CommandLine::kRun:
      break;
  }
  return RunCommand(command);
} catch (const std::bad_alloc&) {
  WriteTo(1, Say(language, Msg::kOutOfMemory) + "\n");
  return 1;
} catch (const std::exception& e) {
  // Nothing should get here: one line rather than a silent terminate.
  WriteTo(1, Say(language, Msg::kInternalError, {e.what()}) + "\n");
  return 1;
} catch (...) {
  WriteTo(1, Say(language, Msg::kInternalErrorBare) + "\n");
  return 1;
}
