/*
 * Hands a page address to the desktop and turns whatever happens into one line of text. The steps
 * run in a fixed order: a display must be set, then the program must be found, then started, then
 * waited for by polling. The first step that fails decides the line that is returned. Processes,
 * clock and sleep go through the Env, variables through the PageOpener's own getenv.
 */
#include "open_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr char kOpener[] = "xdg-open";
constexpr double kPollSeconds = 0.05;

// A variable set to an empty text counts as not set, and so does each one when no getenv function
// was given.
bool Set(const PageOpener& o, const char* name) {
  const char* v = o.getenv ? o.getenv(name) : nullptr;
  return v != nullptr && *v != '\0';
}

// The executable `name` in the first directory of `path` (PATH's form)
// that has one; "" when none has. Empty entries are skipped.
std::string FindOnPath(const std::string& name, const std::string& path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    // The last entry ends at the text's size, which puts begin past it and ends the loop. In
    // "/a::/b" the entries are [0,2), an empty one at 3, and [4,6).
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) {
      std::string candidate = path.substr(begin, end - begin) + "/" + name;
      struct stat st;
      // Directories usually pass the X_OK test too, hence the check for a regular file; stat
      // follows links, so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    begin = end + 1;
  }
  return "";
}

}  // namespace

std::string OpenPage(const std::string& url, const PageOpener& o, Language lang) {
  auto notOpened = [lang](const std::string& why) { return Say(lang, Msg::kReportNotOpened, {why}); };
  if (!Set(o, "DISPLAY") && !Set(o, "WAYLAND_DISPLAY")) {
    return notOpened(Say(lang, Msg::kReportNoDisplay));
  }
  const char* pathVariable = o.getenv ? o.getenv("PATH") : nullptr;
  const std::string program =
      FindOnPath(kOpener, pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin");
  if (program.empty()) return notOpened(Say(lang, Msg::kReportNoOpener, {kOpener}));
  Result<pid_t> started = o.env->StartProcess({program, url});
  if (!started.ok()) {
    return notOpened(Say(lang, Msg::kReportOpenerNotStarted, {kOpener, started.failure()}));
  }
  const double until = o.env->NowSeconds() + o.waitSeconds;
  int status = 0;
  // The end is asked for before the clock, so a process already finished is judged by its status
  // even with a wait of 0. A Sleep that returns false gives up early, with the same line as a
  // timeout.
  while (!o.env->ProcessEnded(started.value(), &status)) {
    if (o.env->NowSeconds() >= until || !o.env->Sleep(kPollSeconds)) {
      return Say(lang, Msg::kReportOpenerRunning, {kOpener});
    }
  }
  if (status != 0) {
    return notOpened(Say(lang, Msg::kReportOpenerFailed, {kOpener, std::to_string(status)}));
  }
  return Say(lang, Msg::kReportOpened, {kOpener});
}
