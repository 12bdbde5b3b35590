#include "history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "digest.h"
#include "fake_env.h"
#include "files.h"
#include "history_schema.h"
#include "json_writer.h"
#include "sample_record.h"
#include "temp_dir.h"

namespace {

SimulationResult Failed(const std::string& expr) {
  SimulationResult r;
  r.State = "failed";
  r.Expression = expr;
  r.Message = "因子模拟失败: bad";
  r.FormattedTime = "0秒";
  r.Timestamp = "2026-12-21 01:02:04";
  return r;
}

// The results file's form of a record: equal texts mean equal records.
std::string Text(const SimulationResult& r) { return json::WriteIndented(ToJson(r)); }

SimulationRequest Request(const std::string& expr, const std::string& region = "USA") {
  SimulationRequest r;
  r.Regular = expr;
  r.Settings.Region = region;
  return r;
}

std::function<SimulationRequest(size_t)> Exprs(const std::vector<std::string>& e) {
  return [e](size_t i) { return Request(e[i]); };
}

BatchStart Start(const std::string& digest) { return {"alphas.json", digest, R"({"parallel":1})"}; }

std::unique_ptr<History> OpenOk(const std::string& path,
                                HistorySettings o = HistorySettings(Env::Default())) {
  History::Opening h = History::Open(path, std::move(o));
  EXPECT_TRUE(h.history) << h.failure;
  EXPECT_EQ(h.keptAside, "");
  return std::move(h.history);
}

// A query of the file through a connection of its own, as a researcher's
// shell would make; the first column of each row as text ("NULL" for null).
std::vector<std::string> Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out.push_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Another process beside the test's, forked: `body` runs in it and returns
// its exit status; its `wait` tells the test that it is ready and returns
// once the test ends it (false when the test is gone). Bounded: 20 s.
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<int(const std::function<bool()>& wait)>& body) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      // Its end of `ready_` the child's alone: Ready sees it end. Both ends
      // of `done_` kept: End never writes to a pipe with no reader.
      ::close(ready_[1]);
      ready_[1] = -1;
      return;
    }
    alarm(20);
    ::_exit(body([this] {
      char c = 1;
      return ::write(ready_[1], &c, 1) == 1 && ::read(done_[0], &c, 1) == 1;
    }));
  }
  ~OtherProcess() {
    if (pid_ > 0 && status_ < 0) End();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // Whether it told that it is ready (false when it ended first).
  bool Ready() {
    char c = 0;
    return pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
  }
  // Ends it; its wait status.
  int End() {
    char c = 1;
    if (::write(done_[1], &c, 1) != 1 || ::waitpid(pid_, &status_, 0) != pid_) status_ = -1;
    return status_;
  }

 private:
  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
};

bool EndedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The list's digest, by which the history knows the batches of one list.
TEST(Digest, Sha256) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(History, SchemaNamesEveryFigureAndSetting) {
  TempDir dir;
  const std::string path = dir.File("result/history.sqlite");
  ASSERT_TRUE(OpenOk(path));
  EXPECT_EQ(Sql(path, "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  std::vector<std::string> got = Sql(path, "SELECT name FROM pragma_table_info('entries')");
  std::set<std::string> columns(got.begin(), got.end());
  for (const Figure& f : Figures()) EXPECT_EQ(columns.count(f.name), 1u) << f.name;
  for (const char* c :
       {"batch_id", "position", "expression", "type", "settings", "instrument_type", "region",
        "universe", "delay", "decay", "truncation", "neutralization", "pasteurization",
        "unit_handling", "nan_handling", "language", "visualization", "submitting",
        "progress_url", "alpha_id", "status", "message", "time_cost", "formatted_time",
        "timestamp", "reused_batch", "reused_position"}) {
    EXPECT_EQ(columns.count(c), 1u) << c;
  }
  EXPECT_EQ(columns.size(), 27 + Figures().size() + 1) << "and the figures flag";
}

// The forms of settings made once per change: each field (the sign of a
// zero truncation too) and a return to earlier settings make them again.
TEST(History, SettingsFormsFollowEveryChangeOfSettings) {
  using Change = void (*)(SimulationSettings&);
  const std::vector<Change> changes = {
      [](SimulationSettings& s) { s.InstrumentType = "CRYPTO"; },
      [](SimulationSettings& s) { s.Region = "CHN"; },
      [](SimulationSettings& s) { s.Universe = "TOP500"; },
      [](SimulationSettings& s) { s.Delay = 0; },
      [](SimulationSettings& s) { s.Decay = 4; },
      [](SimulationSettings& s) { s.Truncation = 0.0; },
      [](SimulationSettings& s) { s.Truncation = -0.0; },
      [](SimulationSettings& s) { s.Neutralization = "MARKET"; },
      [](SimulationSettings& s) { s.Pasteurization = "OFF"; },
      [](SimulationSettings& s) { s.UnitHandling = "NONE"; },
      [](SimulationSettings& s) { s.NanHandling = "OFF"; },
      [](SimulationSettings& s) { s.Language = "PYTHON"; },
      [](SimulationSettings& s) { s.Visualization = true; },
      [](SimulationSettings& s) { s = SimulationSettings(); },
  };
  SettingsForms forms;
  SimulationSettings s;
  for (size_t k = 0; k <= changes.size(); ++k) {
    const SettingsForms& f = forms.Of(s);
    EXPECT_EQ(f.text(), SubmittedSettingsJson(s)) << "after change " << k;
    EXPECT_EQ(f.value(), ToJson(s)) << "after change " << k;
    EXPECT_EQ(forms.Of(s).text(), SubmittedSettingsJson(s)) << "the same again";
    if (k < changes.size()) changes[k](s);
  }
}

TEST(History, StepsAreDurableAndAResumedBatchIsOneBatch) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  int64_t id = 0;
  {
    std::unique_ptr<History> h = OpenOk(path);
    Result<std::unique_ptr<HistoryBatch>> b = h->Begin(Start("d1"), 3, [](size_t i) {
      SimulationRequest r = Request("x" + std::to_string(i + 1), "CHN");
      r.Settings.Truncation = 0.1;
      r.Settings.Visualization = true;
      return r;
    });
    ASSERT_TRUE(b.ok()) << b.failure();
    id = b.value()->id();
    HistoryBatch& batch = *b.value();
    ASSERT_TRUE(batch.Submitting(1).ok());
    ASSERT_TRUE(batch.Location(1, "https://p/1").ok());
    ASSERT_TRUE(batch.AlphaID(1, "A-x1").ok());
    ASSERT_TRUE(batch.Record(1, SampleSuccess("x1")).ok());
    ASSERT_TRUE(batch.Submitting(2).ok());  // and the process ends
    ASSERT_TRUE(batch.Record(3, Failed("x3")).ok());
    EXPECT_FALSE(batch.Record(4, Failed("x4")).ok()) << "no such entry";
  }
  std::unique_ptr<History> h = OpenOk(path);
  Result<BatchSearch> found = h->FindUnfinished("d1", 3);
  ASSERT_TRUE(found.ok()) << found.failure();
  ASSERT_TRUE(found.value().match);
  const BatchState& s = *found.value().match;
  EXPECT_EQ(s.id, id);
  EXPECT_EQ(s.Done(), 2u);
  EXPECT_EQ(s.locations[0], "https://p/1");
  EXPECT_EQ(s.alphaIDs[0], "A-x1");
  ASSERT_TRUE(s.records[0] && s.records[2]);
  EXPECT_EQ(Text(*s.records[0]), Text(SampleSuccess("x1")));
  EXPECT_EQ(Text(*s.records[2]), Text(Failed("x3")));
  EXPECT_EQ(s.MaybeSubmittedTwice(), std::vector<size_t>{2});

  Result<History::TakenUp> t = h->TakeUp(id, 3);
  ASSERT_TRUE(t.ok()) << t.failure();
  EXPECT_EQ(t.value().state.MaybeSubmittedTwice(), std::vector<size_t>{2});
  HistoryBatch& batch = *t.value().batch;
  ASSERT_TRUE(batch.Location(2, "https://p/2").ok());
  EXPECT_EQ(Sql(path, "SELECT submitting FROM entries WHERE position = 2"),
            std::vector<std::string>{"0"})
      << "cleared by the address";
  ASSERT_TRUE(batch.Record(2, SampleSuccess("x2")).ok());
  ASSERT_TRUE(batch.Finish("result/r.json", "sha").ok());
  EXPECT_FALSE(batch.Record(2, SampleSuccess("x2")).ok()) << "finished";
  EXPECT_FALSE(dir.Exists("history.sqlite.lock-" + std::to_string(id)));

  std::vector<HistoryRow> rows;
  ASSERT_TRUE(h->ForEachRow([&](const HistoryRow& r) { rows.push_back(r); }).ok());
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].batchId, id);
    EXPECT_EQ(rows[i].position, i + 1);
  }
  EXPECT_EQ(Text(rows[1].record), Text(SampleSuccess("x2")));
  EXPECT_EQ(rows[1].progressURL, "https://p/2");
  EXPECT_EQ(rows[1].type, "REGULAR");
  SimulationSettings submitted;
  submitted.Region = "CHN";
  submitted.Truncation = 0.1;
  submitted.Visualization = true;
  EXPECT_EQ(rows[0].settings, ToJson(submitted));
  EXPECT_EQ(Sql(path, "SELECT region || ' ' || truncation || ' ' || visualization || ' ' || delay "
                      "FROM entries WHERE position = 1"),
            std::vector<std::string>{"CHN 0.1 1 1"});
  EXPECT_EQ(Sql(path, "SELECT settings FROM entries WHERE position = 1"),
            std::vector<std::string>{SubmittedSettingsJson(submitted)});
  Result<std::vector<BatchInfo>> batches = h->Batches();
  ASSERT_TRUE(batches.ok());
  ASSERT_EQ(batches.value().size(), 1u);
  EXPECT_EQ(batches.value()[0].runs, 2);
  EXPECT_TRUE(batches.value()[0].endedAt);
  EXPECT_EQ(batches.value()[0].resultsFile, "result/r.json");
  EXPECT_EQ(batches.value()[0].options, R"({"parallel":1})");
  found = h->FindUnfinished("d1", 3);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value().match);
}

