#include "open_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr char kOpener[] = "xdg-open";
constexpr double kPollSeconds = 0.05;

bool Set(const PageOpener& o, const char* name) {
  const char* v = o.getenv ? o.getenv(name) : nullptr;
  return v != nullptr && *v != '\0';
}

// The executable `name` in the first directory of `path` (PATH's form)
// that has one; "" when none has. Empty entries are skipped.
std::string FindOnPath(const std::string& name, const std::string& path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) {
      std::string candidate = path.substr(begin, end - begin) + "/" + name;
      struct stat st;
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

std::string OpenPage(const std::string& url, const PageOpener& o) {
  if (!Set(o, "DISPLAY") && !Set(o, "WAYLAND_DISPLAY")) {
    return "未打开报告页面: 没有图形界面（DISPLAY 和 WAYLAND_DISPLAY 都未设置）";
  }
  const char* pathVariable = o.getenv ? o.getenv("PATH") : nullptr;
  const std::string program =
      FindOnPath(kOpener, pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin");
  if (program.empty()) return std::string("未打开报告页面: 找不到 ") + kOpener;
  Result<pid_t> started = o.env->StartProcess({program, url});
  if (!started.ok()) {
    return std::string("未打开报告页面: 无法启动 ") + kOpener + ": " + started.failure();
  }
  const double until = o.env->NowSeconds() + o.waitSeconds;
  int status = 0;
  while (!o.env->ProcessEnded(started.value(), &status)) {
    if (o.env->NowSeconds() >= until || !o.env->Sleep(kPollSeconds)) {
      return std::string("已让 ") + kOpener + " 打开报告页面（它仍在运行，不再等待）";
    }
  }
  if (status != 0) {
    return std::string("未打开报告页面: ") + kOpener + " 失败，退出状态 " + std::to_string(status);
  }
  return std::string("已用 ") + kOpener + " 打开报告页面";
}
