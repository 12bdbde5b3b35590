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

}  // namespace

int main(int argc, char** argv) try {
  // Output that cannot be written is ignored: a reader that went away must
  // not end the run (and lose its results file).
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;

  CommandLine command =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::getenv("TAVRIN_LANG"));
  switch (command.action) {
    case CommandLine::kHelp:
    case CommandLine::kVersion:
      WriteTo(1, command.text);
      return 0;
    case CommandLine::kUsageError:
      WriteTo(2, command.text + "\n");
      return 2;
    case CommandLine::kReport: {
      Console::Terminal terminal;
      terminal.on = ::isatty(STDOUT_FILENO) == 1;
      Console console(STDOUT_FILENO, terminal);
      Console errors(STDERR_FILENO, Console::Terminal{});
      LineStream out(console, ""), err(errors, "");
      PageOpener opener;
      opener.getenv = [](const char* name) -> const char* { return std::getenv(name); };
      return RunReport(command.reportFiles, out, err, Env::Default(), "result", command.reportOutput,
                       command.reportOpen ? &opener : nullptr, command.language);
    }
    case CommandLine::kDryRun: {
      Console::Terminal terminal;
      terminal.on = ::isatty(STDOUT_FILENO) == 1;
      Console console(STDOUT_FILENO, terminal);
      Console errors(STDERR_FILENO, Console::Terminal{});
      LineStream out(console, ""), err(errors, "");
      return RunDryRun(DryRunSettings{"account.json", "alphas.json", std::getenv, command.plan,
                                     command.language},
                       out, err);
    }
    case CommandLine::kRun:
      break;
  }

  Console::Terminal terminal;
  if (::isatty(STDOUT_FILENO) == 1) {
    interrupt::WatchResize();
    terminal.on = true;
    terminal.columns = TerminalColumns;
    terminal.colour = ColourAllowed(std::getenv("NO_COLOR"));
  }
  Env* env = Env::Default();
  std::unique_ptr<Env> ownedEnv;  // an Env of the end-to-end build's own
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
#ifdef TAVRIN_E2E
  if (const char* root = std::getenv("TAVRIN_API_ROOT"); root != nullptr && *root != '\0') {
    options.client.baseURL = root;
  }
  if (const char* ca = std::getenv("TAVRIN_CA_FILE"); ca != nullptr && *ca != '\0') {
    options.client.caFile = ca;
  }
  // TAVRIN_TIMEOUT_MS (a whole number above 0): a shorter time limit per
  // exchange, for the tests that outlast it.
  if (const char* t = std::getenv("TAVRIN_TIMEOUT_MS"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(t, &end, 10);
    if (*end == '\0' && ms > 0) options.client.timeoutMs = ms;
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
      ownedEnv = std::make_unique<ShortWaitEnv>(Env::Default(), most);
      env = ownedEnv.get();
    }
  }
#endif
  // Standard output, written with write(2), and standard error: the
  // regular text, or the lines of --quiet or --json.
  Console console(static_cast<std::ostream*>(nullptr), terminal, env);
  Console errors(STDERR_FILENO, Console::Terminal{});
  TextView text(&console, &errors);
  EventOutput events(command.json ? OutputForm::kJson : OutputForm::kQuiet, &console, &errors);
  RunReporter* view = command.json || command.quiet ? static_cast<RunReporter*>(&events) : &text;
  return RunProgram(options, env, view);
} catch (const std::bad_alloc&) {
  WriteTo(1, "内存不足\n");
  return 1;
} catch (const std::exception& e) {
  // Nothing should get here: one line rather than a silent terminate.
  WriteTo(1, std::string("内部错误: ") + e.what() + "\n");
  return 1;
} catch (...) {
  WriteTo(1, "内部错误\n");
  return 1;
}