TEST(History, ALiveBatchHasOneOwner) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> a = OpenOk(path);
  std::unique_ptr<History> b = OpenOk(path);
  Result<std::unique_ptr<HistoryBatch>> mine = a->Begin(Start("d"), 1, Exprs({"x"}));
  ASSERT_TRUE(mine.ok());
  Result<BatchSearch> found = b->FindUnfinished("d", 1);
  ASSERT_TRUE(found.ok() && found.value().match);
  Result<History::TakenUp> t = b->TakeUp(found.value().match->id, 1);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.Is(Code::kBusy)) << t.failure();
  EXPECT_EQ(t.failure(), "批次 " + std::to_string(found.value().match->id) + " 正由另一个进程运行");
  mine.value().reset();  // the owner lets go
  t = b->TakeUp(found.value().match->id, 1);
  EXPECT_TRUE(t.ok()) << t.failure();
}

TEST(History, TheKernelReleasesTheLockOfAKilledOwner) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    History::Opening h = History::Open(path, HistorySettings(Env::Default()));
    if (!h.history) ::_exit(2);
    auto b = h.history->Begin(Start("d"), 2, Exprs({"x", "y"}));
    if (!b.ok() || !b.value()->Submitting(1).ok()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::unique_ptr<History> h = OpenOk(path);
  Result<BatchSearch> found = h->FindUnfinished("d", 2);
  ASSERT_TRUE(found.ok() && found.value().match);
  EXPECT_EQ(found.value().match->MaybeSubmittedTwice(), std::vector<size_t>{1});
  EXPECT_TRUE(h->TakeUp(found.value().match->id, 2).ok());
}

TEST(History, TheSearchPassesOverWhatIsNoLongerUnfinished) {
  TempDir dir;
  std::unique_ptr<History> h = OpenOk(dir.File("history.sqlite"));
  auto begin = [&](const std::string& digest) {
    Result<std::unique_ptr<HistoryBatch>> b = h->Begin(Start(digest), 1, Exprs({"x"}));
    EXPECT_TRUE(b.ok());
    return std::move(b.value());
  };
  // List a: batch 1 cut off, then batch 2 ran to its end; batch 3 cut off.
  int64_t cutOff = begin("a")->id();
  auto finished = begin("a");
  ASSERT_TRUE(finished->Finish("r2.json", "s").ok());
  int64_t newest = begin("a")->id();
  int64_t older = begin("b")->id();
  int64_t newer = begin("b")->id();
  // List c: its complete results file was published, and the process ended
  // before marking the batch; list d: the file of that name holds other
  // bytes.
  const std::string bytes = "[]\n";
  int64_t published = 0;
  {
    auto b = begin("c");
    published = b->id();
    ASSERT_TRUE(b->Submitting(1).ok());
    ASSERT_TRUE(b->Publishing(dir.File("r-c.json"), Sha256Hex(bytes), true).ok());
    dir.Write("r-c.json", bytes);
  }
  {
    auto b = begin("d");
    ASSERT_TRUE(b->Publishing(dir.File("r-d.json"), Sha256Hex(bytes), true).ok());
    dir.Write("r-d.json", "[ ]\n");
  }

  Result<BatchSearch> c = h->FindUnfinished("c", 1);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c.value().match);
  ASSERT_EQ(c.value().passedOver.size(), 1u);
  EXPECT_EQ(c.value().passedOver[0].why, PassedOver::kPublished);
  EXPECT_EQ(c.value().passedOver[0].resultsFile, dir.File("r-c.json"));
  EXPECT_TRUE(h->Batches().value()[published - 1].endedAt) << "marked finished now";
  EXPECT_FALSE(dir.Exists("history.sqlite.sent-" + std::to_string(published)))
      << "its notes gone with it";
  EXPECT_TRUE(h->FindUnfinished("d", 1).value().match);

  Result<BatchSearch> a = h->FindUnfinished("a", 1);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.value().match);
  EXPECT_EQ(a.value().match->id, newest);
  ASSERT_EQ(a.value().passedOver.size(), 1u);
  EXPECT_EQ(a.value().passedOver[0].id, cutOff);
  EXPECT_EQ(a.value().passedOver[0].why, PassedOver::kSuperseded);
  EXPECT_EQ(a.value().passedOver[0].by, finished->id());
  std::vector<int64_t> others;
  for (const OtherBatch& o : a.value().others) others.push_back(o.id);
  EXPECT_EQ(others, (std::vector<int64_t>{newer + 2, newer, older})) << "d and b";

  Result<BatchSearch> b = h->FindUnfinished("b", 1);
  ASSERT_TRUE(b.ok() && b.value().match);
  EXPECT_EQ(b.value().match->id, newer);
  ASSERT_EQ(b.value().passedOver.size(), 1u);
  EXPECT_EQ(b.value().passedOver[0].id, older);
  EXPECT_EQ(b.value().passedOver[0].why, PassedOver::kNewerUnfinished);
  EXPECT_FALSE(h->FindUnfinished("b", 2).value().match) << "another length";

}

TEST(History, AFailedWriteLeavesNothingAndLaterStepsGoOn) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  HistorySettings small(Env::Default());
  small.maxPages = 40;  // a disk of 160 KiB
  {
    std::unique_ptr<History> h = OpenOk(path, small);
    Result<std::unique_ptr<HistoryBatch>> b = h->Begin(Start("d"), 2, Exprs({"x", "y"}));
    ASSERT_TRUE(b.ok()) << b.failure();
    SimulationResult huge = Failed("x");
    huge.Message.assign(1 << 20, 'm');
    Status full = b.value()->Record(1, huge);
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.failure().find("full"), std::string::npos) << full.failure();
    EXPECT_TRUE(b.value()->Location(1, "https://p/1").ok());
    EXPECT_TRUE(b.value()->Record(2, SampleSuccess("y")).ok());
  }
  std::unique_ptr<History> h = OpenOk(path);
  Result<BatchSearch> found = h->FindUnfinished("d", 2);
  ASSERT_TRUE(found.ok() && found.value().match);
  EXPECT_FALSE(found.value().match->records[0]);
  EXPECT_EQ(found.value().match->locations[0], "https://p/1");
  ASSERT_TRUE(found.value().match->records[1]);
  EXPECT_EQ(Text(*found.value().match->records[1]), Text(SampleSuccess("y")));
}

// The history's files removed while a batch runs and another run's fresh
// history made at the same path, its first batch of the same id, closed
// or still open: the steps of the batch that lost its file fail, none
// lands in the other's rows or notes, and the other is not kept aside.
TEST(History, AStepOfABatchWhoseFileWasReplacedIsNotWrittenToTheNewOne) {
  for (bool stillOpen : {false, true}) {
    SCOPED_TRACE(stillOpen ? "the other still open" : "the other closed");
    TempDir dir;
    const std::string path = dir.File("history.sqlite");
    std::unique_ptr<History> old = OpenOk(path);
    auto b = old->Begin(Start("d"), 2, Exprs({"a", "b"}));
    ASSERT_TRUE(b.ok()) << b.failure();
    ASSERT_TRUE(b.value()->Submitting(1).ok());
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove(e.path());
    }
    std::unique_ptr<History> fresh = OpenOk(path);
    auto other = fresh->Begin(Start("d"), 2, Exprs({"a", "b"}));
    ASSERT_TRUE(other.ok()) << other.failure();
    ASSERT_EQ(other.value()->id(), b.value()->id()) << "the fixture";
    if (!stillOpen) other.value().reset(), fresh.reset();
    EXPECT_FALSE(b.value()->Submitting(2).ok());
    EXPECT_FALSE(b.value()->Record(1, SampleSuccess("a")).ok());
    EXPECT_TRUE(old->Gone());
    EXPECT_EQ(Sql(path, "SELECT count(*) FROM entries WHERE submitting = 1 OR status IS NOT NULL"),
              std::vector<std::string>{"0"});
    EXPECT_FALSE(dir.Exists("history.sqlite.sent-" + std::to_string(b.value()->id())));
    if (stillOpen) {
      EXPECT_TRUE(other.value()->Submitting(1).ok()) << "the other's file kept";
    }
  }
}

TEST(History, AHistoryThatCannotBeOpenedIsAFailureValue) {
  TempDir dir;
  dir.Write("file", "x");
  History::Opening h =
      History::Open(dir.File("file/history.sqlite"), HistorySettings(Env::Default()));
  EXPECT_FALSE(h.history);
  EXPECT_EQ(h.problem, History::Opening::kUnavailable);
  EXPECT_EQ(h.failure.rfind("open " + dir.File("file/history.sqlite") + ": ", 0), 0u) << h.failure;

  if (::geteuid() == 0) return;  // the superuser writes read-only files
  ASSERT_TRUE(OpenOk(dir.File("history.sqlite")));
  ::chmod(dir.File("history.sqlite").c_str(), 0444);
  h = History::Open(dir.File("history.sqlite"), HistorySettings(Env::Default()));
  EXPECT_FALSE(h.history);
  EXPECT_EQ(h.problem, History::Opening::kUnavailable);
}

// Makes a file at `path` with `sql` run in it.
void MakeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

