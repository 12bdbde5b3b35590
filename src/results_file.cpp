#include "results_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "files.h"
#include "json.h"

namespace {

void MakeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
}

// Writes `data` to a new temporary file in `dir`; returns its name.
Result<std::string> WriteTemporary(const std::string& dir, const std::string& data,
                                   const std::string& finalName) {
  auto failure = [&](int err) { return Failure{"write " + finalName + ": " + std::strerror(err)}; };
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir + "/.simulation_results-" + std::to_string(::getpid()) + "-" +
          std::to_string(attempt) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return failure(errno);
  }
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(err);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure(err);
  }
  return tmp;
}

// Moves `from` to `to` unless `to` exists. Returns 0, or the errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string NameFor(const std::string& dir, std::time_t t) {
  return dir + "/simulation_results-" + std::to_string(static_cast<long long>(t)) + ".json";
}

void SleepUntilNextSecond() {
  auto now = std::chrono::system_clock::now();
  auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::nanoseconds(1));
  std::this_thread::sleep_until(next);
}

}  // namespace

void saveResults(std::ostream& out, const std::vector<SimulationResult>& results,
                 const std::string& dir) {
  MakeDirectories(dir);
  std::string data = json::WriteIndented(ToJson(results));
  std::time_t t = std::time(nullptr);
  Result<std::string> tmp = WriteTemporary(dir, data, NameFor(dir, t));
  if (!tmp.ok()) {
    out << "保存结果失败: " << tmp.failure() << "\n";
    return;
  }
  // A results file of an earlier run is never replaced; a few seconds of
  // waiting settle any realistic collision.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = NameFor(dir, t);
    int err = RenameNoReplace(tmp.value(), name);
    if (err == 0) {
      out << "结果已保存到 " << name << "\n";
      return;
    }
    if (err != EEXIST) {
      ::unlink(tmp.value().c_str());
      out << "保存结果失败: write " << name << ": " << std::strerror(err) << "\n";
      return;
    }
    SleepUntilNextSecond();
    t = std::time(nullptr);
  }
  ::unlink(tmp.value().c_str());
  out << "保存结果失败: write " << NameFor(dir, t) << ": " << std::strerror(EEXIST) << "\n";
}
