// The start-up of the built program, as a process in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "process.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace {

const char kAccountTemplate[] =
    "{\n  \"username\": \"your_username\",\n  \"password\": \"your_password\"\n}";

struct RunOutcome {
  int status;
  std::string out, err;
};

RunOutcome RunIn(const TempDir& dir) {
  RunOutcome r;
  r.status = RunToEnd(TAVRIN_BINARY, dir.path(), &r.out, &r.err);
  return r;
}

// A run that gets as far as the login: the end-to-end build (the same
// program) against the test platform, so that no real host is looked up.
RunOutcome RunToLogin(const TempDir& dir, const TestPlatform& platform) {
  RunOutcome r;
  r.status = RunToEnd(TAVRIN_E2E_BINARY, dir.path(), &r.out, &r.err,
                      {{"TAVRIN_API_ROOT", platform.Root()},
                       {"TAVRIN_CA_FILE", TestPlatform::CaFile()}});
  return r;
}

TEST(Startup, MissingAccountFileGivesTemplateAndTwoLines) {
  TempDir dir;
  RunOutcome r = RunIn(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "正在加载账号配置...\n"
            "账号文件不存在，已创建模板 account.json，请填写后重试\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.Read("account.json"), kAccountTemplate);
  struct stat st;
  ASSERT_EQ(::stat(dir.File("account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the template holds a password: owner only";
  EXPECT_FALSE(dir.Exists("alphas.json"));
}

TEST(Startup, BothFilesMissingOverThreeRuns) {
  TempDir dir;
  EXPECT_EQ(RunIn(dir).status, 1);
  EXPECT_TRUE(dir.Exists("account.json"));
  EXPECT_FALSE(dir.Exists("alphas.json"));

  RunOutcome second = RunIn(dir);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out,
            "正在加载账号配置...\n"
            "正在加载Alpha表达式...\n"
            "Alpha文件不存在，已创建示例 alphas.json，请添加表达式后重试\n");
  EXPECT_TRUE(dir.Exists("alphas.json"));

  // The third run gets past the input files, to the login.
  TestPlatform platform;
  RunOutcome third = RunToLogin(dir, platform);
  EXPECT_EQ(
      third.out.rfind("正在加载账号配置...\n正在加载Alpha表达式...\n\n正在登录Tavrin API...\n", 0),
      0u)
      << third.out;
  // The placeholders went to the platform as credentials.
  ASSERT_EQ(platform.Requests().size(), 1u);
  EXPECT_EQ(platform.Requests()[0].Header("authorization"), "Basic eW91cl91c2VybmFtZTp5b3VyX3Bhc3N3b3Jk");
}

TEST(Startup, InputFileFailures) {
  struct Case {
    std::string alphas;
    std::string lastLine;
  } cases[] = {
      {"[]", "alphas.json 文件为空"},
      {"null", "alphas.json 文件为空"},
      {R"({"regular": "x"})", "解析Alpha文件失败: "},
      {"\xEF\xBB\xBF[]", "解析Alpha文件失败: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("account.json", R"({"username":"u","password":"p"})");
    dir.Write("alphas.json", c.alphas);
    RunOutcome r = RunIn(dir);
    EXPECT_EQ(r.status, 1) << c.alphas;
    std::string expectedStart = "正在加载账号配置...\n正在加载Alpha表达式...\n" + c.lastLine;
    EXPECT_EQ(r.out.rfind(expectedStart, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n', expectedStart.size()), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(dir.Read("alphas.json"), c.alphas);
  }
}

TEST(Startup, AccountFileIsADirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("account.json").c_str(), 0755), 0);
  RunOutcome r = RunIn(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "正在加载账号配置...\n读取账号文件失败: read account.json: Is a directory\n");
  EXPECT_FALSE(dir.Exists("alphas.json"));
}

TEST(Startup, ClosedStandardOutputIsIgnored) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::alarm(30);
    ::execl(TAVRIN_BINARY, TAVRIN_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(dir.Exists("account.json"));
}

TEST(Startup, ListOfOneNullIsNotEmpty) {
  TempDir dir;
  dir.Write("account.json", R"({"username":"u","password":"p"})");
  dir.Write("alphas.json", "[null]");
  TestPlatform platform;
  RunOutcome r = RunToLogin(dir, platform);
  EXPECT_EQ(r.out.find("alphas.json 文件为空"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n正在登录Tavrin API...\n"), std::string::npos) << r.out;
}

// Help, version and usage errors run nothing else first: no starter file,
// no request. The end-to-end build (pointed at a test platform) and the
// product build take the same options.
TEST(CommandLineRuns, OptionsTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart, errStart;
  } cases[] = {
      {{"--help"}, 0, "用法:\n  tavrin-batch [选项]", ""},
      {{"-h"}, 0, "用法:\n", ""},
      {{"--version"}, 0, "tavrin-batch 1.", ""},
      {{"--bogus"}, 2, "", "tavrin-batch: 未知的选项: --bogus（用 tavrin-batch --help 查看用法）\n"},
      {{"--parallel", "0"}, 2, "", "tavrin-batch: --parallel 的值必须是 1 到 10 的整数"},
      {{"-j"}, 2, "", "tavrin-batch: 选项 --parallel 需要一个值"},
  };
  TestPlatform platform;
  for (const char* binary : {TAVRIN_BINARY, TAVRIN_E2E_BINARY}) {
    for (const Case& c : cases) {
      TempDir dir;
      std::string out, err;
      int status = RunToEnd(binary, dir.path(), &out, &err,
                            {{"TAVRIN_API_ROOT", platform.Root()},
                             {"TAVRIN_CA_FILE", TestPlatform::CaFile()}},
                            30, c.args);
      EXPECT_EQ(status, c.status) << c.args[0];
      EXPECT_EQ(out.rfind(c.outStart, 0), 0u) << out;
      if (c.outStart.empty()) {
        EXPECT_EQ(out, "");
      }
      EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << err;
      if (c.errStart.empty()) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing written for " << c.args[0];
    }
  }
  EXPECT_TRUE(platform.Requests().empty());
}

}  // namespace