TEST(History, ADamagedFileIsKeptAsideAndAFreshOneMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"not a database", [](const std::string& p) { std::ofstream(p) << "not a database\n"; }},
      {"another program's database",
       [](const std::string& p) { MakeDatabase(p, "CREATE TABLE t (x)"); }},
      {"an older history without its tables",
       [](const std::string& p) { MakeDatabase(p, "CREATE TABLE t (x); PRAGMA user_version=1"); }},
      {"a history of this version without its tables",
       [](const std::string& p) {
         MakeDatabase(p, "CREATE TABLE t (x); PRAGMA user_version=" +
                             std::to_string(kHistorySchemaVersion));
       }},
      {"a damaged page",
       [](const std::string& p) {
         MakeDatabase(p,
                      "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                      "FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n");
         std::string bytes(4096, '\xee');
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 * 2);
         f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("history.sqlite");
    c.make(path);
    const std::string before = dir.Read("history.sqlite");
    FakeEnv env;  // its wall clock names the file kept aside
    HistorySettings o(Env::Default());
    o.env = &env;
    History::Opening h = History::Open(path, o);
    ASSERT_TRUE(h.history) << h.failure;
    EXPECT_EQ(h.keptAside, path + ".damaged-1700000000");
    EXPECT_TRUE(dir.Read("history.sqlite.damaged-1700000000") == before) << "kept as it was";
    EXPECT_TRUE(h.history->Begin(Start("d"), 1, Exprs({"x"})).ok());
  }
}

// Opens the history at `path` in a child process that is then killed.
void OpenAndDie(const std::string& path) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    History::Opening h = History::Open(path, HistorySettings(Env::Default()));
    if (!h.history) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(History, TheWholeFileIsCheckedOnlyAfterAnUncleanEnd) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  ASSERT_TRUE(OpenOk(path));
  // A damaged page in a table that nothing of the history reads, made with
  // every connection closed (the log checkpointed into the file).
  const int64_t before = static_cast<int64_t>(dir.Read("history.sqlite").size()) / 4096;
  MakeDatabase(path,
               "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
               "FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n");
  {
    std::string bytes(4096, '\xee');
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((before + 10) * 4096);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto marks = [&] { return NamesIn(dir.path(), "history.sqlite.open-", ""); };
  FakeEnv env;  // its wall clock names the file kept aside
  HistorySettings o(Env::Default());
  o.env = &env;
  {
    std::unique_ptr<History> h = OpenOk(path, o);  // ended cleanly before: no check
    ASSERT_TRUE(h);
    EXPECT_EQ(marks().size(), 1u) << "this History's mark";
    EXPECT_TRUE(h->Begin(Start("d"), 1, Exprs({"x"})).ok());
  }
  EXPECT_TRUE(marks().empty()) << "removed when it ends";

  OpenAndDie(path);
  ASSERT_EQ(marks().size(), 1u) << "left by the killed process";
  HistorySettings report = o;
  report.checkAfterUncleanEnd = false;
  ASSERT_TRUE(OpenOk(path, report)) << "the report does not check";
  EXPECT_EQ(marks().size(), 1u) << "the check is left to the next run";

  History::Opening h = History::Open(path, o);
  ASSERT_TRUE(h.history) << h.failure;
  EXPECT_EQ(h.keptAside, path + ".damaged-1700000000") << "checked, and the damage found";
  EXPECT_EQ(marks().size(), 1u) << "the left mark removed; this History's own";
  h.history.reset();
  EXPECT_TRUE(marks().empty());
}

// A mark the history lost after it was committed (another program's copy
// of the log through a damaged index can undo steps) is taken back from the
// batch's own notes; an entry whose address or record the history holds is
// followed as before, and the notes go with the batch when it finishes. A
// new batch does not inherit the notes of a lost batch of the same id.
TEST(History, AMarkTheHistoryLostIsTakenFromTheBatchsOwnNotes) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  int64_t id = 0;
  {
    std::unique_ptr<History> h = OpenOk(path);
    auto b = h->Begin(Start("d"), 4, Exprs({"a", "b", "c", "d"}));
    ASSERT_TRUE(b.ok()) << b.failure();
    id = b.value()->id();
    HistoryBatch& batch = *b.value();
    for (size_t e : {1, 2, 3}) ASSERT_TRUE(batch.Submitting(e).ok());
    ASSERT_TRUE(batch.Record(1, SampleSuccess("a")).ok());
    ASSERT_TRUE(batch.Location(3, "https://p/3").ok());
  }
  const std::string notes = "history.sqlite.sent-" + std::to_string(id);
  ASSERT_TRUE(dir.Exists(notes));
  MakeDatabase(path, "UPDATE entries SET submitting = 0 WHERE position = 2");  // the step lost

  std::unique_ptr<History> h = OpenOk(path);
  Result<BatchSearch> found = h->FindUnfinished("d", 4);
  ASSERT_TRUE(found.ok() && found.value().match) << found.failure();
  EXPECT_EQ(found.value().match->MaybeSubmittedTwice(), std::vector<size_t>{2});
  Result<History::TakenUp> t = h->TakeUp(id, 4);
  ASSERT_TRUE(t.ok()) << t.failure();
  EXPECT_EQ(t.value().state.MaybeSubmittedTwice(), std::vector<size_t>{2});
  EXPECT_EQ(t.value().state.locations[2], "https://p/3");
  ASSERT_TRUE(t.value().batch->Finish("result/r.json", "sha").ok());
  EXPECT_FALSE(dir.Exists(notes)) << "gone with the batch";

  const std::string next = "history.sqlite.sent-" + std::to_string(id + 1);
  {
    std::ofstream(dir.File(next)) << "1\n2\n";  // left by a batch the history lost
  }
  auto b = h->Begin(Start("d"), 2, Exprs({"a", "b"}));
  ASSERT_TRUE(b.ok()) << b.failure();
  ASSERT_EQ(b.value()->id(), id + 1);
  b.value().reset();
  found = h->FindUnfinished("d", 2);
  ASSERT_TRUE(found.ok() && found.value().match) << found.failure();
  EXPECT_TRUE(found.value().match->MaybeSubmittedTwice().empty());
}

// An index older than its table (its page copied back from an earlier
// state of the file, as a checkpoint through a stale index would) passes
// a check of the pages alone; the entries of the second batch would then
// be found by a full scan and missed by every lookup by position.
TEST(History, AnIndexThatLacksRowsOfItsTableIsDamageAfterAnUncleanEnd) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  {
    std::unique_ptr<History> h = OpenOk(path);
    ASSERT_TRUE(h->Begin(Start("d"), 2, Exprs({"a", "b"})).ok());
  }
  const std::string earlier = dir.Read("history.sqlite");
  {
    std::unique_ptr<History> h = OpenOk(path);
    ASSERT_TRUE(h->Begin(Start("d"), 2, Exprs({"c", "d"})).ok());
  }
  const std::vector<std::string> root =
      Sql(path, "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_entries_1'");
  ASSERT_EQ(root.size(), 1u);
  const int64_t page = std::stoll(root[0]);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * 4096);
    f.write(earlier.data() + (page - 1) * 4096, 4096);
  }
  ASSERT_EQ(Sql(path, "PRAGMA quick_check"), std::vector<std::string>{"ok"}) << "the fixture";
  ASSERT_EQ(Sql(path, "SELECT count(*) FROM entries WHERE batch_id = 2"),
            std::vector<std::string>{"0"})
      << "the fixture: the lookup by position misses them";

  OpenAndDie(path);
  FakeEnv env;
  HistorySettings o(Env::Default());
  o.env = &env;
  History::Opening h = History::Open(path, o);
  ASSERT_TRUE(h.history) << h.failure;
  EXPECT_EQ(h.keptAside, path + ".damaged-1700000000");
}

// Damage that SQLite meets in use (a file opened without a check) is
// checked at the next call and, confirmed, keeps the file aside; every
// later call fails and the next History is a fresh one.
TEST(History, DamageMetInUseIsCheckedAndKeptAside) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  {
    std::unique_ptr<History> h = OpenOk(path);
    std::vector<std::string> e;
    for (int i = 0; i < 3000; ++i) e.push_back("e" + std::to_string(i));
    auto b = h->Begin(Start("d"), e.size(), Exprs(e));
    ASSERT_TRUE(b.ok()) << b.failure();
  }
  {
    // The entries' pages overwritten, the schema's and the batches' first
    // pages left as they were.
    const size_t size = dir.Read("history.sqlite").size();
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(size - 40 * 4096, '\xee');
    f.seekp(40 * 4096);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  FakeEnv env;
  HistorySettings o(Env::Default());
  o.env = &env;
  std::unique_ptr<History> h = OpenOk(path, o);  // ended cleanly: not checked
  ASSERT_TRUE(h);
  Status s = h->ForEachRow([](const HistoryRow&) {});
  EXPECT_NE(s.failure().find("malformed"), std::string::npos) << s.failure();
  const std::string aside = path + ".damaged-1700000000";
  Result<std::vector<BatchInfo>> batches = h->Batches();
  ASSERT_FALSE(batches.ok());
  EXPECT_EQ(batches.failure().rfind("write " + path + ": damaged (", 0), 0u) << batches.failure();
  EXPECT_NE(batches.failure().find("), kept aside as " + aside), std::string::npos)
      << batches.failure();
  EXPECT_TRUE(std::filesystem::exists(aside));
  EXPECT_FALSE(h->FindSuccess("e1", SimulationSettings()).ok());
  h.reset();
  h = OpenOk(path, o);
  EXPECT_TRUE(h->Batches().value().empty()) << "a fresh history";
}

