// The history's costs for bench/run.py: recording one step of a batch
// durably, an fdatasync'd line append to a file in the same folder beside
// it, and --skip-done's lookups over a large history.
//
// Usage: tavrin-bench-history DIR   (DIR: an empty folder, left with the files)
// Prints one line: step_us=<median> append_us=<median> lookups_ms=<total>
//
//        tavrin-bench-history make PATH ROWS
// Makes the history PATH for a run of the program: one finished batch of
// ROWS successes, entry i (from 0) the expression "rank(close_<i>)" with
// the default settings, as a list of {"regular": "rank(close_<i>)"} entries
// submits them (ROWS 0: a history without batches). Prints nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "history.h"
#include "history_schema.h"
#include "models.h"
#include "protocol.h"
#include "sample_record.h"

namespace {

constexpr size_t kSteps = 1000;       // entries of the batch whose steps are timed
constexpr size_t kRows = 100000;      // rows of the large history
constexpr size_t kLookups = 10000;    // entries of the list looked up

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

SimulationRequest Request(const std::string& expr) {
  SimulationRequest r;
  r.Regular = expr;
  return r;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "tavrin-bench-history: %s\n", what.c_str());
  return 1;
}

}  // namespace

// The history for a run of the program (see the usage above).
int Make(const std::string& path, size_t rows) {
  History::Opening o = History::Open(path, HistorySettings(Env::Default()));
  if (!o.history) return Fail(o.failure);
  if (rows == 0) return 0;
  const SimulationSettings defaults = MergeSettings(nullptr);
  auto b = o.history->Begin({"alphas.json", "made", R"({"parallel":1})"}, 1, [&](size_t) {
    SimulationRequest r = Request("rank(close_0)");
    r.Settings = defaults;
    return r;
  });
  if (!b.ok()) return Fail(b.failure());
  // The other entries copied from the first in bulk, and every one a
  // success (one transaction without syncs, as a shell would).
  std::string copied = "batch_id, type, settings";
  for (const HistoryColumn& c : SettingColumns()) copied += ", " + c.name;
  const std::string n = std::to_string(rows);
  const std::string sql =
      "PRAGMA synchronous=OFF; BEGIN; "
      "WITH RECURSIVE n(p) AS (SELECT 2 UNION ALL SELECT p + 1 FROM n WHERE p < " + n +
      ") INSERT INTO entries (position, expression, " + copied +
      ") SELECT p, 'rank(close_' || (p - 1) || ')', " + copied +
      " FROM n, entries WHERE position = 1; UPDATE batches SET entries = " + n +
      "; UPDATE entries SET status = 'success', alpha_id = 'A' || position, figures = 1, "
      "sharpe_ratio = position / 10.0, fitness = 1, time_cost = 1, formatted_time = '1秒', "
      "timestamp = '2026-12-21 10:00:00'; COMMIT";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return Fail("open " + path);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return Fail("make " + path + ": " + why);
  Status s = b.value()->Finish(path + ".results.json", "made");
  return s.ok() ? 0 : Fail(s.failure());
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") {
    return Make(argv[2], static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)));
  }
  if (argc != 2) return Fail("usage: tavrin-bench-history DIR | make PATH ROWS");
  const std::string dir = argv[1];

  // 1. The steps of a batch: one Location and one Record per entry, each a
  // durable commit.
  std::vector<double> steps;
  {
    History::Opening o = History::Open(dir + "/steps.sqlite", HistorySettings(Env::Default()));
    if (!o.history) return Fail(o.failure);
    auto b = o.history->Begin({"alphas.json", "steps", R"({"parallel":1})"}, kSteps,
                              [](size_t i) { return Request("e" + std::to_string(i)); });
    if (!b.ok()) return Fail(b.failure());
    for (size_t i = 1; i <= kSteps; ++i) {
      Clock::time_point t = Clock::now();
      Status s = b.value()->Location(i, "https://platform.example/simulations/" + std::to_string(i));
      steps.push_back(Micros(Clock::now() - t));
      if (!s.ok()) return Fail(s.failure());
      t = Clock::now();
      s = b.value()->Record(i, SampleSuccess("e" + std::to_string(i - 1)));
      steps.push_back(Micros(Clock::now() - t));
      if (!s.ok()) return Fail(s.failure());
    }
  }

  // 2. An fdatasync'd append of one line to a file in the same folder.
  std::vector<double> appends;
  {
    const std::string path = dir + "/journal.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + path);
    const std::string line =
        R"({"entry":1,"location":"https://platform.example/simulations/1","status":"success"})"
        "\n";
    for (size_t i = 0; i < 2 * kSteps; ++i) {
      Clock::time_point t = Clock::now();
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fdatasync(fd) != 0) {
        ::close(fd);
        return Fail("append " + path);
      }
      appends.push_back(Micros(Clock::now() - t));
    }
    ::close(fd);
  }

  // 3. --skip-done's decision: kRows success rows (the batch's rows in one
  // transaction, their outcomes in one statement), then kLookups lookups.
  double lookupsMs = 0;
  {
    const std::string path = dir + "/big.sqlite";
    History::Opening o = History::Open(path, HistorySettings(Env::Default()));
    if (!o.history) return Fail(o.failure);
    auto b = o.history->Begin({"alphas.json", "big", R"({"parallel":1})"}, kRows,
                              [](size_t i) { return Request("e" + std::to_string(i)); });
    if (!b.ok()) return Fail(b.failure());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return Fail("open " + path);
    char* error = nullptr;
    int rc = sqlite3_exec(db,
                          "UPDATE entries SET status = 'success', alpha_id = 'A' || position, "
                          "figures = 1, sharpe_ratio = position / 10.0, time_cost = 1, "
                          "formatted_time = '1秒', timestamp = 't'",
                          nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) return Fail("update " + path + ": " + why);
    size_t hits = 0;
    const SimulationSettings settings;
    Clock::time_point t = Clock::now();
    for (size_t k = 0; k < kLookups; ++k) {
      auto p = o.history->FindSuccess("e" + std::to_string(k * (kRows / kLookups)), settings);
      if (!p.ok()) return Fail(p.failure());
      if (p.value()) ++hits;
    }
    lookupsMs = Micros(Clock::now() - t) / 1000;
    if (hits != kLookups) return Fail("lookups found " + std::to_string(hits));
  }

  std::printf("step_us=%.1f append_us=%.1f lookups_ms=%.1f\n", Median(steps), Median(appends),
              lookupsMs);
  return 0;
}
