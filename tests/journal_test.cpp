/*
 * Exercises SHA-256 hashing and the journal that records a batch's progress, one JSON line per
 * event after a header holding a digest and an entry count. Parsing is tested on text built from
 * the line helpers. The file tests then go through creating, finding, appending, reopening and
 * removing in a temporary directory, where a search matches on both digest and entry count. The
 * last test injects sync errors through a fake Env and checks both the failure text and what is
 * left on disk.
 */
#include "journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "digest.h"
#include "fake_env.h"
#include "json_writer.h"
#include "temp_dir.h"

namespace {

SimulationResult Record(const std::string& expr) {
  SimulationResult r;
  r.Status = "success";
  r.Expression = expr;
  r.AlphaID = "A-" + expr;
  PerformanceMetrics m;
  // A third has no exact decimal form, and the time cost below carries 17 digits, so a writer that
  // rounded either one would break the byte comparison after a read back.
  m.SharpeRatio = 1.0 / 3;
  m.StartDate = "2020-01-01";
  r.Metrics = m;
  r.TimeCost = 12.345678901234567;
  r.FormattedTime = "12.35秒";
  r.Timestamp = "2026-12-21 01:02:03";
  return r;
}

TEST(Digest, Sha256) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ParseJournal, StepsRecordsAndATornLine) {
  // Entry numbers in the lines count from 1 while the parsed vectors count from 0, so entry 1
  // lands in alphaIDs[0]. Entry 9 lies outside the 3 declared and is skipped without failing the
  // parse.
  std::string text = JournalHeaderLine("d1", 3) + JournalLocationLine(1, "https://p/1") +
                     JournalAlphaLine(1, "A1") + JournalRecordLine(1, Record("x")) +
                     JournalLocationLine(2, "https://p/2") + JournalLocationLine(9, "ignored");
  // Taken before the torn piece is added: wholeBytes must stop after the last complete line, and
  // that includes the ignored line of entry 9.
  const size_t whole = text.size();
  text += R"({"entry":3,"location":"https://p/)";  // a power cut mid-write
  Result<JournalState> s = ParseJournal(text);
  ASSERT_TRUE(s.ok()) << s.failure();
  EXPECT_EQ(s.value().digest, "d1");
  EXPECT_EQ(s.value().entries, 3u);
  EXPECT_EQ(s.value().wholeBytes, whole);
  EXPECT_EQ(s.value().RecordCount(), 1u);
  EXPECT_EQ(s.value().alphaIDs[0], "A1");
  EXPECT_EQ(s.value().locations[1], "https://p/2");
  // Entry 3 appears only in the torn line, so its location stays unset.
  EXPECT_FALSE(s.value().locations[2].has_value());
  // A record reads back exactly: the results file will hold the same bytes.
  ASSERT_TRUE(s.value().records[0].has_value());
  EXPECT_EQ(json::WriteIndented(ToJson(*s.value().records[0])),
            json::WriteIndented(ToJson(Record("x"))));

  // A damaged line ends what can be trusted.
  Result<JournalState> damaged =
      ParseJournal(JournalHeaderLine("d1", 2) + "{\"entry\":1,\"loc\n" + JournalAlphaLine(2, "B"));
  ASSERT_TRUE(damaged.ok());
  // The line for entry 2 is well formed but follows the damaged one, so it is not taken up,
  // although the parse as a whole still succeeds.
  EXPECT_FALSE(damaged.value().alphaIDs[1].has_value());

  // Without a complete, valid header there is no state to return, so these fail outright, unlike
  // damage further down.
  for (const std::string& bad : {std::string(""), std::string("{\"journal\":\"x\"}\n"),
                                 std::string("not json\n"), JournalHeaderLine("d", 2).substr(0, 10)}) {
    EXPECT_FALSE(ParseJournal(bad).ok()) << bad;
  }
}