// The index (-shm) cut short while a step runs (here while the step waits
// for another connection's lock, between the look at the files and
// SQLite's next read of its mapping): the access raises SIGBUS inside
// SQLite, which abandons the connection instead of ending the process; the
// step and every later call fail, nothing is claimed that was not
// written, no other process waits for the abandoned connection's locks,
// and the mark is left for the next History to check the file.
// In a child process: the abandoned connection holds the file's state in
// SQLite's memory until its process ends.
TEST(History, AnIndexCutShortDuringAStepCostsTheHistoryNotTheProcess) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  int told[2], looked[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(looked), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    alarm(20);  // bounded, whatever happens
    FakeEnv env;
    HistorySettings o(&env);
    std::unique_ptr<History> h = History::Open(path, o).history;
    if (!h) ::_exit(2);
    auto b = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
    if (!b.ok() || !b.value()->Record(1, SampleSuccess("x")).ok()) ::_exit(3);
    sqlite3* holder = nullptr;
    if (sqlite3_open(path.c_str(), &holder) != SQLITE_OK ||
        sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(4);
    }
    env.onSleep = [&](double) {  // the step waits for the lock
      if (holder == nullptr) return;
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
      holder = nullptr;
      if (::truncate((path + "-shm").c_str(), 0) != 0) ::_exit(5);
    };
    const std::string why = "write " + path +
                            ": its shared-memory index (-shm) was cut short while in use; this "
                            "run no longer uses it";
    Status s = b.value()->Record(2, Failed("y"));
    if (s.ok() || s.failure() != why || holder != nullptr) ::_exit(6);
    if (b.value()->Record(3, Failed("z")).ok() || h->Batches().ok()) ::_exit(7);
    // Alive, with the abandoned connection, while the parent looks.
    char c = 0;
    if (::write(told[1], "!", 1) != 1 || ::read(looked[0], &c, 1) != 1) ::_exit(8);
    b.value().reset();
    h.reset();
    ::_exit(0);
  }
  // Meanwhile another process waits for nothing the abandoned connection
  // held: it writes, and its checkpoint copies the whole log in and empties
  // it, as it can only when no other process holds the index's locks (the
  // write lock, the checkpoint's, a reader's). The database's shared lock
  // stays: closing, the other process does not take itself for the file's
  // last connection (which would copy the log in through the index cut).
  char c = 0;
  ASSERT_EQ(::read(told[0], &c, 1), 1);
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    int log = -1, copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied),
              SQLITE_OK)
        << "a lock of the abandoned connection held: " << sqlite3_errmsg(other);
    EXPECT_EQ(log, 0);
    EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
  }
  EXPECT_TRUE(std::filesystem::exists(path + "-wal")) << "the shared lock dropped";
  ASSERT_EQ(::write(looked[1], "!", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  bool marked = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    marked |= e.path().filename().string().rfind("history.sqlite.open-", 0) == 0;
  }
  EXPECT_TRUE(marked) << "the mark left for the next History to check the file";
  std::unique_ptr<History> h = OpenOk(path);
  auto found = h->FindUnfinished("d", 3);
  ASSERT_TRUE(found.ok()) << found.failure();
  ASSERT_TRUE(found.value().match);
  EXPECT_EQ(found.value().match->Done(), 1u) << "entry 1 kept, entry 2 never claimed";
}

// The index (-shm) cut short while another process has the file open and
// idle: where its header is kept and its tables are lost, SQLite trusts
// the header and reads the log's latest pages from the database file
// instead, a stale history that a write would overwrite. A History opened
// then sees everything committed before the cut, and so does the next.
TEST(History, AnIndexCutShortBesideAnotherProcessLosesNothing) {
  // Its header kept (a half, or a few pages, of its first region), or
  // not (SQLite then rebuilds it itself).
  // -16384: cut, then grown back to a whole region by another process
  // (its tables zeroed, its size sound).
  for (int64_t cut : {16384, 4096, 200, 3, 0, -16384}) {
    SCOPED_TRACE(cut);
    TempDir dir;
    const std::string path = dir.File("history.sqlite");
    // The other process: a batch with one entry finished, the file open.
    OtherProcess other([&](const std::function<bool()>& wait) {
      std::unique_ptr<History> h = History::Open(path, HistorySettings(Env::Default())).history;
      if (!h) return 2;
      auto b = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
      if (!b.ok() || !b.value()->Record(1, SampleSuccess("x")).ok()) return 3;
      if (!wait()) return 4;
      ::_exit(0);  // its connection never touched again
    });
    ASSERT_TRUE(other.Ready());
    std::filesystem::resize_file(path + "-shm", cut < 0 ? -cut : cut);
    if (cut < 0) std::filesystem::resize_file(path + "-shm", 32768);
    {
      std::unique_ptr<History> h = OpenOk(path);
      Result<BatchSearch> found = h->FindUnfinished("d", 3);
      ASSERT_TRUE(found.ok()) << found.failure();
      EXPECT_TRUE(found.value().match) << "the batch of the other process";
      if (found.value().match) {
        EXPECT_EQ(found.value().match->Done(), 1u);
      }
    }
    const int status = other.End();
    ASSERT_TRUE(EndedWell(status)) << status;
    std::unique_ptr<History> h = OpenOk(path);
    Result<BatchSearch> found = h->FindUnfinished("d", 3);
    ASSERT_TRUE(found.ok()) << found.failure();
    ASSERT_TRUE(found.value().match) << "nothing lost once the other process ended";
    EXPECT_EQ(found.value().match->Done(), 1u);
    EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// A history that cannot be opened, its index having lost its tables while
// another process holds the write lock past the busy timeout, is still
// held shared for as long as the caller keeps the opening: that process,
// closing, does not take itself for the file's last connection, whose
// close copies the log in (through an index that a run beside it could
// not mend). Let go of, an index that lost its tables has its header
// cleared, so that the last to close rebuilds it first.
TEST(History, OneThatCouldNotBeOpenedIsHeldShared) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  { ASSERT_TRUE(OpenOk(path)); }
  // The other process: a write in the log, then the write lock held.
  OtherProcess other([&](const std::function<bool()>& wait) {
    sqlite3* db = nullptr;
    const char* sql = "CREATE TABLE t(a); INSERT INTO t VALUES (1); BEGIN IMMEDIATE";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return 2;
    }
    if (!wait()) return 3;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return sqlite3_close(db) == SQLITE_OK ? 0 : 4;
  });
  ASSERT_TRUE(other.Ready());
  auto header = [&] {  // the index's header, its two copies
    std::string h(96, '\0');
    std::ifstream(path + "-shm", std::ios::binary).read(&h[0], 96);
    return h;
  };
  const std::string kept = header();
  ASSERT_NE(kept, std::string(96, '\0'));
  std::filesystem::resize_file(path + "-shm", 200);
  std::filesystem::resize_file(path + "-shm", 32768);
  FakeEnv env;
  HistorySettings o(&env);
  o.busyTimeoutMs = 50;
  History::Opening opening = History::Open(path, o);
  EXPECT_FALSE(opening.history);
  EXPECT_NE(opening.failure.find("could not be mended"), std::string::npos) << opening.failure;
  const int status = other.End();
  ASSERT_TRUE(EndedWell(status)) << status;
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"))
      << "the other process's close copied the log in";
  // Let go of, the file has the header of an index that lost its tables
  // cleared (here the header as it was before the cut, written back).
  {
    std::fstream f(path + "-shm", std::ios::binary | std::ios::in | std::ios::out);
    f.write(kept.data(), 96);
  }
  opening.held.reset();
  EXPECT_EQ(header(), std::string(96, '\0'));
  std::unique_ptr<History> h = OpenOk(path);
  EXPECT_TRUE(h->Batches().ok());
  h.reset();
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A History that closes while another process has the file open copies the
// log in first: that process's close, the last, then has nothing left to
// copy through an index that may be cut after this one's last look. A
// step that writes pages before its commit (its cache spilled) on the log
// copied in full is not taken for a cut one: it begins the log afresh,
// which rewrites the index's header while it holds the write lock.
TEST(History, OneClosingBesideAnotherProcessCopiesTheLogIn) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  { ASSERT_TRUE(OpenOk(path)); }
  // The other process: the file open, nothing more.
  OtherProcess other([&](const std::function<bool()>& wait) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT count(*) FROM batches", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return 2;
    }
    if (!wait()) return 3;
    return sqlite3_close(db) == SQLITE_OK ? 0 : 4;
  });
  ASSERT_TRUE(other.Ready());
  auto entriesInTheFileAlone = [&] {
    std::filesystem::copy_file(path, dir.File("alone.sqlite"),
                               std::filesystem::copy_options::overwrite_existing);
    return Sql(dir.File("alone.sqlite"), "SELECT count(*) FROM entries");
  };
  {
    std::unique_ptr<History> h = OpenOk(path);
    auto b = h->Begin(Start("d"), 3, Exprs({"a", "b", "c"}));
    ASSERT_TRUE(b.ok()) << b.failure();
    ASSERT_TRUE(b.value()->Record(1, SampleSuccess("a")).ok());
  }
  EXPECT_EQ(entriesInTheFileAlone(), std::vector<std::string>{"3"});

  HistorySettings small(Env::Default());
  small.cacheKiB = 64;
  std::unique_ptr<History> h = OpenOk(path, small);
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("rank(close_" + std::to_string(i) + ")");
  auto b = h->Begin(Start("e"), many.size(), Exprs(many));
  ASSERT_TRUE(b.ok()) << b.failure();
  ASSERT_TRUE(b.value()->Record(1, SampleSuccess(many[0])).ok());
  b.value().reset();
  h.reset();
  EXPECT_EQ(entriesInTheFileAlone(), std::vector<std::string>{"3003"});

  const int status = other.End();
  EXPECT_TRUE(EndedWell(status)) << status;
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The index cut, its header kept and its tables zeroed, while a step waits
// for the write lock, after another connection's commit: once it has the
// lock the step reads the file through that index, which names none of the
// log's pages, and would build on the pages the database file held before
// (a schema that is not there yet, rows without their records). The step
// is begun again on the index mended, and nothing is lost.
TEST(History, AStepBegunOnAnIndexCutMeanwhileIsBegunAgain) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  FakeEnv env;
  HistorySettings o(&env);
  std::unique_ptr<History> h = OpenOk(path, o);
  auto b = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
  ASSERT_TRUE(b.ok()) << b.failure();
  ASSERT_TRUE(b.value()->Record(1, SampleSuccess("x")).ok());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  int cuts = 0;
  env.onSleep = [&](double) {  // the step waits for the lock
    if (holder == nullptr) return;
    EXPECT_EQ(sqlite3_exec(holder, "UPDATE batches SET runs = runs; COMMIT", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(holder);
    holder = nullptr;
    std::filesystem::resize_file(path + "-shm", 200);
    std::filesystem::resize_file(path + "-shm", 32768);
    ++cuts;
  };
  Status s = b.value()->Record(2, Failed("y"));
  EXPECT_TRUE(s.ok()) << s.failure();
  EXPECT_EQ(cuts, 1);
  b.value().reset();
  h.reset();
  h = OpenOk(path);
  auto found = h->FindUnfinished("d", 3);
  ASSERT_TRUE(found.ok()) << found.failure();
  ASSERT_TRUE(found.value().match);
  EXPECT_EQ(found.value().match->Done(), 2u);
  h.reset();
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// SQLite's own checkpoint is off (it reads the index without a look
// first); the history copies its log in itself, so the log stays about
// the length of a checkpoint's worth of frames however many steps a batch
// takes.
TEST(History, ItsLogIsCopiedInAsItGrows) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  constexpr size_t kEntries = 1500;
  std::vector<std::string> expressions;
  for (size_t i = 1; i <= kEntries; ++i) expressions.push_back("x" + std::to_string(i));
  auto b = h->Begin(Start("d"), kEntries, Exprs(expressions));
  ASSERT_TRUE(b.ok()) << b.failure();
  for (size_t i = 1; i <= kEntries; ++i) {
    ASSERT_TRUE(b.value()->Record(i, SampleSuccess(expressions[i - 1])).ok()) << i;
  }
  const uintmax_t frame = 4096 + 24;
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), 1100 * frame);
}

