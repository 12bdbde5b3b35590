// The start-up of the built program, as a process in a scratch directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "messages.h"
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
      {{"--paralel", "3", "4"}, 2, "",
       "tavrin-batch: 未知的选项: --paralel；是否想写 --parallel？（用 tavrin-batch --help 查看用法）\n"},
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

// `report` ends with the page's file: address; `report --open` hands it to
// the xdg-open found on PATH when there is a display (its output never
// among ours), and says so when there is none; the status stays 0.
TEST(ReportRuns, PageAddressAndOpen) {
  TempDir dir;
  const std::string cwd = dir.File("my results");
  std::filesystem::create_directories(cwd + "/result");
  std::filesystem::copy_file(std::string(TAVRIN_FIXTURES) + "/report/simulation_results-1766300000.json",
                             cwd + "/result/simulation_results-1766300000.json");
  std::filesystem::create_directory(dir.File("bin"));
  dir.Write("bin/xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
            "echo opener-noise; echo opener-noise >&2\n");
  ::chmod(dir.File("bin/xdg-open").c_str(), 0755);
  const std::string path = dir.File("bin") + ":" + std::getenv("PATH");
  const std::string url = "file://" + dir.path() + "/my%20results/result/report.html";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string last;  // the line after the address, or ""
  } cases[] = {
      {{"report"}, {{"DISPLAY", ":0"}}, ""},
      {{"report", "--open"}, {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, "已用 xdg-open 打开报告页面"},
      {{"report", "--open"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       "未打开报告页面: 没有图形界面（DISPLAY 和 WAYLAND_DISPLAY 都未设置）"},
  };
  for (Case& c : cases) {
    std::filesystem::remove(dir.File("bin/args"));
    c.env["PATH"] = path;
    std::string out, err;
    EXPECT_EQ(RunToEnd(TAVRIN_BINARY, cwd, &out, &err, c.env, 30, c.args), 0) << out << err;
    const std::string end = "\n在浏览器中查看: " + url + "\n" + (c.last.empty() ? "" : c.last + "\n");
    EXPECT_EQ(out.size() >= end.size() ? out.substr(out.size() - end.size()) : out, end) << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.find("opener-noise"), std::string::npos) << out;
    EXPECT_EQ(dir.Read("bin/args"), c.last.rfind("已用", 0) == 0 ? url + "\n" : "");
  }
  EXPECT_TRUE(std::filesystem::exists(cwd + "/result/report.html"));
}

// Whether `sig` waits for delivery to process `pid` (its bit in ShdPnd).
bool Pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Sends `sig` and waits (bounded) until it was taken: two signals sent so
// are two deliveries, not one merged pending signal.
void SendAndDeliver(pid_t pid, int sig) {
  ::kill(pid, sig);
  for (int i = 0; i < 500 && Pending(pid, sig); ++i) ::usleep(10000);
}

// Whether process `pid` still has a controlling terminal (a hang-up takes
// it away as it sends the SIGHUP).
bool HasTerminal(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(paren + 1));
  std::string state, ppid, pgrp, session;
  long long tty = 0;
  fields >> state >> ppid >> pgrp >> session >> tty;
  return tty != 0;
}

