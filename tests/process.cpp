/*
 * Runs child processes on pipes or on a pseudo-terminal, collects what they write and holds the
 * waiting to deadlines. A Process owns its child's pid and the read ends of two pipes: Pump moves
 * bytes from the pipes to out_ and err_, WaitForOutput and Wait call it in a loop, and Wait then
 * reaps the child through AwaitExit. Once Wait has reaped the child, pid_ is -1, so that neither
 * Signal nor the destructor can hit a pid the kernel has since given to another process. Screen
 * works apart from this, on bytes already recorded from a terminal.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Seconds on a clock that setting the system's time does not move; only differences between two
// readings mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The environment of the test with `env` applied (a value of "" removes the
// variable), as "NAME=value" strings. The developer's TAVRIN_LANG is not
// passed on: a child speaks Chinese unless its test asks otherwise. Made before fork: a child of a
// process with threads calls nothing that could wait on their locks before exec.
std::vector<std::string> Environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Split at the first '=', since a value may contain more of them.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Erased before `env` is applied, so that a test can still set it.
  vars.erase("TAVRIN_LANG");
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> strings;
  for (const auto& [k, v] : vars) strings.push_back(k + "=" + v);
  return strings;
}

// Pointers to the texts of `strings`, ended by nullptr (for exec).
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  // The pointers hold only while `strings` is neither changed nor destroyed, so the callers keep
  // both vectors alive until exec.
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

bool AwaitExit(pid_t pid, int* status, double timeoutSeconds) {
  const double deadline = Now() + timeoutSeconds;
  // Readable once the child has ended; without it (an older kernel), a
  // check every millisecond.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    // Asked before the time is looked at, so a child that has already ended is reaped even with a
    // timeout of 0, which Wait and RunInTerminal may pass.
    if (::waitpid(pid, status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    const double left = deadline - Now();
    if (left <= 0) break;
    if (fd >= 0) {
      // Sleeps for a second at most, then asks again. The added millisecond rounds up: with 0.0004
      // seconds left the product is cut to 0, and poll(0) would spin until the deadline.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    } else {
      ::usleep(1000);
    }
  }
  if (fd >= 0) ::close(fd);
  return ended;
}

Process::Process(const std::string& binary, const std::string& cwd,
                 const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of children that other threads start; a write end held
  // there would keep the pipe from ever reporting its end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> envp = Pointers(envStrings);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argStrings);

  pid_ = ::fork();
  if (pid_ == 0) {
    // dup2 makes copies without the close-on-exec flag, so descriptors 0, 1 and 2 survive the exec
    // while the pipes' own descriptors close.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent. Status 126 tells of a failed chdir, 127 of a failed exec.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has closed its write ends by now, so a read finds the end of the output once the
  // last process holding a write end has gone.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Process::~Process() {
  // Still positive only when Wait has not reaped the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Process::Pump(double timeoutSeconds) {
  // A pipe already closed is -1 here, which poll skips.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  int n = ::poll(fds, 2, static_cast<int>(timeoutSeconds * 1000));
  // Nothing came in time, or poll was interrupted: still true, because the pipes are open and the
  // caller's own deadline decides when to stop.
  if (n <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    // One read for each ready pipe, so it does not block; output beyond the buffer is left for the
    // next call.
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? outFd_ : errFd_;
    if (got <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool Process::WaitForOutput(const std::string& text, double timeoutSeconds) {
  double deadline = Now() + timeoutSeconds;
  // Searches everything read so far, so a text that came before this call, or in two pieces, is
  // found as well.
  while (out_.find(text) == std::string::npos) {
    double left = deadline - Now();
    if (left <= 0 || !Pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Drains both pipes before reaping: a child facing a full pipe would block in its write and never
// end. A grandchild that keeps a pipe open therefore holds Wait until the deadline, even if the
// child itself has exited.
int Process::Wait(double timeoutSeconds) {
  double deadline = Now() + timeoutSeconds;
  for (;;) {
    double left = deadline - Now();
    if (left <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    if (!Pump(left)) break;
  }
  int status = 0;
  if (!AwaitExit(pid_, &status, std::max(deadline - Now(), 0.0))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  // As a shell reports it: SIGKILL, 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int RunToEnd(const std::string& binary, const std::string& cwd, std::string* out, std::string* err,
             const std::map<std::string, std::string>& env, double timeoutSeconds,
             const std::vector<std::string>& args) {
  Process p(binary, cwd, env, args);
  int status = p.Wait(timeoutSeconds);
  // Copied after a timeout too, so the caller sees what the child wrote until it was killed.
  if (out != nullptr) *out = p.out();
  if (err != nullptr) *err = p.err();
  return status;
}

int RunInTerminal(const std::string& binary, const std::string& cwd, std::string* bytes,
                  const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& args, double timeoutSeconds, int columns) {
  winsize ws{};
  ws.ws_row = 50;
  ws.ws_col = static_cast<unsigned short>(columns);
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> envp = Pointers(envStrings);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argStrings);
  int master = -1;
  // The child gets the terminal as its standard input, output and error, already in the given
  // size.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  // Not passed on to the children that other threads start.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const double deadline = Now() + timeoutSeconds;
  char buf[4096];
  while (Now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // At most 100 ms at a time, so that a silent child cannot hold the loop past its deadline for
    // long.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    // Appended: what the caller already had in `bytes` stays.
    bytes->append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  if (!AwaitExit(pid, &status, std::max(deadline - Now(), 0.0))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    return -1;
  }
  ::close(master);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

namespace {

// The UTF-8 character that starts at bytes[i] (a byte outside well-formed
// UTF-8 alone), and whether a terminal gives it two columns (the East Asian
// wide ranges that the program's texts use).
size_t CharacterAt(const std::string& bytes, size_t i, bool* wide) {
  const unsigned char lead = static_cast<unsigned char>(bytes[i]);
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3
               : lead >= 0xC0 ? 2 : 1;
  // The mask keeps the lead byte's payload bits, 0x0F for three bytes. For E8 A1 A8 (表), 0x8, 0x21
  // and 0x28 join to 0x8868, which is in a wide range.
  uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    // A byte past the end reads as 0, which continues nothing, so a character cut off at the end
    // falls back to its first byte alone.
    const unsigned char b = i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0;
    if ((b & 0xC0) != 0x80) {
      len = 1;
      cp = lead;
      break;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
          (cp >= 0x3041 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0xA4CF) ||
          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
          (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return len;
}

}  // namespace

// Keeps one cell for each column, so that `col` indexes the cells directly; a wide character fills
// its first cell and leaves the second empty.
std::string Screen(const std::string& bytes, int columns) {
  struct Row {
    std::vector<std::string> cells;  // "" behind a wide character
    bool wrapped = false;            // continued on the next row
  };
  std::vector<Row> rows(1);
  size_t row = 0, col = 0;
  const size_t width = columns > 0 ? static_cast<size_t>(columns) : 0;
  auto nextRow = [&] {
    ++row;
    if (row == rows.size()) rows.emplace_back();
    col = 0;
  };
  auto wrap = [&] {
    rows[row].wrapped = true;
    nextRow();
  };
  auto put = [&](std::string cell, size_t w) {
    // With 10 columns, a wide character at column 9 would need 11, so it moves whole to the next
    // row.
    if (width > 0 && col + w > width) wrap();  // a wide character at the edge
    std::vector<std::string>& cells = rows[row].cells;
    if (cells.size() < col + w) cells.resize(col + w);
    cells[col] = std::move(cell);
    if (w == 2) cells[col + 1] = "";
    col += w;
    if (width > 0 && col == width) wrap();  // at once, with no deferred wrap
  };
  for (size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '\r') {
      // Back to the start of the current row only: after a wrap, the earlier rows of the same line
      // stay as they are.
      col = 0;
      ++i;
    } else if (c == '\n') {
      nextRow();
      ++i;
    } else if (c == '\x1b') {
      // Finds the end of a possible colour sequence: the first byte after ESC [ that is neither a
      // digit nor a semicolon.
      size_t sgr = i + 2;
      while (sgr < bytes.size() && ((bytes[sgr] >= '0' && bytes[sgr] <= '9') || bytes[sgr] == ';')) {
        ++sgr;
      }
      if (bytes.compare(i, 3, "\x1b[K") == 0) {
        if (rows[row].cells.size() > col) rows[row].cells.resize(col);
        i += 3;
      } else if (bytes.compare(i, 2, "\x1b[") == 0 && sgr < bytes.size() && bytes[sgr] == 'm') {
        i = sgr + 1;  // a colour: no character changes
      } else {
        // Only the ESC byte is consumed; what follows is shown as plain text, so ESC [ 2 J becomes
        // "<ESC>[2J".
        for (char e : std::string("<ESC>")) put(std::string(1, e), 1);
        ++i;
      }
    } else {
      bool wide = false;
      const size_t len = CharacterAt(bytes, i, &wide);
      put(bytes.substr(i, len), wide ? 2 : 1);
      i += len;
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const std::string& cell : rows[r].cells) out += cell;
    // The last row gets no line feed of its own: "a\n" makes the rows "a" and "", and comes out as
    // "a\n" again.
    if (r + 1 < rows.size() && !rows[r].wrapped) out += "\n";
  }
  return out;
}