// The files beside the history cut short under an open History: a
// shrunken index (-shm) is never read (it would raise SIGBUS where it is
// mapped) and nothing is lost; a log (-wal) that lost committed frames
// keeps the file aside at once, before anything is written after them.
TEST(History, FilesBesideItCutShortNeverCostTheProcess) {
  for (const char* file : {"-shm", "-wal"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const std::string path = dir.File("history.sqlite");
    FakeEnv env;  // its wall clock names the file kept aside
    HistorySettings o(Env::Default());
    o.env = &env;
    std::unique_ptr<History> h = OpenOk(path, o);
    auto b = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
    ASSERT_TRUE(b.ok()) << b.failure();
    ASSERT_TRUE(b.value()->Record(1, SampleSuccess("x")).ok());
    ASSERT_TRUE(h->FindSuccess("x", SimulationSettings()).value());  // lookups under way
    ASSERT_GT(std::filesystem::file_size(path + file), 0u);
    std::filesystem::resize_file(path + file, 0);
    if (std::string(file) == "-shm") {
      EXPECT_TRUE(h->FindSuccess("x", SimulationSettings()).value());
    }
    Status s = b.value()->Record(2, Failed("y"));
    if (std::string(file) == "-shm") {
      EXPECT_TRUE(s.ok()) << s.failure();
      EXPECT_TRUE(b.value()->Record(3, Failed("z")).ok());
      b.value().reset();
      h.reset();
      h = OpenOk(path, o);
      EXPECT_EQ(h->FindUnfinished("d", 3).value().match->Done(), 3u) << "nothing lost";
      continue;
    }
    const std::string aside = path + ".damaged-1700000000";
    const std::string why = "write " + path + ": damaged (its write-ahead log holds 0 bytes of the ";
    EXPECT_EQ(s.failure().rfind(why, 0), 0u) << s.failure();
    EXPECT_NE(s.failure().find(" committed), kept aside as " + aside), std::string::npos)
        << s.failure();
    EXPECT_FALSE(b.value()->Record(3, Failed("z")).ok());
    EXPECT_FALSE(h->FindSuccess("x", SimulationSettings()).ok());
    b.value().reset();
    h.reset();
    EXPECT_EQ(Sql(aside, "PRAGMA quick_check"), std::vector<std::string>{"ok"})
        << "kept as it was before the lost frames, not overwritten with them";
    h = OpenOk(path, o);
    EXPECT_TRUE(h->Batches().value().empty()) << "a fresh history";
  }
}

TEST(History, ANewerFileIsRefusedAndLeftUntouched) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  MakeDatabase(path, "CREATE TABLE later (x); PRAGMA user_version=" +
                         std::to_string(kHistorySchemaVersion + 1));
  const std::string before = dir.Read("history.sqlite");
  History::Opening h = History::Open(path, HistorySettings(Env::Default()));
  EXPECT_FALSE(h.history);
  EXPECT_EQ(h.problem, History::Opening::kNewer);
  EXPECT_NE(h.failure.find("newer"), std::string::npos) << h.failure;
  EXPECT_TRUE(dir.Read("history.sqlite") == before) << "left untouched";
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_TRUE(NamesIn(dir.path(), "history.sqlite.damaged", "").empty()) << "nothing kept aside";
}

TEST(History, AnEmptyFileBecomesAHistory) {
  TempDir dir;
  dir.Write("history.sqlite", "");
  ASSERT_TRUE(OpenOk(dir.File("history.sqlite")));
  EXPECT_EQ(Sql(dir.File("history.sqlite"), "PRAGMA user_version"), std::vector<std::string>{"2"});
}

TEST(History, ProcessesWritingBatchesAtOnceAllRecordTheirRows) {
  TempDir dir;
  const std::string path = dir.File("result/history.sqlite");
  constexpr int kWriters = 5, kEntries = 20;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // A connection of its own, as another process has.
      History::Opening h = History::Open(path, HistorySettings(Env::Default()));
      if (!h.history) {
        failures[w] = h.failure;
        return;
      }
      std::vector<std::string> e;
      for (int i = 0; i < kEntries; ++i) e.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
      auto b = h.history->Begin(Start("d" + std::to_string(w)), kEntries, Exprs(e));
      if (!b.ok()) {
        failures[w] = b.failure();
        return;
      }
      for (int i = 0; i < kEntries && failures[w].empty(); ++i) {
        for (Status s : {b.value()->Location(i + 1, "u"),
                         b.value()->Record(i + 1, SampleSuccess(e[i]))}) {
          if (!s.ok()) failures[w] = s.failure();
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM entries WHERE status = 'success'"),
            std::vector<std::string>{std::to_string(kWriters * kEntries)});
}

TEST(History, OneHistoryServesSeveralThreads) {
  TempDir dir;
  std::unique_ptr<History> h = OpenOk(dir.File("history.sqlite"));
  constexpr size_t kEntries = 40;
  auto b = h->Begin(Start("d"), kEntries, [](size_t i) { return Request("x" + std::to_string(i)); });
  ASSERT_TRUE(b.ok());
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (size_t i = w; i < kEntries; i += 4) {
        EXPECT_TRUE(b.value()->Record(i + 1, SampleSuccess("x" + std::to_string(i))).ok());
        EXPECT_TRUE(h->FindSuccess("x" + std::to_string(i), SimulationSettings()).ok());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(h->FindUnfinished("d", kEntries).value().match->Done(), kEntries);
}

TEST(History, SkipDoneLooksUpTenThousandEntriesInAHundredThousandRows) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  constexpr size_t kRows = 100000, kLookups = 10000;
  // The batch's first entry as Begin writes it, and the others made from
  // it in bulk (one transaction without syncs, as a shell would): the
  // lookups are what this shows, not Begin's writing of a long list.
  auto b = h->Begin(Start("big"), 1, Exprs({"e0"}));
  ASSERT_TRUE(b.ok()) << b.failure();
  std::string copied = "batch_id, type, settings";
  for (const HistoryColumn& c : SettingColumns()) copied += ", " + c.name;
  // Every even entry succeeded.
  MakeDatabase(path,
               "PRAGMA synchronous=OFF; BEGIN; "
               "WITH RECURSIVE n(p) AS (SELECT 2 UNION ALL SELECT p + 1 FROM n WHERE p < " +
                   std::to_string(kRows) + ") INSERT INTO entries (position, expression, " +
                   copied + ") SELECT p, 'e' || (p - 1), " + copied +
                   " FROM n, entries WHERE position = 1; "
                   "UPDATE batches SET entries = " + std::to_string(kRows) + "; "
                   "UPDATE entries SET status = 'success', alpha_id = 'A' || position, "
                   "figures = 1, sharpe_ratio = position / 10.0, time_cost = 1, "
                   "formatted_time = '1秒', timestamp = 't' WHERE position % 2 = 1; COMMIT");
  ASSERT_EQ(Sql(path, "SELECT count(DISTINCT settings) || ' ' || count(*) FROM entries"),
            std::vector<std::string>{"1 " + std::to_string(kRows)});
  size_t hits = 0;
  for (size_t k = 0; k < kLookups; ++k) {
    const size_t i = k * 7;
    Result<std::optional<PriorSuccess>> p = h->FindSuccess("e" + std::to_string(i), SimulationSettings());
    ASSERT_TRUE(p.ok()) << p.failure();
    ASSERT_EQ(p.value().has_value(), i % 2 == 0) << i;
    if (p.value()) {
      ++hits;
      EXPECT_EQ(p.value()->record.AlphaID, "A" + std::to_string(i + 1));
      EXPECT_EQ(p.value()->position, i + 1);
      ASSERT_TRUE(p.value()->record.Metrics);
      EXPECT_DOUBLE_EQ(*p.value()->record.Metrics->SharpeRatio, (i + 1) / 10.0);
    }
  }
  EXPECT_EQ(hits, kLookups / 2);
  SimulationSettings other;
  other.Region = "CHN";
  EXPECT_FALSE(h->FindSuccess("e0", other).value()) << "settings are part of the key";
}

// The lookup takes the newest success that has its figures over a newer
// one without them; a history opened only to read serves it whatever its
// schema version, and refuses to be written.
TEST(History, TheLookupPrefersFiguresAndReadsWhatItCannotWrite) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  {
    std::unique_ptr<History> h = OpenOk(path);
    SimulationResult bare = SampleSuccess("x");
    bare.AlphaID = "BARE";
    bare.Metrics.reset();
    for (const SimulationResult& r : {SampleSuccess("x"), bare}) {
      auto b = h->Begin(Start("d"), 1, Exprs({"x"}));
      ASSERT_TRUE(b.ok()) << b.failure();
      ASSERT_TRUE(b.value()->Record(1, r).ok());
    }
    Result<std::optional<PriorSuccess>> p = h->FindSuccess("x", Request("x").Settings);
    ASSERT_TRUE(p.ok() && p.value()) << p.failure();
    EXPECT_EQ(p.value()->batchId, 1);
    EXPECT_EQ(Text(p.value()->record), Text(SampleSuccess("x")));
  }
  MakeDatabase(path, "PRAGMA user_version = 99");
  EXPECT_EQ(History::Open(path, HistorySettings(Env::Default())).problem, History::Opening::kNewer);
  History::Opening read = History::OpenToRead(path, HistorySettings(Env::Default()));
  ASSERT_TRUE(read.history) << read.failure;
  Result<std::optional<PriorSuccess>> p = read.history->FindSuccess("x", Request("x").Settings);
  ASSERT_TRUE(p.ok() && p.value()) << p.failure();
  EXPECT_EQ(p.value()->record.AlphaID, SampleSuccess("x").AlphaID);
  EXPECT_FALSE(read.history->Begin(Start("d"), 1, Exprs({"x"})).ok());
  read.history.reset();
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM batches"), std::vector<std::string>{"2"});

  // Not a history: refused, and left as it was.
  dir.Write("other.sqlite", "");
  MakeDatabase(dir.File("other.sqlite"), "CREATE TABLE t (a)");
  read = History::OpenToRead(dir.File("other.sqlite"), HistorySettings(Env::Default()));
  EXPECT_FALSE(read.history);
  EXPECT_EQ(read.failure.rfind("open " + dir.File("other.sqlite") + ": not a history", 0), 0u)
      << read.failure;
}