TEST(Journal, WritesFindsAndRemoves) {
  TempDir dir;
  const std::string result = dir.File("result");
  Result<std::unique_ptr<Journal>> a = Journal::Create(result, "list-a", 2);
  ASSERT_TRUE(a.ok()) << a.failure();
  Result<std::unique_ptr<Journal>> b = Journal::Create(result, "list-b", 2);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.value()->path(), b.value()->path()) << "created exclusively";
  // Drops the results directory and the slash after it, leaving the bare file name that is used
  // again below.
  std::string name = a.value()->path().substr(result.size() + 1);
  EXPECT_EQ(name.rfind("unfinished-", 0), 0u) << name;
  EXPECT_EQ(name.find("simulation_results"), std::string::npos);
  ASSERT_TRUE(a.value()->Location(1, "https://p/1").ok());
  ASSERT_TRUE(a.value()->Record(2, Record("y")).ok());

  JournalSearch s = FindJournal(result, "list-a", 2);
  ASSERT_TRUE(s.match.has_value());
  EXPECT_EQ(s.match->path, a.value()->path());
  EXPECT_EQ(s.match->locations[0], "https://p/1");
  EXPECT_EQ(s.match->RecordCount(), 1u);
  // A journal of another list is reported by path in others and is not offered as the match.
  EXPECT_EQ(s.others, std::vector<std::string>{b.value()->path()});
  // The newest of one list wins, even within one second.
  Result<std::unique_ptr<Journal>> a2 = Journal::Create(result, "list-a", 2);
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(FindJournal(result, "list-a", 2).match->path, a2.value()->path());
  // With the newer journal gone, the searches below find the first one again.
  ASSERT_TRUE(a2.value()->Remove().ok());
  // Same list, another length: not this batch.
  EXPECT_FALSE(FindJournal(result, "list-a", 3).match.has_value());

  // Reopened after a torn line: appends start on a line of their own.
  {
    std::string torn = dir.Read("result/" + name) + "{\"entry\":2,";
    dir.Write("result/" + name, torn);
  }
  JournalSearch again = FindJournal(result, "list-a", 2);
  Result<std::unique_ptr<Journal>> reopened = Journal::Reopen(*again.match);
  ASSERT_TRUE(reopened.ok()) << reopened.failure();
  // Had this line been joined to the torn text, the two would form one unreadable line and the
  // search below would find no alpha ID for entry 1.
  ASSERT_TRUE(reopened.value()->AlphaID(1, "A1").ok());
  JournalSearch third = FindJournal(result, "list-a", 2);
  ASSERT_TRUE(third.match.has_value());
  EXPECT_EQ(third.match->alphaIDs[0], "A1");
  EXPECT_EQ(third.match->RecordCount(), 1u);

  ASSERT_TRUE(reopened.value()->Remove().ok());
  EXPECT_FALSE(dir.Exists("result/" + name));
}

// A journal that a crash may take is none: a failed sync of its line, of
// its directory or of a results directory it creates fails the creation
// and leaves nothing. Its removal reports a directory that cannot be
// synced.
TEST(Journal, SyncFailures) {
  struct Case {
    bool resultExists;
    std::string failing;  // "data", "result", "root" (the directory holding result/)
    std::string failure;  // with <R> for the results directory
  } cases[] = {
      {true, "data", "sync <R>/unfinished-"},
      {true, "result", "sync <R>/unfinished-"},
      {false, "result", "sync <R>/unfinished-"},
      {false, "root", "sync <R>: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    TempDir dir;
    const std::string result = dir.File("result");
    if (c.resultExists) std::filesystem::create_directory(result);
    FakeEnv env;
    if (c.failing == "data") {
      env.Fail(FakeEnv::Call::kDataSync, 1, EIO);
    } else {
      env.FailDirectorySync(c.failing == "root" ? dir.path() : result, EIO);
    }
    Result<std::unique_ptr<Journal>> j = Journal::Create(result, "list", 1, &env);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.code(), Code::kIO);
    std::string failure = c.failure;
    failure.replace(failure.find("<R>"), 3, result);
    // Compares only the start, since the rest of a journal's file name is not spelled out in the
    // table.
    EXPECT_EQ(j.failure().rfind(failure, 0), 0u) << j.failure();
    EXPECT_NE(j.failure().find(": Input/output error"), std::string::npos) << j.failure();
    // Either outcome counts as leaving nothing: no results directory at all, or an empty one.
    EXPECT_TRUE(!std::filesystem::exists(result) || std::filesystem::is_empty(result));
  }

  TempDir dir;
  FakeEnv env;
  Result<std::unique_ptr<Journal>> j = Journal::Create(dir.File("result"), "list", 1, &env);
  ASSERT_TRUE(j.ok()) << j.failure();
  // Its name is of the Env's second.
  EXPECT_EQ(j.value()->path(), dir.File("result/unfinished-1700000000.jsonl"));
  env.Fail(FakeEnv::Call::kDataSync, 1, EIO);
  EXPECT_EQ(j.value()->Location(1, "https://p/1").failure(),
            "sync " + j.value()->path() + ": Input/output error");
  EXPECT_TRUE(j.value()->Location(1, "https://p/1").ok()) << "only the first sync failed";
  env.FailDirectorySync("", EIO);
  EXPECT_EQ(j.value()->Remove().failure(), "sync " + j.value()->path() + ": Input/output error");
  // The file is already gone when the directory sync fails, so a failed Remove does not mean that
  // the journal is still there.
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("result")));
}

}  // namespace