// The names in <dir>/result.
std::vector<std::string> ResultNames(const TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir.File("result"), ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// A batch in a terminal of its own (it leads the session, as the
// terminal's shell would), stopped by signals while it reads the final
// answer of its entry, which trickles in over seconds: the run goes on
// after the first signal for the transfer's grace (which the end-to-end
// build's short pause makes a quarter of a second, still many times what
// the next signals take to be sent and taken), so that the next ones reach
// a live process. `hangUp` closes the terminal first (the kernel's SIGHUP;
// from then on the terminal is gone and writes to it fail).
TEST(Signals, HangUpSavesTheBatchSecondInterruptEndsIt) {
  struct Case {
    const char* name;
    bool hangUp;
    std::vector<int> more;  // sent after it, each once the last was taken
    bool saved;             // exit 129, records saved; else ended by the signal
  } cases[] = {
      {"terminal closed, hang-up passed on", true, {SIGHUP}, true},
      {"terminal closed, two more", true, {SIGHUP, SIGHUP}, true},
      {"two SIGHUP", false, {SIGHUP, SIGHUP}, true},
      {"two SIGINT", false, {SIGINT, SIGINT}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform p;
    TempDir d;
    d.Write("account.json", R"({"username":"u","password":"p"})");
    d.Write("alphas.json", R"([{"regular": "first"}])");
    p.Script("POST", "/authentication", {Answer(201)});
    p.Script("POST", "/simulations", {Answer(201, "", {{"Location", p.Root() + "/progress/1"}})});
    Exchange slow = Answer(200, R"({"alpha":"A1","note":"a body that arrives slowly"})");
    slow.trickleSeconds = 3;
    p.Script("GET", "/progress/1", {slow});
    p.Script("GET", "/alphas/A1", {Answer(200, "{}")});

    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 120;
    // The child's environment made before the fork: after it, in a process
    // with other threads (the platform's), the child calls only what is
    // safe there (no allocation).
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("TAVRIN_API_ROOT=", 0) != 0 && v.rfind("TAVRIN_CA_FILE=", 0) != 0 &&
          v.rfind("TAVRIN_PAUSE_SECONDS=", 0) != 0 && v.rfind("TAVRIN_LANG=", 0) != 0) {
        envStrings.push_back(v);
      }
    }
    envStrings.push_back("TAVRIN_API_ROOT=" + p.Root());
    envStrings.push_back("TAVRIN_CA_FILE=" + TestPlatform::CaFile());
    envStrings.push_back("TAVRIN_PAUSE_SECONDS=0.25");
    std::vector<char*> envp;
    for (std::string& v : envStrings) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string workDir = d.path();
    char* argv[] = {const_cast<char*>(TAVRIN_E2E_BINARY), nullptr};
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      ::execve(TAVRIN_E2E_BINARY, argv, envp.data());
      ::_exit(127);
    }
    // Until the answer has begun to arrive.
    std::string screen;
    const std::string marker = "进度URL: " + p.Root() + "/progress/1";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{master, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(screen.find(marker), std::string::npos) << screen;
    // The answer's head sent: the run reads the body, to its end.
    for (int i = 0; i < 1000 && p.StreamedAnswersBegun() == 0; ++i) ::usleep(5000);
    ASSERT_EQ(p.StreamedAnswersBegun(), 1u);

    std::thread drain;
    if (c.hangUp) {
      ::close(master);
      master = -1;
      // The hang-up is handled after the close: wait until its SIGHUP went.
      for (int i = 0; i < 500 && HasTerminal(pid); ++i) ::usleep(10000);
      for (int i = 0; i < 500 && Pending(pid, SIGHUP); ++i) ::usleep(10000);
    } else {
      // Keep reading, so that the run never waits on a full terminal.
      drain = std::thread([master] {
        char buf[4096];
        for (;;) {
          pollfd pf{master, POLLIN, 0};
          int r = ::poll(&pf, 1, 20000);
          if (r <= 0 || ::read(master, buf, sizeof buf) <= 0) return;
        }
      });
    }
    for (int sig : c.more) SendAndDeliver(pid, sig);
    int status = 0;
    // A run that saves took the signals while it still ran (one that does
    // not ends by the last).
    if (c.saved) {
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended before the last signal";
    }

    const bool done = AwaitExit(pid, &status, 30);
    if (!done) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (master >= 0) ::close(master);
    if (drain.joinable()) drain.join();
    ASSERT_TRUE(done) << "still running";

    std::vector<std::string> names = ResultNames(d);
    bool resultsFile = false;
    for (const std::string& n : names) resultsFile |= n.rfind("simulation_results-", 0) == 0;
    if (c.saved) {
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
      EXPECT_TRUE(resultsFile);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), SIGINT);
      EXPECT_FALSE(resultsFile);
    }
  }
}

}  // namespace