// Where the log's index (-shm) cannot be made (here its name is a link into
// a folder that does not exist, which stops root as well), a history opened to read is read as an
// unchanging file, without its log: served when the log is empty, refused
// when the log holds frames, the latest steps, which the file alone lacks.
TEST(History, AHistoryReadWithoutItsIndexNeverLeavesOutItsLog) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  for (const char* expr : {"x", "y"}) {
    auto b = h->Begin(Start("d"), 1, Exprs({expr}));
    ASSERT_TRUE(b.ok()) << b.failure();
    ASSERT_TRUE(b.value()->Record(1, SampleSuccess(expr)).ok());
    // x copied into the file itself; y left in the log.
    if (std::string(expr) == "x") Sql(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  // Copies of the files as they are while the history is open (a process
  // killed now leaves them so), without the index.
  for (const char* name : {"copy", "bare"}) {
    std::filesystem::create_directory(dir.File(name));
    std::filesystem::copy_file(path, dir.File(name) + "/history.sqlite");
    std::filesystem::create_symlink(dir.File("none") + "/index",
                                    dir.File(name) + "/history.sqlite-shm");
  }
  std::filesystem::copy_file(path + "-wal", dir.File("copy") + "/history.sqlite-wal");
  h.reset();

  History::Opening bare = History::OpenToRead(dir.File("bare") + "/history.sqlite",
                                                  HistorySettings(Env::Default()));
  ASSERT_TRUE(bare.history) << bare.failure;
  Result<std::optional<PriorSuccess>> x = bare.history->FindSuccess("x", Request("x").Settings);
  ASSERT_TRUE(x.ok()) << x.failure();
  EXPECT_TRUE(x.value());

  const std::string copy = dir.File("copy") + "/history.sqlite";
  History::Opening read = History::OpenToRead(copy, HistorySettings(Env::Default()));
  if (read.history) {
    Result<std::optional<PriorSuccess>> y = read.history->FindSuccess("y", Request("y").Settings);
    ASSERT_TRUE(y.ok()) << y.failure();
    EXPECT_TRUE(y.value()) << "read without the log that holds y";
  } else {
    EXPECT_EQ(read.failure, "open " + copy + ": its write-ahead log cannot be read in this folder");
  }
  EXPECT_GT(std::filesystem::file_size(copy + "-wal"), 0u) << "left as it was";
}

// Records: one transaction for them all, or nothing written.
TEST(History, RecordsAreWrittenTogetherOrNotAtAll) {
  TempDir dir;
  std::unique_ptr<History> h = OpenOk(dir.File("history.sqlite"));
  auto b = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b.value()->Records({{1, SampleSuccess("x")}, {4, Failed("w")}}).ok()) << "no entry 4";
  EXPECT_EQ(h->FindUnfinished("d", 3).value().match->Done(), 0u) << "entry 1 not written either";
  ASSERT_TRUE(b.value()->Records({{1, SampleSuccess("x")}, {3, Failed("z")}}).ok());
  const BatchState s = *h->FindUnfinished("d", 3).value().match;
  ASSERT_TRUE(s.records[0] && !s.records[1] && s.records[2]);
  EXPECT_EQ(Text(*s.records[0]), Text(SampleSuccess("x")));
  EXPECT_EQ(Text(*s.records[2]), Text(Failed("z")));
}

TEST(History, AResultsFileIsImportedOnce) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  std::vector<SimulationResult> records = {SampleSuccess("x"), Failed("y")};
  dir.Write("r1.json", json::WriteIndented(ToJson(records)));
  Result<History::Imported> first = h->Import(dir.File("r1.json"));
  ASSERT_TRUE(first.ok()) << first.failure();
  EXPECT_FALSE(first.value().already);
  EXPECT_EQ(first.value().records, 2u);
  Result<History::Imported> again = h->Import(dir.File("r1.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().already);
  EXPECT_EQ(again.value().batchId, first.value().batchId);

  // A file that a batch of this history published is there already.
  auto b = h->Begin(Start("d"), 1, Exprs({"z"}));
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b.value()->Record(1, SampleSuccess("z")).ok());
  const std::string bytes =
      json::WriteIndented(ToJson(std::vector<SimulationResult>{SampleSuccess("z")}));
  dir.Write("r2.json", bytes);
  ASSERT_TRUE(b.value()->Finish(dir.File("r2.json"), Sha256Hex(bytes)).ok());
  EXPECT_TRUE(h->Import(dir.File("r2.json")).value().already);
  dir.Write("r1.json", "[]");  // other bytes under the same name
  EXPECT_FALSE(h->Import(dir.File("r1.json")).value().already);
  EXPECT_FALSE(h->Import(dir.File("missing.json")).ok());
  dir.Write("bad.json", "{}");
  EXPECT_FALSE(h->Import(dir.File("bad.json")).ok());

  std::vector<HistoryRow> rows;
  ASSERT_TRUE(h->ForEachRow([&](const HistoryRow& r) { rows.push_back(r); }, first.value().batchId).ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Text(rows[0].record), Text(SampleSuccess("x")));
  EXPECT_EQ(Text(rows[1].record), Text(Failed("y")));
  EXPECT_TRUE(rows[0].settings.IsNull());
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM entries"), std::vector<std::string>{"3"});
  EXPECT_FALSE(h->FindSuccess("x", SimulationSettings()).value()) << "settings unknown";
}

}  // namespace

// A resumed run that tries the name of the file its interrupted run
// published (both in one second) leaves that file's row as it was: the
// try finds the name taken and goes on to the next.
TEST(History, TryingAPublishedNameKeepsItsRow) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  Result<std::unique_ptr<HistoryBatch>> b =
      h->Begin(Start("d1"), 1, [](size_t) { return Request("x", "USA"); });
  ASSERT_TRUE(b.ok()) << b.failure();
  HistoryBatch& batch = *b.value();
  ASSERT_TRUE(batch.Publishing("result/r-1.json", "first", false).ok());
  ASSERT_TRUE(batch.Published("result/r-1.json", "first").ok());
  ASSERT_TRUE(batch.Publishing("result/r-1.json", "second", true).ok());
  ASSERT_TRUE(batch.Publishing("result/r-2.json", "second", true).ok());
  ASSERT_TRUE(batch.Finish("result/r-2.json", "second").ok());
  EXPECT_EQ(Sql(path, "SELECT path || ' ' || sha256 || ' ' || complete || ' ' || published "
                      "FROM results_files ORDER BY path"),
            (std::vector<std::string>{"result/r-1.json first 0 1", "result/r-2.json second 1 1"}));
}

