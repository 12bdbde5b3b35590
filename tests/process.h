// Runs a program as a child process for a test, with every wait bounded.
#ifndef TAVRIN_TESTS_PROCESS_H_
#define TAVRIN_TESTS_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class Process {
 public:
  // Starts `binary` with `args` in `cwd`, standard input from /dev/null,
  // and the environment of the test plus `env` (a value of "" removes the
  // variable).
  Process(const std::string& binary, const std::string& cwd,
          const std::map<std::string, std::string>& env = {},
          const std::vector<std::string>& args = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads output until standard output contains `text`; false on timeout or
  // when the child ended first.
  bool WaitForOutput(const std::string& text, double timeoutSeconds);
  void Signal(int sig);
  // Waits for the end and reads the rest of the output. Returns the exit
  // status, 128 + signal number for a signal, or -1 on timeout (the child is
  // killed then).
  int Wait(double timeoutSeconds);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available within `timeoutSeconds`; false when both pipes
  // are closed.
  bool Pump(double timeoutSeconds);

  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Waits up to `timeoutSeconds` for child `pid` to end, and reaps it: true
// with its wait status in `status`, false when it still runs.
bool AwaitExit(pid_t pid, int* status, double timeoutSeconds);

// Runs to the end (bounded by `timeoutSeconds`) and returns the exit status.
int RunToEnd(const std::string& binary, const std::string& cwd, std::string* out, std::string* err,
             const std::map<std::string, std::string>& env = {}, double timeoutSeconds = 60,
             const std::vector<std::string>& args = {});

// Runs `binary` with `args` in `cwd` on a pseudo-terminal of `columns`
// columns (standard output and error both go to it), to its end bounded by
// `timeoutSeconds`; `bytes` receives everything written to the terminal.
// Returns the exit status as Wait does.
int RunInTerminal(const std::string& binary, const std::string& cwd, std::string* bytes,
                  const std::map<std::string, std::string>& env = {},
                  const std::vector<std::string>& args = {}, double timeoutSeconds = 60,
                  int columns = 200);

// What a terminal shows after `bytes`: carriage returns, line feeds and the
// erase-to-end-of-line sequence (ESC [ K) are followed, colours (ESC [ ... m)
// change no character; any other escape sequence is shown as "<ESC>". Lines
// are joined with "\n". With `columns`, the terminal is that wide (East Asian
// wide characters take two) and a line wraps as soon as it reaches the last
// column, as on a terminal without deferred wrapping; the rows of a wrapped
// line are joined back, so that what was written after a line that reached
// the last column shows on that line.
std::string Screen(const std::string& bytes, int columns = 0);

#endif  // TAVRIN_TESTS_PROCESS_H_
