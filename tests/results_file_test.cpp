#include "results_file.h"
#include "text_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_env.h"
#include "files.h"
#include "json_writer.h"
#include "temp_dir.h"

namespace {

std::vector<SimulationResult> ThreeShapes() {
  PerformanceMetrics sharpeOnly;
  sharpeOnly.SharpeRatio = 1.5;
  PerformanceMetrics zeros;
  zeros.SharpeRatio = 0;
  zeros.StartDate = "";
  return {
      {"success", "a<b>&c", "A1", "", sharpeOnly, 12.5, "12.50秒", "2024-03-05 09:07:02"},
      {"success", "中文", "A2", "", std::nullopt, 3, "3.00秒", "2024-03-05 09:07:03"},
      {"success", "z", "A3", "", zeros, 1, "1.00秒", "2024-03-05 09:07:03"},
      {"success", "e", "A4", "", PerformanceMetrics{}, 1, "1.00秒", "2024-03-05 09:07:03"},
      {"failed", "f", "", "轮询超时或状态异常", std::nullopt, 61.25, "1分1.25秒",
       "2024-03-05 09:08:04"},
      {"failed", "g", "", "模拟请求失败: map[]", std::nullopt, 0, "0秒", "2024-03-05 09:08:05"},
  };
}

const char kThreeShapesFile[] = R"([
  {
    "status": "success",
    "expression": "a\u003cb\u003e\u0026c",
    "alpha_id": "A1",
    "metrics": {
      "sharpe_ratio": 1.5
    },
    "time_cost": 12.5,
    "formatted_time": "12.50秒",
    "timestamp": "2024-03-05 09:07:02"
  },
  {
    "status": "success",
    "expression": "中文",
    "alpha_id": "A2",
    "time_cost": 3,
    "formatted_time": "3.00秒",
    "timestamp": "2024-03-05 09:07:03"
  },
  {
    "status": "success",
    "expression": "z",
    "alpha_id": "A3",
    "metrics": {
      "sharpe_ratio": 0,
      "start_date": ""
    },
    "time_cost": 1,
    "formatted_time": "1.00秒",
    "timestamp": "2024-03-05 09:07:03"
  },
  {
    "status": "success",
    "expression": "e",
    "alpha_id": "A4",
    "metrics": {},
    "time_cost": 1,
    "formatted_time": "1.00秒",
    "timestamp": "2024-03-05 09:07:03"
  },
  {
    "status": "failed",
    "expression": "f",
    "alpha_id": "",
    "message": "轮询超时或状态异常",
    "time_cost": 61.25,
    "formatted_time": "1分1.25秒",
    "timestamp": "2024-03-05 09:08:04"
  },
  {
    "status": "failed",
    "expression": "g",
    "alpha_id": "",
    "message": "模拟请求失败: map[]",
    "time_cost": 0,
    "formatted_time": "0秒",
    "timestamp": "2024-03-05 09:08:05"
  }
])";

// The file name printed on the success line.
std::string SavedName(const std::string& output) {
  std::smatch m;
  std::regex line("^结果已保存到 (.*/simulation_results-[0-9]+(-[0-9]+)?\\.json)\n$");
  if (!std::regex_match(output, m, line)) return "";
  return m[1];
}

// Saves `results` as saveResults does and writes its outcome to `out` as
// the console shows it: "结果已保存到 <name>" or "保存结果失败: <cause>".
bool Save(std::ostream& out, const std::vector<SimulationResult>& results,
          const std::string& dir, Env* env = Env::Default()) {
  Result<std::string> saved = saveResults(results, dir, env);
  out << (saved.ok() ? SavedLine(saved.value()) : SaveFailedLine(saved.failure(), ""));
  return saved.ok();
}

