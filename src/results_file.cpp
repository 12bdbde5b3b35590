#include "results_file.h"

#include <cerrno>
#include <new>

#include "digest.h"
#include "files.h"
#include "json_writer.h"

namespace {

std::string NameFor(const std::string& dir, std::time_t t, int suffix) {
  std::string name = dir + "/simulation_results-" + std::to_string(static_cast<long long>(t));
  if (suffix > 1) name += "-" + std::to_string(suffix);
  return name + ".json";
}

constexpr int kNextSecondTries = 10;
constexpr int kMaxSuffix = 10000;

}  // namespace

Result<std::string> saveResults(const std::vector<SimulationResult>& results,
                                const std::string& dir, Env* env, Publishing* publishing) try {
  // The directory's own name is made durable when it is new; a failure
  // there is told once the records are in the file, which still helps.
  const Status madeDurable = MakeDirectories(dir, env);
  std::time_t t = env->WallSeconds();
  RemoveStaleTemporaries(dir, t, env);
  std::string name = NameFor(dir, t, 1);
  std::string bytes = WriteResultsIndented(results);
  const std::string sha256 = publishing != nullptr ? Sha256Hex(bytes) : "";
  Result<std::unique_ptr<DurableFile>> file =
      DurableFile::Create(dir, std::move(bytes), 0644, name, env);
  if (!file.ok()) return Failure{file.failure(), file.code()};
  // A results file of an earlier run is never replaced. A few seconds of
  // waiting settle an occasional collision; many runs in one folder get a
  // suffix.
  auto publish = [&] {
    if (publishing != nullptr && publishing->before) publishing->before(name, sha256);
    return file.value()->Publish(name);
  };
  int err = EEXIST;
  for (int attempt = 0; err == EEXIST && attempt < kNextSecondTries; ++attempt) {
    if (attempt > 0) {
      env->SleepUntilNextSecond();
      t = env->WallSeconds();
      name = NameFor(dir, t, 1);
    }
    err = publish();
  }
  for (int suffix = 2; err == EEXIST && suffix <= kMaxSuffix; ++suffix) {
    name = NameFor(dir, t, suffix);
    err = publish();
  }
  if (err != 0) {
    // Named but its directory not synced: the file is there, not proven
    // durable.
    const char* op = file.value()->published() ? "sync" : "write";
    return SystemFailure(op, name, err);
  }
  if (!madeDurable.ok()) return madeDurable.AsFailure();
  if (publishing != nullptr) publishing->name = name, publishing->sha256 = sha256;
  return name;
} catch (const std::bad_alloc&) {
  return Failure{"out of memory"};
}