namespace {

// What a version-1 program left: the file made by this one, its rows
// written as version 1 wrote them (a reused outcome a copy), taken back to
// version 1's schema.
void TakeBackToVersionOne(const std::string& path) {
  MakeDatabase(path,
               "DROP VIEW simulations; DROP TABLE files; DROP INDEX entries_alpha; "
               "DROP INDEX entries_failure; ALTER TABLE entries DROP COLUMN reused_batch; "
               "ALTER TABLE entries DROP COLUMN reused_position; PRAGMA user_version=1");
}

std::vector<HistoryRow> Rows(History& h) {
  std::vector<HistoryRow> rows;
  EXPECT_TRUE(h.ForEachRow([&](const HistoryRow& r) { rows.push_back(r); }).ok());
  return rows;
}

}  // namespace

// A version-1 history, whose reused outcomes are copies, is brought up to
// date: each copy refers to the row it came from and every simulation
// counts once, in the view and in ForEachRow; the refetched figures of an
// alpha are the row that counts.
TEST(History, AVersionOneHistoryIsBroughtUpToDate) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  {
    std::unique_ptr<History> h = OpenOk(path);
    auto first = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
    ASSERT_TRUE(first.ok());
    SimulationResult noFigures = SampleSuccess("z");
    noFigures.Metrics.reset();
    ASSERT_TRUE(first.value()
                    ->Records({{1, SampleSuccess("x")}, {2, Failed("y")}, {3, noFigures}})
                    .ok());
    for (int k = 0; k < 2; ++k) {  // --skip-done as version 1 did it
      auto again = h->Begin(Start("d"), 3, Exprs({"x", "y", "z"}));
      ASSERT_TRUE(again.ok());
      ASSERT_TRUE(again.value()
                      ->Records({{1, SampleSuccess("x")}, {2, Failed("y")},
                                 {3, k == 0 ? noFigures : SampleSuccess("z")}})
                      .ok());
    }
  }
  MakeDatabase(path, "UPDATE entries SET reused_batch = NULL, reused_position = NULL");
  TakeBackToVersionOne(path);
  // Its first two records imported from a file, as a foreign batch.
  MakeDatabase(path,
               "INSERT INTO batches (kind, ended_at, entries, runs, results_file) VALUES "
               "('import', 0, 2, 0, 'r.json'); INSERT INTO entries (batch_id, position, "
               "expression, status, alpha_id, message, figures, time_cost, formatted_time, "
               "timestamp) SELECT 4, position, expression, status, alpha_id, message, figures, "
               "time_cost, formatted_time, timestamp FROM entries WHERE batch_id = 1 AND "
               "position < 3");
  ASSERT_EQ(Sql(path, "SELECT count(*) FROM entries WHERE status IS NOT NULL"),
            std::vector<std::string>{"11"});

  std::unique_ptr<History> h = OpenOk(path);
  EXPECT_EQ(Sql(path, "PRAGMA user_version"), std::vector<std::string>{"2"});
  std::vector<std::string> counted;
  for (const HistoryRow& r : Rows(*h)) {
    counted.push_back(std::to_string(r.batchId) + "/" + std::to_string(r.position) + " " +
                      r.record.State + (r.record.Metrics ? " figures" : ""));
  }
  // y failed three times in three batches (three simulations); its import
  // is a copy.
  EXPECT_EQ(counted, (std::vector<std::string>{"1/1 success figures", "1/2 failed", "2/2 failed",
                                               "3/2 failed", "3/3 success figures"}));
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM simulations"), std::vector<std::string>{"5"});
  EXPECT_EQ(Sql(path, "SELECT batch_id || '/' || position || ' ' || reused_batch || '/' || "
                      "reused_position FROM entries WHERE batch_id IN (2, 4) AND position < 3 AND "
                      "reused_batch IS NOT NULL "
                      "ORDER BY 1"),
            (std::vector<std::string>{"2/1 1/1", "4/1 1/1", "4/2 1/2"}));
}

// --skip-done's lookup of a list gives the simulation's own row, also when
// the newest success found is a reference (written with a batch begun, in
// one statement); a version-1 file read as it is (no references) gives the
// row found.
TEST(History, TheListLookupGivesTheSimulationsOwnRow) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  auto lookUp = [](History& h) {
    std::vector<PriorSuccess> found;
    Status s = h.FindSuccesses(
        1, [](size_t) { return std::make_pair(std::string("x"), SubmittedSettingsJson(Request("x").Settings)); },
        [&](size_t, PriorSuccess&& p) { found.push_back(std::move(p)); });
    EXPECT_TRUE(s.ok()) << s.failure();
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? PriorSuccess() : found.front();
  };
  {
    std::unique_ptr<History> h = OpenOk(path);
    auto first = h->Begin(Start("d"), 1, Exprs({"x"}));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.value()->Record(1, SampleSuccess("x")).ok());
    for (int k = 0; k < 2; ++k) {
      PriorSuccess p = lookUp(*h);
      EXPECT_EQ(std::make_pair(p.batchId, p.position), std::make_pair(int64_t{1}, size_t{1}));
      EXPECT_EQ(Text(p.record), Text(SampleSuccess("x")));
      auto next = h->Begin(Start("d"), 1, Exprs({"x"}), [&](size_t) { return &p; });
      ASSERT_TRUE(next.ok()) << next.failure();
    }
    EXPECT_EQ(Sql(path, "SELECT batch_id || ' ' || reused_batch || '/' || reused_position FROM "
                        "entries WHERE batch_id > 1"),
              (std::vector<std::string>{"2 1/1", "3 1/1"}));
  }
  MakeDatabase(path, "UPDATE entries SET reused_batch = NULL, reused_position = NULL");
  TakeBackToVersionOne(path);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
  History::Opening read = History::OpenToRead(path, HistorySettings(Env::Default()));
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(read.history) << read.failure;
  PriorSuccess p = lookUp(*read.history);
  EXPECT_EQ(std::make_pair(p.batchId, p.position), std::make_pair(int64_t{3}, size_t{1}))
      << "the newest, a copy in version 1";
  EXPECT_EQ(Text(p.record), Text(SampleSuccess("x")));
}

// A reused outcome refers to its source's own source: three --skip-done
// batches after the first all refer to the first.
TEST(History, AReferenceToAReferenceIsToTheSource) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  auto first = h->Begin(Start("d"), 1, Exprs({"x"}));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value()->Record(1, SampleSuccess("x")).ok());
  for (int k = 0; k < 3; ++k) {
    auto next = h->Begin(Start("d"), 1, Exprs({"x"}));
    ASSERT_TRUE(next.ok());
    std::optional<PriorSuccess> p = h->FindSuccess("x", Request("x").Settings).value();
    ASSERT_TRUE(p);
    ASSERT_TRUE(next.value()->Reused({{1, p->record, p->batchId, p->position}}).ok());
  }
  EXPECT_EQ(Sql(path, "SELECT DISTINCT reused_batch || '/' || reused_position FROM entries "
                      "WHERE batch_id > 1"),
            std::vector<std::string>{"1/1"});
  EXPECT_EQ(Rows(*h).size(), 1u);
}