TEST(SaveResults, WritesTheRecordsWhole) {
  TempDir dir;
  std::ostringstream out;
  std::time_t before = std::time(nullptr);
  mode_t old = ::umask(022);
  Save(out, ThreeShapes(), dir.File("result"));
  ::umask(old);
  std::string name = SavedName(out.str());
  ASSERT_FALSE(name.empty()) << out.str();
  long long stamp = std::stoll(name.substr(name.rfind('-') + 1));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, std::time(nullptr));
  TempDir unused;
  std::ifstream in(name, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, kThreeShapesFile);
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the results file is left in the directory.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) files += e.exists();
  EXPECT_EQ(files, 1u);
}

// The file written a record at a time is the whole list's indented form,
// for no record, one and several (records with settings too).
TEST(SaveResults, WrittenARecordAtATimeAsTheWholeList) {
  std::vector<SimulationResult> withSettings = ThreeShapes();
  json::Value settings(json::Object{});
  settings.Append("decay", json::Value(int64_t{4}));
  withSettings[1].Settings = settings;
  for (const std::vector<SimulationResult>& records :
       {std::vector<SimulationResult>{}, std::vector<SimulationResult>{ThreeShapes()[0]},
        ThreeShapes(), withSettings}) {
    EXPECT_EQ(WriteResultsIndented(records), json::WriteIndented(ToJson(records)));
  }
}

TEST(SaveResults, CreatesMissingParents) {
  TempDir dir;
  std::ostringstream out;
  Save(out, ThreeShapes(), dir.File("a/b/result"));
  EXPECT_FALSE(SavedName(out.str()).empty()) << out.str();
}

std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.File("result"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveResults, NeverReplacesAnEarlierFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  // Its clock moves only when saving waits for the next second.
  FakeEnv env;
  const std::time_t t = env.WallSeconds();
  // Occupy the names of this second and the next two.
  for (int i = 0; i < 3; ++i) {
    dir.Write("result/simulation_results-" + std::to_string(t + i) + ".json", "earlier");
  }
  std::ostringstream out;
  Save(out, ThreeShapes(), dir.File("result"), &env);
  EXPECT_EQ(SavedName(out.str()), dir.File("result/simulation_results-1700000003.json"));
  EXPECT_EQ(env.NextSecondWaits(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dir.Read("result/simulation_results-" + std::to_string(t + i) + ".json"),
              "earlier");
  }
}

// Names taken past the next-second tries: a suffix, never a lost batch.
TEST(SaveResults, ManyRunsInOneFolderTakeSuffixes) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  FakeEnv env;
  for (int i = 0; i < 10; ++i) {
    dir.Write("result/simulation_results-" + std::to_string(env.WallSeconds() + i) + ".json",
              "earlier");
  }
  dir.Write("result/simulation_results-1700000009-2.json", "earlier");
  std::ostringstream out;
  Save(out, ThreeShapes(), dir.File("result"), &env);
  EXPECT_EQ(SavedName(out.str()), dir.File("result/simulation_results-1700000009-3.json"));
  EXPECT_EQ(env.NextSecondWaits(), 9);
  EXPECT_EQ(Listing(dir).size(), 12u) << "no temporary file stays";
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// File systems without RENAME_NOREPLACE (EINVAL), and without hard links
// either (EPERM).
TEST(SaveResults, FallbacksOfFileSystemsWithoutNoReplace) {
  for (bool noLink : {false, true}) {
    SCOPED_TRACE(noLink);
    TempDir dir;
    std::filesystem::create_directory(dir.File("result"));
    FakeEnv env;
    env.Fail(FakeEnv::Call::kRename, 1, EINVAL, true);
    if (noLink) env.Fail(FakeEnv::Call::kLink, 1, EPERM, true);
    dir.Write("result/simulation_results-1700000000.json", "earlier");
    std::ostringstream out;
    Save(out, ThreeShapes(), dir.File("result"), &env);
    EXPECT_EQ(SavedName(out.str()), dir.File("result/simulation_results-1700000001.json"));
    EXPECT_EQ(dir.Read("result/simulation_results-1700000000.json"), "earlier");
    EXPECT_EQ(dir.Read("result/simulation_results-1700000001.json"),
              json::WriteIndented(ToJson(ThreeShapes())));
    EXPECT_EQ(Listing(dir).size(), 2u);
  }
}

