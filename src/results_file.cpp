#include "results_file.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "json_writer.h"

namespace {

std::string NameFor(const std::string& dir, std::time_t t, int suffix) {
  std::string name = dir + "/simulation_results-" + std::to_string(static_cast<long long>(t));
  if (suffix > 1) name += "-" + std::to_string(suffix);
  return name + ".json";
}

void SleepUntilNextSecond() {
  auto now = std::chrono::system_clock::now();
  auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::nanoseconds(1));
  std::this_thread::sleep_until(next);
}

constexpr int kNextSecondTries = 10;
constexpr int kMaxSuffix = 10000;

}  // namespace

bool saveResults(std::ostream& out, const std::vector<SimulationResult>& results,
                 const std::string& dir, const SaveOptions& options) try {
  auto now = options.now ? options.now : [] { return std::time(nullptr); };
  auto wait = options.waitForNextSecond ? options.waitForNextSecond : SleepUntilNextSecond;
  const FileSystemCalls& fs = options.fs != nullptr ? *options.fs : RealFileSystem();

  // The directory's own name is made durable when it is new; a failure
  // there is told once the records are in the file, which still helps.
  const Status madeDurable = MakeDirectories(dir, fs.fsync);
  std::time_t t = now();
  RemoveStaleTemporaries(dir, t);
  std::string name = NameFor(dir, t, 1);
  Result<std::unique_ptr<DurableFile>> file =
      DurableFile::Create(dir, json::WriteIndented(ToJson(results)), 0644, name, fs);
  const std::string kept =
      options.recordsKeptAt.empty() ? "" : "（已完成的记录保存在 " + options.recordsKeptAt + "）";
  if (!file.ok()) {
    out << "保存结果失败: " << file.failure() << kept << "\n";
    return false;
  }
  // A results file of an earlier run is never replaced. A few seconds of
  // waiting settle an occasional collision; many runs in one folder get a
  // suffix.
  int err = EEXIST;
  for (int attempt = 0; err == EEXIST && attempt < kNextSecondTries; ++attempt) {
    if (attempt > 0) {
      wait();
      t = now();
      name = NameFor(dir, t, 1);
    }
    err = file.value()->Publish(name);
  }
  for (int suffix = 2; err == EEXIST && suffix <= kMaxSuffix; ++suffix) {
    name = NameFor(dir, t, suffix);
    err = file.value()->Publish(name);
  }
  if (err != 0) {
    // Named but its directory not synced: the file is there, not proven
    // durable.
    const char* op = file.value()->published() ? "sync" : "write";
    out << "保存结果失败: " << SystemFailure(op, name, err).text << kept << "\n";
    return false;
  }
  if (!madeDurable.ok()) {
    out << "保存结果失败: " << madeDurable.failure() << kept << "\n";
    return false;
  }
  out << "结果已保存到 " << name << "\n";
  return true;
} catch (const std::bad_alloc&) {
  out << "保存结果失败: out of memory\n";
  return false;
}
