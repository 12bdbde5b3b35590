/*
 * Checks the dry run at two levels: in process, by calling RunDryRun with a made-up environment
 * and string streams, and as a real program started in a folder. In both, a test writes
 * account.json and alphas.json into its own temporary folder, runs, then compares the printed
 * text, the exit status and sometimes the folder's listing. The last test also runs the end-to-end
 * binary on the same folder and requires the bodies posted to the test platform to equal the ones
 * the dry run printed, in the same order.
 */
#include "dry_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "process.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace {

// The password is a distinctive text, so searching the output for it is enough to show whether it
// was printed.
const char kAccount[] = R"({"username":"me@example.com","password":"secret-pw"})";

// Sorted because directory iteration has no specified order, and two listings are compared as
// vectors. Holds the names of the top level only, so a comparison notices entries added, removed
// or renamed, not changed contents.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the dry run in process on the folder's two files, which need not exist. A HOME given in env
// wins, since emplace leaves an existing key alone; otherwise HOME points inside the temporary
// folder, keeping the real home out of the test.
Outcome DryRun(const TempDir& dir, std::map<std::string, std::string> env = {},
               SettingsPlan plan = SettingsPlan()) {
  DryRunSettings o;
  o.plan = std::move(plan);
  o.accountFile = dir.File("account.json");
  o.alphaFile = dir.File("alphas.json");
  env.emplace("HOME", dir.File("home"));
  // Captures env by value, so the pointers it returns stay valid as long as this function object
  // does. A name absent from the map gives nullptr, as the real getenv would, while an empty value
  // gives "".
  o.getenv = [env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  std::ostringstream out, err;
  Outcome r;
  r.status = RunDryRun(o, Env::Default(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(DryRun, ShowsEachSubmissionAndItsWarnings) {
  TempDir dir;
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular":"a","settings":{"decay":"4"}}, null])");
  Outcome r = DryRun(dir);
  // Both entries end up with these settings: the first one's decay is the text "4", which is
  // ignored in favour of 12, and the null entry has no settings at all.
  const std::string defaults =
      R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,"decay":12,)"
      R"("truncation":0.05,"neutralization":"FAST","pasteurization":"ON","unitHandling":"VERIFY",)"
      R"("nanHandling":"ON","language":"FASTEXPR","visualization":false})";
  EXPECT_EQ(r.out, "试运行: 不发送请求，不写文件\n"
                   "账号: 用户名 me@example.com，来自 " + dir.File("account.json") + "\n"
                   "Alpha表达式: 2 个，来自 " + dir.File("alphas.json") + "\n"
                   "\n"
                   "[1/2] 提交内容: {\"type\":\"REGULAR\",\"settings\":" + defaults +
                   ",\"regular\":\"a\"}\n"
                   "[1/2] 警告: 设置 \"decay\" 应为数字，这里是文字 \"4\"，将被忽略，使用默认值 12\n"
                   "\n"
                   "[2/2] 提交内容: {\"type\":\"REGULAR\",\"settings\":" + defaults +
                   ",\"regular\":\"\"}\n"
                   "[2/2] 警告: 缺少表达式 \"regular\"，将提交空表达式\n"
                   "\n"
                   "试运行结束: 2 个表达式，2 个有警告\n");
  // Warnings alone make the status 1, though both submissions were shown.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("secret-pw"), std::string::npos);

  // The same entry with decay as a number gives no warning, and the status drops to 0.
  dir.Write("alphas.json", R"([{"regular":"a","settings":{"decay":4},"type":"REGULAR"}])");
  r = DryRun(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("试运行结束: 1 个表达式，0 个有警告\n"), std::string::npos) << r.out;
}

// With --set and --sweep each entry is shown once per combination, numbered
// among all the submissions, whose count comes first; its warnings under
// each.
TEST(DryRun, ShowsTheCountAndEachSubmissionOfASweep) {
  TempDir dir;
  dir.Write("account.json", kAccount);
  dir.Write("alphas.json", R"([{"regular":"a","settings":{"region":"CHN","decay":"4"}},)"
                           R"({"regular":"b"}, {"regular":"c"}])");
  // The sweep has two values, so 3 entries become 6 submissions. The entry's own region CHN beats
  // --set region=EUR, which reaches only the entries without a region, while the swept decay
  // replaces the first entry's unusable "4".
  SettingsPlan plan;
  ASSERT_TRUE(AddSet("delay=0", &plan).ok());
  ASSERT_TRUE(AddSet("region=EUR", &plan).ok());
  ASSERT_TRUE(AddSweep("decay=4,8", &plan).ok());
  Outcome r = DryRun(dir, {}, plan);
  EXPECT_EQ(r.status, 1) << "a warning";
  EXPECT_NE(r.out.find("Alpha表达式: 3 个，来自 " + dir.File("alphas.json") +
                       "\n设置组合: 2 种（--set delay=0 --set region=EUR --sweep decay=4,8），共 6 "
                       "次提交\n\n[1/6] 提交内容: "),
            std::string::npos)
      << r.out;
  std::vector<std::string> shown;
  for (size_t at = r.out.find("提交内容: "); at != std::string::npos;
       at = r.out.find("提交内容: ", at + 1)) {
    // The nearest '[' before the marker starts the tag, so the text up to the marker is, for
    // instance, "[1/6] ".
    const size_t tag = r.out.rfind('[', at);
    const std::string body = r.out.substr(at, r.out.find('\n', at) - at);
    // The 3 added to the name's length covers its two quotes and the colon. The value ends at the
    // next comma or brace and keeps its quotes, so region gives "CHN" quoted and decay a bare 4; a
    // value containing a comma would be cut short.
    const auto field = [&](const std::string& name) {
      const size_t p = body.find("\"" + name + "\":") + name.size() + 3;
      return body.substr(p, body.find_first_of(",}", p) - p);
    };
    shown.push_back(r.out.substr(tag, at - tag) + field("regular") + " " + field("region") + " " +
                    field("decay") + " " + field("delay"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "[1/6] \"a\" \"CHN\" 4 0", "[2/6] \"a\" \"CHN\" 8 0",
                       "[3/6] \"b\" \"EUR\" 4 0", "[4/6] \"b\" \"EUR\" 8 0",
                       "[5/6] \"c\" \"EUR\" 4 0", "[6/6] \"c\" \"EUR\" 8 0"}))
      << r.out;
  EXPECT_NE(r.out.find("[2/6] 警告: 设置 \"decay\" 应为数字"), std::string::npos) << r.out;
  // The summary counts entries with warnings, not submissions: the first entry warns under its
  // combinations but adds 1.
  EXPECT_NE(r.out.find("\n试运行结束: 3 个表达式，6 次提交，1 个有警告\n"), std::string::npos)
      << r.out;
}

// Whatever is missing or wrong, the dry run writes nothing.
TEST(DryRun, FailuresWriteNothing) {
  // Each case ends with status 1. In the fourth, the 5 is reported as entry 2, so entries are
  // numbered from 1. The last case reaches the closing summary with 0 warnings and still fails,
  // because of its account values.
  struct Case {
    const char* account;  // nullptr: missing
    const char* alphas;
    std::string line;     // the last line of the output
  } cases[] = {
      {nullptr, "[]", "账号文件不存在: "},
      {kAccount, nullptr, "Alpha文件不存在: "},
      {kAccount, "[]", "alphas.json 文件为空"},
      {kAccount, R"([{"regular":"a"}, 5])",
       "解析Alpha文件失败: cannot decode a non-object value into alpha entry 2"},
      {"{", "[]", "解析账号文件失败，请确保是JSON格式: "},
      {R"({"username":"your_username","password":"your_password"})", R"([{"regular":"a"}])",
       "试运行结束: 1 个表达式，0 个有警告"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.account != nullptr) dir.Write("account.json", c.account);
    if (c.alphas != nullptr) dir.Write("alphas.json", c.alphas);
    // Taken after the inputs are written, so any difference later comes from the dry run. The
    // folder is new for each case, so no file carries over.
    std::vector<std::string> before = Names(dir);
    Outcome r = DryRun(dir);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(Names(dir), before) << r.out;
  }
}

TEST(DryRun, NamesTheSourceOfTheCredentialsButNeverThePassword) {
  TempDir dir;
  dir.Write("alphas.json", R"([{"regular":"a"}])");
  // No account.json exists here, so status 0 shows that the two variables suffice by themselves.
  Outcome r = DryRun(dir, {{"TAVRIN_USERNAME", "env-user"}, {"TAVRIN_PASSWORD", "env-pw"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("账号: 用户名 env-user，来自环境变量 TAVRIN_USERNAME 和 TAVRIN_PASSWORD\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("env-pw"), std::string::npos);

  // Only one of them: the warning on standard error, then the files.
  r = DryRun(dir, {{"TAVRIN_USERNAME", "env-user"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "警告: 设置了 TAVRIN_USERNAME 而没有设置 TAVRIN_PASSWORD，不使用环境变量中的账号\n");
}

// The product binary: what --dry-run shows is what a run sends (the
// end-to-end build of the same program, against the test platform), and
// the dry run itself sends and writes nothing.
TEST(DryRunProcess, ShowsWhatTheRunSends) {
  TempDir dir;
  dir.Write("account.json", kAccount);
  // Awkward input on purpose: a fractional decay, text for a number, a key in the wrong case,
  // another type and a repeated "regular". The test doesn't state how each is resolved, just that
  // the dry run and the real run agree.
  dir.Write("alphas.json",
            R"j([{"regular":"rank(close)","settings":{"decay":4.7,"region":"CHN","truncation":"x",)j"
            R"j("delay":0,"Universe":"TOP1"},"type":"SUPER"},)j"
            R"j( {"regular":"-ts_delta(close, 5)","regular":"b",)j"
            R"j("settings":{"neutralization":"MARKET","truncation":0.02}}])j");
  std::vector<std::string> before = Names(dir);
  std::string out, err;
  // No credentials but the folder's file, whatever the test's environment.
  const std::map<std::string, std::string> env = {
      {"HOME", dir.File("home")}, {"XDG_CONFIG_HOME", ""},
      {"TAVRIN_USERNAME", ""},    {"TAVRIN_PASSWORD", ""}};
  int status = RunToEnd(TAVRIN_BINARY, dir.path(), &out, &err, env, 30, {"--dry-run"});
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(err, "");
  // Compared before the real run starts, so it covers the dry run alone.
  EXPECT_EQ(Names(dir), before);
  std::vector<std::string> shown;
  const std::string marker = "提交内容: ";
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
    // Stepping past the marker gives the start of the body and also lets the next search move on.
    // The body is read up to the newline, so it must be printed on one line.
    at += marker.size();
    shown.push_back(out.substr(at, out.find('\n', at) - at));
  }

  TestPlatform platform;
  platform.Script("POST", "/authentication", {Answer(201)});
  platform.Simulate(10, 0);
  // Built on the same blanked variables, so both programs take the account from the same file.
  std::map<std::string, std::string> runEnv = env;
  runEnv["TAVRIN_API_ROOT"] = platform.Root();
  runEnv["TAVRIN_CA_FILE"] = TestPlatform::CaFile();
  runEnv["TAVRIN_PAUSE_SECONDS"] = "0.05";  // the pause line, a short wait
  ASSERT_EQ(RunToEnd(TAVRIN_E2E_BINARY, dir.path(), &out, &err, runEnv, 60), 0) << out << err;
  std::vector<std::string> sent;
  for (const RecordedRequest& r : platform.Requests()) {
    // Leaves out the other traffic, such as the login, and keeps the order of arrival, which must
    // match the printed order.
    if (r.method == "POST" && r.target == "/simulations") sent.push_back(r.body);
  }
  // Without this count, two empty lists would compare equal and the test would pass having shown
  // nothing.
  EXPECT_EQ(shown.size(), 2u) << out;
  EXPECT_EQ(shown, sent);
}

}  // namespace