TEST(SaveResults, FailedFsyncLeavesNothingAndKeepsNoDescriptor) {
  TempDir dir;
  FakeEnv env;
  env.Fail(FakeEnv::Call::kSync, 1, EIO, true);  // every fsync
  size_t before = OpenDescriptors();
  std::ostringstream out;
  Save(out, ThreeShapes(), dir.File("result"), &env);
  EXPECT_EQ(out.str(), "保存结果失败: write " + dir.File("result/simulation_results-1700000000.json") +
                           ": Input/output error\n");
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(Listing(dir).empty());
}

TEST(SaveResults, UnwritableDirectoryReportsAndLeavesNothing) {
  TempDir dir;
  dir.Write("result", "a plain file");
  std::ostringstream out;
  Save(out, ThreeShapes(), dir.File("result"));
  EXPECT_TRUE(std::regex_match(
      out.str(), std::regex("^保存结果失败: write .*/result/simulation_results-[0-9]+\\.json: "
                            "Not a directory\n$")))
      << out.str();
  EXPECT_EQ(dir.Read("result"), "a plain file");
}

// A directory that cannot be synced: the file is there but not known to be
// durable, and the save says so. A file system that cannot sync a directory
// at all is no failure; the parent of an existing results directory is not
// the save's to sync.
TEST(SaveResults, DirectorySyncFailures) {
  const std::string named = "/result/simulation_results-1700000000.json";
  struct Case {
    bool resultExists;
    std::string failing;  // "root" (the directory holding result/), "result"
    int err;
    std::string output;  // with <D> for the test's directory
  } cases[] = {
      {true, "result", EIO, "保存结果失败: sync <D>" + named + ": Input/output error\n"},
      {false, "result", EIO, "保存结果失败: sync <D>" + named + ": Input/output error\n"},
      {false, "root", EIO, "保存结果失败: sync <D>/result: Input/output error\n"},
      {false, "root", ENOSPC, "保存结果失败: sync <D>/result: No space left on device\n"},
      {true, "root", EIO, "结果已保存到 <D>" + named + "\n"},
      {false, "result", EINVAL, "结果已保存到 <D>" + named + "\n"},
      {false, "root", EINVAL, "结果已保存到 <D>" + named + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.resultExists) + " " + c.failing + " " + std::strerror(c.err));
    TempDir dir;
    if (c.resultExists) std::filesystem::create_directory(dir.File("result"));
    FakeEnv env;
    // The results directory is named before it exists: it fails once made.
    env.FailDirectorySync(c.failing == "root" ? dir.path() : dir.File("result"), c.err);
    std::ostringstream out;
    bool saved = Save(out, ThreeShapes(), dir.File("result"), &env);
    std::string expected = std::regex_replace(c.output, std::regex("<D>"), dir.path());
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(saved, expected.rfind("结果已保存到", 0) == 0);
    // The records are in the file either way, and nothing else is left.
    EXPECT_EQ(dir.Read("result/simulation_results-1700000000.json"),
              json::WriteIndented(ToJson(ThreeShapes())));
    EXPECT_EQ(Listing(dir).size(), 1u);
  }
}