// A results file is known by the simulations it holds, not by the text of
// its path: three spellings of one file make one batch, a batch's own file
// re-indented adds nothing, and a file whose batch ended (killed) just
// after publishing it is that batch's file, for the import and the search.
TEST(History, AResultsFileIsKnownByItsSimulations) {
  TempDir dir;
  const std::string path = dir.File("result/history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  std::vector<SimulationResult> foreign = {SampleSuccess("f"), Failed("g")};
  dir.Write("result/X.json", json::WriteIndented(ToJson(foreign)));
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  std::vector<int64_t> batches;
  for (const char* spelling : {"./result/X.json", "result//X.json", ""}) {
    const std::string file = *spelling != '\0' ? spelling : dir.File("result/X.json");
    Result<History::Imported> i = h->Import(file);
    ASSERT_TRUE(i.ok()) << i.failure();
    batches.push_back(i.value().batchId);
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(batches[0], batches[1]);
  EXPECT_EQ(batches[0], batches[2]);
  EXPECT_EQ(Rows(*h).size(), 2u);

  // A batch whose process was killed just after publishing its file.
  const std::vector<SimulationResult> own = {SampleSuccess("x"), Failed("y")};
  const std::string bytes = json::WriteIndented(ToJson(own));
  const std::string published = dir.File("result/simulation_results-1.json");
  int64_t id = 0;
  {
    auto b = h->Begin(Start("d"), 2, Exprs({"x", "y"}));
    ASSERT_TRUE(b.ok());
    id = b.value()->id();
    ASSERT_TRUE(b.value()->Records({{1, own[0]}, {2, own[1]}}).ok());
    ASSERT_TRUE(b.value()->Publishing(published, Sha256Hex(bytes), true).ok());
    dir.Write("result/simulation_results-1.json", bytes);
  }
  Result<History::Imported> i = h->Import(published);
  ASSERT_TRUE(i.ok()) << i.failure();
  EXPECT_TRUE(i.value().already);
  EXPECT_EQ(i.value().batchId, id);
  BatchSearch found = h->FindUnfinished("d", 2).value();
  EXPECT_FALSE(found.match);
  ASSERT_EQ(found.passedOver.size(), 1u);
  EXPECT_EQ(found.passedOver[0].why, PassedOver::kPublished);

  // Its file re-indented, and a copy the history never saw published (the
  // history was locked then): their records are those of the batch.
  std::string reindented = bytes;
  for (size_t at = 0; (at = reindented.find("\n  ", at)) != std::string::npos; at += 5) {
    reindented.replace(at, 3, "\n    ");
  }
  ASSERT_NE(reindented, bytes);
  dir.Write("result/reindented.json", reindented);
  dir.Write("copy.json", bytes + "\n");
  for (const char* other : {"result/reindented.json", "copy.json"}) {
    SCOPED_TRACE(other);
    Result<History::Imported> r = h->Import(dir.File(other));
    ASSERT_TRUE(r.ok()) << r.failure();
    EXPECT_TRUE(r.value().already);
    EXPECT_EQ(r.value().records, 0u);
  }
  EXPECT_EQ(Rows(*h).size(), 4u);
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM batches"), std::vector<std::string>{"2"});
}

// A results file imported is not read again while its canonical path,
// size and modification time are unchanged.
TEST(History, AnUnchangedFileIsNotReadAgain) {
  TempDir dir;
  std::unique_ptr<History> h = OpenOk(dir.File("history.sqlite"));
  dir.Write("r.json", json::WriteIndented(ToJson(std::vector<SimulationResult>{SampleSuccess("x")})));
  const std::string file = dir.File("r.json");
  Result<History::Imported> first = h->Import(file);
  ASSERT_TRUE(first.ok()) << first.failure();
  EXPECT_TRUE(first.value().read);
  Result<History::Imported> again = h->Import(dir.path() + "/./r.json");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().read) << "not read";
  EXPECT_TRUE(again.value().already);
  EXPECT_EQ(again.value().batchId, first.value().batchId);
  // Touched: read (and found the same) again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Result<History::Imported> touched = h->Import(file);
  ASSERT_TRUE(touched.ok());
  EXPECT_TRUE(touched.value().read);
  EXPECT_TRUE(touched.value().already);
  EXPECT_FALSE(h->Import(file).value().read);
}

namespace {

// A record's identity holds whatever its texts are (quotes, backslashes,
// line breaks, control and non-ASCII characters): a second file of the same
// simulations refers to them, and only its new record is new; the same
// question asked without writing (a history the report cannot write)
// gives the same answer.
TEST(History, ARecordsIdentityIsItsTextsWhateverTheyHold) {
  TempDir dir;
  std::unique_ptr<History> h = OpenOk(dir.File("history.sqlite"));
  SimulationResult quoted = SampleSuccess("rank(\"x\")");
  quoted.AlphaID = "A\"1\\\t2\xC3\xA9";
  SimulationResult failed = Failed("ts_\"q\\\"(close)");
  failed.Message = "因子模拟失败: \"bad\"\nline\x01 two\\";
  SimulationResult bare = Failed("bare(close)");
  bare.Message.clear();  // a failure with no message
  const std::vector<SimulationResult> first = {quoted, failed, bare};
  dir.Write("a.json", json::WriteIndented(ToJson(first)));
  Result<History::Imported> a = h->Import(dir.File("a.json"));
  ASSERT_TRUE(a.ok()) << a.failure();
  EXPECT_EQ(a.value().records, 3u);

  SimulationResult other = failed;
  other.Message += " ";  // another failure
  SimulationResult fresh = SampleSuccess("rank(y)");
  fresh.AlphaID = "A\"1\\\t2";  // a prefix of the first one's
  const std::vector<SimulationResult> second = {bare, fresh, failed, quoted, other};
  const std::string bytes = json::WriteCompact(ToJson(second));
  dir.Write("b.json", bytes);
  Result<History::Held> held =
      h->Holding(dir.File("b.json"), Sha256Hex(bytes), second.size(),
                 [&](size_t i) -> const SimulationResult& { return second[i]; });
  ASSERT_TRUE(held.ok()) << held.failure();
  EXPECT_FALSE(held.value().file);
  EXPECT_EQ(held.value().records, (std::vector<bool>{true, false, true, true, false}));
  Result<History::Imported> b = h->Import(dir.File("b.json"));
  ASSERT_TRUE(b.ok()) << b.failure();
  EXPECT_FALSE(b.value().already);
  EXPECT_EQ(b.value().records, 2u);
  EXPECT_EQ(Rows(*h).size(), 5u);
  held = h->Holding(dir.File("b.json"), Sha256Hex(bytes), second.size(),
                    [&](size_t i) -> const SimulationResult& { return second[i]; });
  ASSERT_TRUE(held.ok()) << held.failure();
  EXPECT_TRUE(held.value().file);
}

// A failure's settings join its identity when both the record and the row
// have them: a record refers to the row of its own settings (a sweep's
// failures of one expression share their time and message), one of other
// settings is a simulation of its own, and a record or a row without
// settings (a plain run's file, an import made before imports kept them)
// is known as before, by time, expression and message; the question asked
// without writing gives the same answers. An imported record keeps its
// settings, in the columns a batch's rows fill (so --skip-done finds a
// success imported with them).
TEST(History, AFailuresSettingsJoinItsIdentityWhenBothSidesHaveThem) {
  TempDir dir;
  const std::string path = dir.File("history.sqlite");
  std::unique_ptr<History> h = OpenOk(path);
  auto settings = [](int64_t decay) {
    SimulationSettings s;
    s.Decay = decay;
    return s;
  };
  // A sweep of decay 4 and 8 whose two submissions failed at one second.
  auto b = h->Begin(Start("sweep"), 2, [&](size_t i) {
    SimulationRequest r = Request("ts_foo(close)");
    r.Settings = settings(i == 0 ? 4 : 8);
    return r;
  });
  ASSERT_TRUE(b.ok()) << b.failure();
  ASSERT_TRUE(b.value()->Records({{1, Failed("ts_foo(close)")}, {2, Failed("ts_foo(close)")}}).ok());
  const int64_t sweep = b.value()->id();
  b.value().reset();

  auto failed = [&](std::optional<int64_t> decay, const char* timestamp = "2026-12-21 01:02:04") {
    SimulationResult r = Failed("ts_foo(close)");
    r.Timestamp = timestamp;
    if (decay) r.Settings = ToJson(settings(*decay));
    return r;
  };
  struct Case {
    const char* name;
    SimulationResult record;
    std::optional<int64_t> refersTo;  // the sweep's position; none: a simulation of its own
    std::optional<int64_t> keptDecay;  // the settings its row keeps; none: unknown (null)
  };
  SimulationResult partial = failed(8);
  partial.Settings->AsObject()->pop_back();  // "visualization" missing: settings unknown
  const Case cases[] = {
      {"the second setting's record", failed(8), 2, 8},
      {"the first setting's record", failed(4), 1, 4},
      {"a record without settings", failed(std::nullopt), 1, std::nullopt},
      {"a record of partial settings", partial, 1, std::nullopt},
      {"a record of other settings", failed(12), std::nullopt, 12},
  };
  std::vector<SimulationResult> records;
  for (const Case& c : cases) records.push_back(c.record);
  const std::string bytes = json::WriteIndented(ToJson(records));
  dir.Write("foreign.json", bytes);
  auto record = [&](size_t i) -> const SimulationResult& { return records[i]; };
  Result<History::Held> held = h->Holding(dir.File("foreign.json"), Sha256Hex(bytes),
                                          records.size(), record);
  ASSERT_TRUE(held.ok()) << held.failure();
  Result<History::Imported> i = h->Import(dir.File("foreign.json"));
  ASSERT_TRUE(i.ok()) << i.failure();
  EXPECT_EQ(i.value().records, 1u);
  const std::string of = " FROM entries WHERE batch_id = " + std::to_string(i.value().batchId) +
                         " ORDER BY position";
  const std::vector<std::string> refs =
      Sql(path, "SELECT coalesce(reused_batch || ':' || reused_position, 'own')" + of);
  const std::vector<std::string> decays = Sql(path, "SELECT decay" + of);
  const std::vector<std::string> texts = Sql(path, "SELECT settings" + of);
  ASSERT_EQ(refs.size(), std::size(cases));
  ASSERT_EQ(decays.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(held.value().records[k], c.refersTo.has_value());
    EXPECT_EQ(refs[k], c.refersTo ? std::to_string(sweep) + ":" + std::to_string(*c.refersTo)
                                  : "own");
    EXPECT_EQ(decays[k], c.keptDecay ? std::to_string(*c.keptDecay) : "NULL");
    EXPECT_EQ(texts[k], c.keptDecay ? SubmittedSettingsJson(settings(*c.keptDecay)) : "NULL");
  }

  // A row without settings (imported from a plain run's file) is the
  // simulation of a record with them, at its time.
  const std::vector<SimulationResult> plain = {failed(std::nullopt, "2026-12-21 05:00:00")};
  dir.Write("plain.json", json::WriteIndented(ToJson(plain)));
  ASSERT_EQ(h->Import(dir.File("plain.json")).value().records, 1u);
  const std::vector<SimulationResult> later = {failed(4, "2026-12-21 05:00:00")};
  dir.Write("later.json", json::WriteIndented(ToJson(later)));
  Result<History::Imported> l = h->Import(dir.File("later.json"));
  ASSERT_TRUE(l.ok()) << l.failure();
  EXPECT_TRUE(l.value().already) << "not imported twice";
  EXPECT_EQ(Rows(*h).size(), 4u);

  // A success imported with its settings is the earlier success of them
  // that --skip-done looks for.
  SimulationResult success = SampleSuccess("ts_bar(close)");
  success.Settings = ToJson(settings(4));
  dir.Write("success.json", json::WriteIndented(ToJson(std::vector<SimulationResult>{success})));
  Result<History::Imported> s = h->Import(dir.File("success.json"));
  ASSERT_TRUE(s.ok()) << s.failure();
  Result<std::optional<PriorSuccess>> found = h->FindSuccess("ts_bar(close)", settings(4));
  ASSERT_TRUE(found.ok() && found.value());
  EXPECT_EQ(found.value()->batchId, s.value().batchId);
  EXPECT_FALSE(h->FindSuccess("ts_bar(close)", settings(8)).value());
}

}  // namespace