namespace {

// The page without its scripts (the data and the script's two tables of
// texts).
std::string WithoutScripts(std::string page) {
  for (size_t at; (at = page.find("<script")) != std::string::npos;) {
    const size_t end = page.find("</script>", at);
    if (end == std::string::npos) break;
    page.erase(at, end + 9 - at);
  }
  return page;
}

// In English the usage, the dry run and the report write no Chinese (nor
// any CJK) character; TAVRIN_LANG does what --lang does, --lang wins, and a
// machine whose LANG is English still gets the Chinese of the default.
TEST(LanguageRuns, EnglishWritesNoCjk) {
  TempDir dir;
  dir.Write("account.json", "{\"username\": \"ann\", \"password\": \"pw\"}");
  dir.Write("alphas.json",
            "[{\"regular\": \"rank(close)\"},"
            " {\"regular\": \"\", \"settigns\": {}, \"type\": \"SUPER\","
            "  \"settings\": {\"decay\": 2.5, \"nuetralization\": \"X\", \"truncation\": \"a\","
            "   \"language\": \"PYTHON\", \"region\": \"USA\", \"region\": \"CHN\"}},"
            " {\"regular\": 5, \"settings\": [1]}]");
  std::filesystem::create_directory(dir.File("result"));
  dir.Write("result/simulation_results-1766300000.json",
            "[{\"status\": \"success\", \"expression\": \"rank(close)\", \"alpha_id\": \"A1\","
            " \"metrics\": {\"sharpe_ratio\": 1.5, \"fitness\": 1.1, \"turnover\": 0.3,"
            " \"annual_return\": 0.12}, \"time_cost\": 1.5, \"formatted_time\": \"1.50秒\","
            " \"timestamp\": \"2026-12-21 08:00:00\"},"
            " {\"status\": \"failed\", \"expression\": \"ts_foo(close)\", \"alpha_id\": \"\","
            " \"message\": \"unknown function ts_foo\", \"time_cost\": 0,"
            " \"formatted_time\": \"0秒\", \"timestamp\": \"2026-12-21 08:01:00\"}]");
  const std::map<std::string, std::string> english = {{"LANG", "en_US.UTF-8"},
                                                      {"LC_ALL", "en_US.UTF-8"}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string mark;  // a line the English output has
  } cases[] = {
      {{"--help"}, 0, "Usage:\n"},
      {{"report", "--help"}, 0, "  tavrin-batch report [-o DIR] [--open] [file...]\n"},
      {{"--dry-run"}, 1, "Dry run finished. Expressions: 3, with warnings: 2\n"},
      {{"--dry-run", "--sweep", "decay=4,8"}, 1,
       "Combinations of settings: 2 (--sweep decay=4,8), submissions: 6\n"},
      {{"--dry-run", "--sweep", "decay=4,8", "--set", "delay=0"}, 1,
       "Dry run finished. Expressions: 3, submissions: 6, with warnings: 2\n"},
      {{"--dry-run", "--set", "dcay=4"}, 2, ""},
      {{"--dry-run", "--sweep", "decay=4,x"}, 2, ""},
      {{"report", "--yes"}, 2, ""},
      {{"--dry-run", "--bogus"}, 2, ""},
      // The first report reads the file, the others the history it filled.
      {{"report"}, 0, ". The alphas of highest Sharpe:\n"},
      {{"report"}, 0, "Records: 2, from the history (batches: 1). The alphas of highest Sharpe:\n"},
  };
  for (const Case& c : cases) {
    for (bool byVariable : {false, true}) {
      std::vector<std::string> args = c.args;
      std::map<std::string, std::string> env = english;
      if (byVariable) {
        env["TAVRIN_LANG"] = "en";
      } else {
        args.insert(args.begin(), {"--lang", "en"});
        env["TAVRIN_LANG"] = "zh";  // the option wins
      }
      std::string out, err;
      SCOPED_TRACE(args.back() + (byVariable ? " by TAVRIN_LANG" : " by --lang"));
      EXPECT_EQ(RunToEnd(TAVRIN_BINARY, dir.path(), &out, &err, env, 30, args), c.status)
          << out << err;
      EXPECT_FALSE(ContainsCjk(out)) << out;
      EXPECT_FALSE(ContainsCjk(err)) << err;
      EXPECT_NE(out.find(c.mark), std::string::npos) << out;
      if (c.args[0] == "report" && c.args.size() == 1) {
        EXPECT_NE(out.find("Variants"), std::string::npos) << out;
        EXPECT_NE(out.find("Sharpe range"), std::string::npos) << out;
        const std::string page = dir.Read("result/report.html");
        EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
        EXPECT_FALSE(ContainsCjk(WithoutScripts(page))) << WithoutScripts(page);
      }
    }
  }
  // The dry run's failures and warnings about the input files.
  TempDir bare;
  struct Missing {
    std::map<std::string, std::string> env;
    std::string outMark, errMark;
  } missing[] = {
      {{{"HOME", bare.path()}, {"XDG_CONFIG_HOME", ""}},
       "no account file: account.json (nor " + bare.path() +
           "/.config/tavrin-batch/account.json, and TAVRIN_USERNAME and TAVRIN_PASSWORD are "
           "not set)\n",
       ""},
      {{{"TAVRIN_USERNAME", "ann"}, {"TAVRIN_PASSWORD", "pw"}}, "no alpha file: alphas.json\n", ""},
      {{{"TAVRIN_USERNAME", "ann"}, {"TAVRIN_PASSWORD", ""}, {"HOME", bare.path()}}, "",
       "warning: TAVRIN_USERNAME is set without TAVRIN_PASSWORD; the environment's account is "
       "not used\n"},
  };
  for (const Missing& m : missing) {
    std::map<std::string, std::string> env = english;
    env.insert(m.env.begin(), m.env.end());
    std::string out, err;
    EXPECT_EQ(RunToEnd(TAVRIN_BINARY, bare.path(), &out, &err, env, 30, {"--lang", "en", "--dry-run"}),
              1);
    EXPECT_FALSE(ContainsCjk(out + err)) << out << err;
    EXPECT_NE(out.find(m.outMark), std::string::npos) << out;
    EXPECT_NE(err.find(m.errMark), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(bare.path())) << "a dry run writes nothing";
  }

  // The default under an English locale is the Chinese of --lang zh.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--dry-run"}, {"report", "--help"}, {"-j", "0"}}) {
    std::string zhOut, zhErr, out, err;
    std::map<std::string, std::string> env = english;
    env["TAVRIN_LANG"] = "";
    std::vector<std::string> zh = args;
    zh.insert(zh.begin(), {"--lang", "zh"});
    const int zhStatus = RunToEnd(TAVRIN_BINARY, dir.path(), &zhOut, &zhErr, english, 30, zh);
    EXPECT_EQ(RunToEnd(TAVRIN_BINARY, dir.path(), &out, &err, env, 30, args), zhStatus);
    EXPECT_EQ(out, zhOut);
    EXPECT_EQ(err, zhErr);
    EXPECT_TRUE(ContainsCjk(out + err)) << out << err;
  }
}

}  // namespace