// Each way of naming the file reports a directory that cannot be synced,
// with the file named all the same.
TEST(DurableFile, EveryNamingReportsAFailedDirectorySync) {
  struct Case {
    const char* name;
    bool noRename;
    bool noLink;
    bool replace;
  } cases[] = {
      {"rename", false, false, false},
      {"link", true, false, false},
      {"in place", true, true, false},
      {"replace", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeEnv env;
    env.FailDirectorySync("", EIO);
    if (c.noRename) env.Fail(FakeEnv::Call::kRename, 1, EINVAL, true);
    if (c.noLink) env.Fail(FakeEnv::Call::kLink, 1, EPERM, true);
    if (c.replace) dir.Write("f", "old");
    Result<std::unique_ptr<DurableFile>> file =
        DurableFile::Create(dir.path(), "new", 0644, "f", &env);
    ASSERT_TRUE(file.ok()) << file.failure();
    int err = c.replace ? file.value()->Replace(dir.File("f")) : file.value()->Publish(dir.File("f"));
    EXPECT_EQ(err, EIO);
    EXPECT_TRUE(file.value()->published());
    file.value().reset();
    EXPECT_EQ(dir.Read("f"), "new");
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 1u) << "no temporary file stays";
  }
}

// A failed system call is a kIO failure however many layers of Status and
// Result it travels through, and keeps its text.
TEST(DurableFile, SystemFailuresKeepTheirCodeThroughResults) {
  TempDir dir;
  dir.Write("plain", "a plain file");
  struct Case {
    const char* name;
    std::function<Status()> run;
  } cases[] = {
      {"read a missing file",
       [&] {
         Result<std::string> r = ReadWholeFile(dir.File("missing"));
         return r.ok() ? Status::Ok() : r.status();
       }},
      {"create under a plain file",
       [&] { return CreateNewFile(dir.File("plain/f"), "x", 0644, Env::Default()); }},
      {"replace under a plain file",
       [&] { return ReplaceFile(dir.File("plain/f"), "x", 0644, Env::Default()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.run();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), Code::kIO) << s.failure();
    Result<int> passed = s;
    EXPECT_TRUE(passed.Is(Code::kIO));
    EXPECT_EQ(passed.failure(), s.failure());
  }
}

// WriteAll, the loop under every write of files and the console: all of a
// buffer reaches a full non-blocking pipe that a slow reader drains, and a
// descriptor that fails gives its errno.
TEST(WriteAll, WaitsOnAFullPipeAndTellsAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() < (size_t{1} << 18)) ::usleep(200);  // the pipe fills meanwhile
    }
  });
  const int err = WriteAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(got == data) << got.size();

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_EQ(WriteAll(fds[0], "x"), EBADF);  // the reading end
  ::close(fds[0]);
  EXPECT_EQ(WriteAll(fds[0], ""), 0);  // nothing to write: no call
}

// A file written in pieces (some copied from a scratch file) replaces the
// old one only once synced; a failed sync leaves the old file and no
// temporary file, a failed directory sync is told after the renaming.
TEST(StreamedFile, PiecesThenNamedDurably) {
  struct Case {
    const char* name;
    bool failSync, failDirectorySync;
    std::string output, contents;
  } cases[] = {
      {"synced", false, false, "", "head data tail"},
      {"file sync fails", true, false, "write f: Input/output error", "old"},
      {"directory sync fails", false, true, "sync <D>/f: Input/output error", "head data tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("f", "old");
    FakeEnv env;
    if (c.failSync) env.Fail(FakeEnv::Call::kSync, 1, EIO, true);
    if (c.failDirectorySync) env.FailDirectorySync("", EIO);
    size_t before = OpenDescriptors();
    {
      auto scratch = StreamedFile::Create(dir.path(), 0600, "scratch", &env);
      auto file = StreamedFile::Create(dir.path(), 0644, "f", &env);
      ASSERT_TRUE(scratch.ok() && file.ok());
      ASSERT_TRUE(scratch.value()->Append("da").ok());
      ASSERT_TRUE(scratch.value()->Append("ta").ok());
      ASSERT_TRUE(file.value()->Append("head ").ok());
      ASSERT_TRUE(scratch.value()->CopyTo(*file.value()).ok());
      ASSERT_TRUE(file.value()->Append(" tail").ok());
      Status s = file.value()->Replace(dir.File("f"));
      EXPECT_EQ(s.ok() ? "" : s.failure(),
                std::regex_replace(c.output, std::regex("<D>"), dir.path()));
    }
    EXPECT_EQ(dir.Read("f"), c.contents);
    EXPECT_EQ(OpenDescriptors(), before);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 1u) << "no temporary file stays";
  }
}

