#include "open_page.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <string>

#include "fake_env.h"
#include "temp_dir.h"

namespace {

const char kUrl[] = "file:///tmp/a%20b/report.html";

// A directory for PATH holding a fake xdg-open made of `script` (sh).
struct FakeOpener {
  TempDir dir;
  explicit FakeOpener(const std::string& script) {
    dir.Write("xdg-open", "#!/bin/sh\n" + script);
    ::chmod(dir.File("xdg-open").c_str(), 0755);
  }
};

// The environment of the opener: `vars`, and nothing else.
PageOpener Opener(Env* env, const std::map<std::string, std::string>& vars) {
  PageOpener o(env);
  o.getenv = [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  return o;
}

// With a display, xdg-open is started with the address as its one
// argument, in a session of its own, and its exit status tells how it went.
TEST(OpenPage, StartsTheOpenerAndTellsItsOutcome) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* exit;
    std::string line;
  } cases[] = {
      {":0", nullptr, "0", "已用 xdg-open 打开报告页面"},
      {"", "wayland-0", "0", "已用 xdg-open 打开报告页面"},
      {":1", "wayland-0", "4", "未打开报告页面: xdg-open 失败，退出状态 4"},
  };
  // What this process ignores or blocks is not passed on.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  sigset_t hup, mask;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hup, &mask);
  for (const Case& c : cases) {
    FakeOpener fake(std::string("printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                "echo noise; echo noise >&2\n"
                                "cut -d' ' -f6 /proc/$$/stat > \"$(dirname \"$0\")/session\"\n"
                                "echo $$ > \"$(dirname \"$0\")/pid\"\n"
                                "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$(dirname \"$0\")/signals\"\n"
                                "exit ") +
                    c.exit + "\n");
    std::map<std::string, std::string> vars = {{"PATH", "/nonexistent:" + fake.dir.path()}};
    if (c.display != nullptr) vars["DISPLAY"] = c.display;
    if (c.wayland != nullptr) vars["WAYLAND_DISPLAY"] = c.wayland;
    EXPECT_EQ(OpenPage(kUrl, Opener(Env::Default(), vars)), c.line);
    EXPECT_EQ(fake.dir.Read("args"), std::string(kUrl) + "|");
    EXPECT_EQ(fake.dir.Read("session"), fake.dir.Read("pid")) << "a session of its own";
    EXPECT_EQ(fake.dir.Read("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  }
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
}

// Without a display nothing is started; without xdg-open, or one that
// cannot be run, a line says so.
TEST(OpenPage, NotOpened) {
  FakeEnv env;
  FakeOpener fake("touch \"$(dirname \"$0\")/ran\"\n");
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"PATH", fake.dir.path()}},
           {{"PATH", fake.dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}}) {
    EXPECT_EQ(OpenPage(kUrl, Opener(&env, vars)),
              "未打开报告页面: 没有图形界面（DISPLAY 和 WAYLAND_DISPLAY 都未设置）");
  }
  EXPECT_EQ(env.Calls(FakeEnv::Call::kStartProcess), 0);
  EXPECT_FALSE(fake.dir.Exists("ran"));

  TempDir empty;
  EXPECT_EQ(OpenPage(kUrl, Opener(&env, {{"PATH", empty.path()}, {"DISPLAY", ":0"}})),
            "未打开报告页面: 找不到 xdg-open");
  // Its interpreter is missing: the exec fails, and says why.
  FakeOpener broken("");
  broken.dir.Write("xdg-open", "#!/nonexistent/sh\n");
  EXPECT_EQ(OpenPage(kUrl, Opener(Env::Default(), {{"PATH", broken.dir.path()}, {"DISPLAY", ":0"}})),
            "未打开报告页面: 无法启动 xdg-open: " + broken.dir.File("xdg-open") +
                ": No such file or directory");
}

// An opener that does not end is waited for only as long as the Env's
// clock allows, and left running.
TEST(OpenPage, LeavesAnOpenerThatDoesNotEnd) {
  FakeEnv env;
  FakeOpener fake("echo $$ > \"$(dirname \"$0\")/pid.tmp\"\n"
                  "mv \"$(dirname \"$0\")/pid.tmp\" \"$(dirname \"$0\")/pid\"\n"
                  "exec sleep 60\n");
  PageOpener o = Opener(&env, {{"PATH", fake.dir.path()}, {"DISPLAY", ":0"}});
  o.waitSeconds = 2;
  EXPECT_EQ(OpenPage(kUrl, o), "已让 xdg-open 打开报告页面（它仍在运行，不再等待）");
  double slept = 0;
  for (double s : env.Sleeps()) slept += s;
  EXPECT_GE(slept, 1.9);
  EXPECT_LE(slept, 2.1);
  // Still running; ended here (bounded) and reaped.
  pid_t pid = 0;
  for (int i = 0; i < 200 && pid == 0; ++i) {
    std::ifstream in(fake.dir.File("pid"));
    if (!(in >> pid)) pid = 0, ::usleep(10000);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