// A replacing rename that fails (through the Env) leaves the old file and no
// temporary one, and tells the failure.
TEST(DurableFile, FailedReplacingRenameKeepsTheOldFile) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    TempDir dir;
    dir.Write("f", "old");
    FakeEnv env;
    env.Fail(FakeEnv::Call::kReplace, 1, EXDEV);
    if (streamed) {
      auto file = StreamedFile::Create(dir.path(), 0644, "f", &env);
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file.value()->Append("new").ok());
      Status s = file.value()->Replace(dir.File("f"));
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.failure(), "write f: " + std::string(std::strerror(EXDEV)));
    } else {
      auto file = DurableFile::Create(dir.path(), "new", 0644, "f", &env);
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(file.value()->Replace(dir.File("f")), EXDEV);
      EXPECT_FALSE(file.value()->published());
    }
    EXPECT_EQ(env.Calls(FakeEnv::Call::kReplace), 1);
    EXPECT_EQ(dir.Read("f"), "old");
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 1u) << "no temporary file stays";
  }
}

void SetModified(const std::string& path, std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The pid of a process that has ended and been reaped.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A save first removes the temporary files that killed saves left: of a
// process that is gone, not touched for an hour, named exactly as saving
// names them. Anything else stays.
TEST(SaveResults, RemovesTemporariesOfKilledSaves) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("result"));
  FakeEnv env;
  const std::time_t old = env.WallSeconds() - 3601, recent = env.WallSeconds() - 600;
  const std::string dead = std::to_string(DeadPid());
  const std::string mine = std::to_string(::getpid());
  const std::vector<std::string> removed = {".tmp-" + dead + "-0", ".tmp-" + dead + "-100"};
  const std::vector<std::string> kept = {
      ".tmp-" + mine + "-0",  ".tmp-1-0",          ".tmp-" + dead + "-101",
      ".tmp-0" + dead + "-0", ".tmp-" + dead + "-00", ".tmp-" + dead + "-0.json",
      ".tmp-" + dead,         "tmp-" + dead + "-0", ".tmp-" + dead + "-1 ",
      ".tmp-+" + dead + "-0", ".tmp-" + dead + "--0", ".tmp-0-0",
      ".tmp-99999999999-0",
  };
  for (const std::string& name : removed) dir.Write("result/" + name, "x");
  for (const std::string& name : kept) dir.Write("result/" + name, "x");
  for (const std::string& name : removed) SetModified(dir.File("result/" + name), old);
  for (const std::string& name : kept) SetModified(dir.File("result/" + name), old);
  // Of a dead process but recent (maybe another host's), or not a file.
  dir.Write("result/.tmp-" + dead + "-1", "x");
  SetModified(dir.File("result/.tmp-" + dead + "-1"), recent);
  std::filesystem::create_directory(dir.File("result/.tmp-" + dead + "-2"));
  SetModified(dir.File("result/.tmp-" + dead + "-2"), old);
  std::filesystem::create_symlink("elsewhere", dir.File("result/.tmp-" + dead + "-3"));
  SetModified(dir.File("result/.tmp-" + dead + "-3"), old);

  std::ostringstream out;
  ASSERT_TRUE(Save(out, ThreeShapes(), dir.File("result"), &env)) << out.str();
  std::vector<std::string> expected = kept;
  for (int k = 1; k <= 3; ++k) expected.push_back(".tmp-" + dead + "-" + std::to_string(k));
  expected.push_back("simulation_results-1700000000.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir), expected);
}

}  // namespace
