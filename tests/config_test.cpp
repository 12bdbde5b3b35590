/*
 * Exercises the loading of the account and the alpha list against real files in a temporary
 * directory, and compares results, failure messages, file modes and what is left on disk. A
 * missing file is a failure that writes a starter file, unless the caller asks for none; an
 * existing one is decoded or refused and left as it was. Credentials have several sources, and the
 * tests give each source a different user name to see which one was used. Environment variables
 * come from a map, and failing syncs from a FakeEnv, so neither needs the real environment to be
 * changed.
 */
#include "config.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "digest.h"
#include "fake_env.h"
#include "temp_dir.h"
#include "value_text.h"

namespace {

// The starter file byte for byte, without a newline at the end. The two values are placeholders,
// and the file must load as it stands.
const char kAccountTemplate[] =
    "{\n  \"username\": \"your_username\",\n  \"password\": \"your_password\"\n}";
// Also compared byte for byte, with no final newline. It must itself be a valid list of one entry.
const char kAlphaExample[] =
    "[\n  {\n    \"regular\": \"示例表达式\",\n    \"settings\": {},\n    \"type\": \"REGULAR\"\n"
    "  }\n]";

// The permission bits of a file, with setuid, setgid and sticky; the mask removes the file type,
// so that the result can be compared with a plain octal mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LoadAccountConfig, MissingFileGetsOwnerOnlyTemplate) {
  TempDir dir;
  // The mask is process-wide, so it is fixed for the call and put back after it. With 022 a file
  // created as 0666 would end up 0644; finding 0600 therefore shows that the loader itself asked
  // for the narrow mode.
  mode_t old = ::umask(022);
  Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"), Env::Default());
  ::umask(old);
  // Creating the template still counts as a failure, because the user has to fill it in before a
  // run can mean anything.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(),
            "账号文件不存在，已创建模板 " + dir.File("account.json") + "，请填写后重试");
  EXPECT_EQ(dir.Read("account.json"), kAccountTemplate);
  EXPECT_EQ(ModeOf(dir.File("account.json")), 0600u);

  // The next run loads the placeholders.
  Result<AccountConfig> again = LoadAccountConfig(dir.File("account.json"), Env::Default());
  // The placeholders are ordinary values to the loader, which does not recognize or refuse them.
  ASSERT_TRUE(again.ok()) << again.failure();
  EXPECT_EQ(again.value().Username, "your_username");
  EXPECT_EQ(again.value().Password, "your_password");
}

// Member names match without regard to case, and the last match wins: username a, USERNAME b,
// username c gives "c". A null leaves the earlier value, and an absent member is empty. The bytes
// C5 BF are the long s, U+017F, which folds to s. That literal is split in two because the e that
// follows would otherwise be read as part of the hex escape.
TEST(LoadAccountConfig, DecodesMembers) {
  struct Case {
    std::string file, user, password;
  } cases[] = {
      {R"({"username":"u","password":"p"})", "u", "p"},
      {R"({"USERNAME":"u","Password":"p","extra":[1]})", "u", "p"},
      {R"({"username":"a","USERNAME":"b","username":"c"})", "c", ""},
      {R"({"username":"a","USERNAME":"b"})", "b", ""},
      {R"({"username":"a","username":null})", "a", ""},
      {"{\"u\xC5\xBF"
       "ername\":\"folded\"}",
       "folded", ""},
      {"null", "", ""},
      {" {} ", "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("account.json", c.file);
    Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"), Env::Default());
    // An assertion, since value() is read next; the row's file text is printed to tell the rows
    // apart.
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.failure();
    EXPECT_EQ(r.value().Username, c.user) << c.file;
    EXPECT_EQ(r.value().Password, c.password) << c.file;
  }
}

TEST(LoadAccountConfig, RefusesWhatIsNotTheRecord) {
  const std::string prefix = "解析账号文件失败，请确保是JSON格式: ";
  // An empty file is refused, although the word null loads as an empty record. A byte order mark
  // before valid JSON and a second value after the first are refused as well.
  for (const char* file : {"[]", "", "{\"username\": 5}", "\xEF\xBB\xBF{}", "{} {}", "\"x\""}) {
    TempDir dir;
    dir.Write("account.json", file);
    Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"), Env::Default());
    ASSERT_FALSE(r.ok()) << file;
    // Only the start is fixed; the next line requires that some cause follows it, without pinning
    // the wording.
    EXPECT_EQ(r.failure().rfind(prefix, 0), 0u) << r.failure();
    EXPECT_GT(r.failure().size(), prefix.size());
    EXPECT_EQ(dir.Read("account.json"), file) << "an existing file is never overwritten";
  }
}

// A path that opens but cannot be read must give the reading message with the system's cause, not
// the complaint about JSON.
TEST(LoadAccountConfig, DirectoryIsAReadFailure) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("account.json").c_str(), 0755), 0);
  Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"), Env::Default());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), "读取账号文件失败: read " + dir.File("account.json") + ": Is a directory");
}

// Input that does not end or does not fit ends with the read message.
TEST(LoadAlphaList, DevicesAndHugeFilesAreReadFailures) {
  TempDir dir;
  // /dev/zero never reaches an end, so a loader that read until the end would hang or exhaust
  // memory. The expected message shows that the link's target is refused for its type.
  ASSERT_EQ(::symlink("/dev/zero", dir.File("alphas.json").c_str()), 0);
  Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"), Env::Default());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), "读取Alpha文件失败: read " + dir.File("alphas.json") + ": not a regular file");

  // truncate does not create a file, so it must fail here; that is why an empty file is written
  // before the second call.
  ASSERT_EQ(::truncate(dir.File("account.json").c_str(), 0), -1);  // missing yet
  dir.Write("account.json", "");
  // One byte over the limit, 1073741825 bytes. Extending with truncate leaves a hole, so the test
  // does not write a gigabyte to the disk.
  ASSERT_EQ(::truncate(dir.File("account.json").c_str(), (off_t{1} << 30) + 1), 0);  // sparse
  Result<AccountConfig> a = LoadAccountConfig(dir.File("account.json"), Env::Default());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.failure(), "读取账号文件失败: read " + dir.File("account.json") + ": larger than 1 GiB");
}

// Read piece by piece, the list keeps the order of its failures: a syntax
// error anywhere wins over a bad entry, which wins over nothing.
TEST(LoadAlphaList, FailuresInTheOrderOfAWholeRead) {
  struct Case {
    // The failure is the beginning of the message. In "[1, {}, 1e999]" the first entry is already
    // no object, yet the number at column 9 is what must be reported. In "[{}, "x", 2]" the syntax
    // is fine, so the first bad entry is named, counted from 1: entry 2.
    std::string text, failure;
  } cases[] = {
      {"[1, {}, 1e999]", "解析Alpha文件失败: parse error at line 1, column 9: number too large"},
      {"[{}, \"x\", {]", "解析Alpha文件失败: parse error at line 1"},
      {"[{}, \"x\", 2]", "解析Alpha文件失败: cannot decode a non-object value into alpha entry 2"},
      {"{\"regular\": [1e999]}", "解析Alpha文件失败: parse error at line 1, column 14: number too"},
      {"{\"regular\": 1}", "解析Alpha文件失败: cannot decode a non-array value into the alpha list"},
      {"[{}] []", "解析Alpha文件失败: parse error at line 1, column 6: unexpected '['"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("alphas.json", c.text);
    Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"), Env::Default());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.failure().rfind(c.failure, 0), 0u) << c.text << ": " << r.failure();
  }
  // Larger than one piece read: the same entries as a whole read.
  TempDir dir;
  // Builds 20000 small objects, 428891 bytes with the brackets. The numbered names let the last
  // entry prove that nothing was lost or repeated where one piece ends and the next begins.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + "{\"regular\": \"r" + std::to_string(i) + "\"}";
  dir.Write("alphas.json", big + "]");
  std::string digest;
  Result<std::vector<json::Value>> r =
      LoadAlphaList(dir.File("alphas.json"), Env::Default(), &digest);
  ASSERT_TRUE(r.ok()) << r.failure();
  ASSERT_EQ(r.value().size(), 20000u);
  EXPECT_EQ(*r.value()[19999].Find("regular")->AsString(), "r19999");
  // The digest must cover the file's exact bytes from the first bracket to the last, although the
  // list is read in pieces.
  EXPECT_EQ(digest, Sha256Hex(big + "]"));
}

TEST(LoadAlphaList, MissingFileGetsExample) {
  TempDir dir;
  // Fixed as in the account's test, but here the expected mode is the ordinary one, 0644: the
  // example holds no credentials and need not be private.
  mode_t old = ::umask(022);
  Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"), Env::Default());
  ::umask(old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(),
            "Alpha文件不存在，已创建示例 " + dir.File("alphas.json") + "，请添加表达式后重试");
  EXPECT_EQ(dir.Read("alphas.json"), kAlphaExample);
  EXPECT_EQ(ModeOf(dir.File("alphas.json")), 0644u);

  Result<std::vector<json::Value>> again = LoadAlphaList(dir.File("alphas.json"), Env::Default());
  // The example is usable without editing: it decodes to one entry, whose text form is compared
  // below.
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().size(), 1u);
  EXPECT_EQ(ValueText(again.value()[0]), "map[regular:示例表达式 settings:map[] type:REGULAR]");
}

TEST(LoadAlphaList, Decodes) {
  struct Case {
    std::string file;
    bool ok;
    // In the expected text the names are in alphabetical order, not in the file's: "other" comes
    // last in the input and first here. A null entry becomes an empty map, while a null member is
    // kept and shown as <nil>.
    std::string entries;  // the entries' default text form, joined by "|"
  } cases[] = {
      {"[]", true, ""},
      {"null", true, ""},
      {"[null]", true, "map[]"},
      {R"([null, {"regular": "x"}])", true, "map[]|map[regular:x]"},
      {R"([{"regular": 1, "settings": [1], "type": null, "other": {}}])", true,
       "map[other:map[] regular:1 settings:[1] type:<nil>]"},
      {R"({"regular": "x"})", false, ""},
      {R"([1])", false, ""},
      {R"([{"regular": "x"}, "y"])", false, ""},
      {R"([{"regular": "x", "n": 1e999}])", false, ""},
      {"", false, ""},
      {"\xEF\xBB\xBF[]", false, ""},
      {"[] x", false, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("alphas.json", c.file);
    Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"), Env::Default());
    ASSERT_EQ(r.ok(), c.ok) << c.file;
    // Refused lists need only the right opening words; the entries are not looked at, as there is
    // no value to read.
    if (!c.ok) {
      EXPECT_EQ(r.failure().rfind("解析Alpha文件失败: ", 0), 0u) << r.failure();
      continue;
    }
    std::string joined;
    for (const json::Value& e : r.value()) joined += (joined.empty() ? "" : "|") + ValueText(e);
    EXPECT_EQ(joined, c.entries) << c.file;
  }
}

GetEnv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// XDG_CONFIG_HOME counts only when it is an absolute path; empty or relative, as with "cfg", it
// gives way to HOME with .config added. A relative HOME does not count either, and with nothing
// left the result is empty. A slash at the end is not doubled.
TEST(ConfigHomeAccountFile, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/tavrin-batch/account.json"},
      {{{"XDG_CONFIG_HOME", "/x/cfg/"}}, "/x/cfg/tavrin-batch/account.json"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/tavrin-batch/account.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u/"}}, "/home/u/.config/tavrin-batch/account.json"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/tavrin-batch/account.json"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "rel"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigHomeAccountFile(EnvOf(c.env)), c.file) << c.file;
}

// Where the credentials come from: the environment (both variables), the
// working folder's file, the configuration directory's, or a starter file.
TEST(LoadCredentials, TheOrderOfTheSources) {
  // The two files differ in the user name, and the environment uses a third one, so the name in
  // the result tells which source was read.
  const std::string folder = R"({"username":"folder","password":"p"})";
  const std::string home = R"({"username":"home","password":"p"})";
  struct Case {
    bool user, password, folderFile, homeFile;
    const char* found;  // the user name; nullptr: the starter file's failure
    CredentialSource source;
  } cases[] = {
      {true, true, true, true, "env", CredentialSource::kEnvironment},
      {true, true, false, false, "env", CredentialSource::kEnvironment},
      {true, false, true, true, "folder", CredentialSource::kWorkingFolder},
      {false, true, false, true, "home", CredentialSource::kConfigHome},
      {false, false, true, true, "folder", CredentialSource::kWorkingFolder},
      {false, false, false, true, "home", CredentialSource::kConfigHome},
      {false, false, false, false, nullptr, CredentialSource::kWorkingFolder},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The configuration directory exists in each row, so the rows differ only in whether the file
    // is in it.
    std::filesystem::create_directories(dir.File("cfg/tavrin-batch"));
    if (c.folderFile) dir.Write("account.json", folder);
    if (c.homeFile) {
      dir.Write("cfg/tavrin-batch/account.json", home);
      // Owner-only, so that no warning about its permissions adds to the count checked below.
      ASSERT_EQ(::chmod(dir.File("cfg/tavrin-batch/account.json").c_str(), 0600), 0);
    }
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dir.File("cfg")}};
    if (c.user) env["TAVRIN_USERNAME"] = "env";
    if (c.password) env["TAVRIN_PASSWORD"] = "env-pw";
    std::vector<std::string> warnings;
    mode_t old = ::umask(077);
    Result<Credentials> r =
        LoadCredentials(dir.File("account.json"), EnvOf(env), Env::Default(), &warnings);
    ::umask(old);
    std::string shown = std::to_string(c.user) + std::to_string(c.password) +
                        std::to_string(c.folderFile) + std::to_string(c.homeFile);
    // Exactly one of the two variables set gives one warning and the search goes on to the files.
    // Both set or neither set gives none.
    EXPECT_EQ(warnings.size(), c.user != c.password ? 1u : 0u) << shown;
    // With no source at all, the starter file goes to the working folder and not to the
    // configuration directory.
    if (c.found == nullptr) {
      ASSERT_FALSE(r.ok()) << shown;
      EXPECT_EQ(r.failure(),
                "账号文件不存在，已创建模板 " + dir.File("account.json") + "，请填写后重试");
      EXPECT_EQ(dir.Read("account.json"), kAccountTemplate);
      continue;
    }
    ASSERT_TRUE(r.ok()) << shown << r.failure();
    EXPECT_EQ(r.value().account.Username, c.found) << shown;
    EXPECT_EQ(r.value().source, c.source) << shown;
    // The working folder's file is there only if the row put it there: finding the credentials
    // elsewhere must not create a template.
    EXPECT_EQ(dir.Exists("account.json"), c.folderFile) << shown << ": nothing written";
    if (c.source == CredentialSource::kEnvironment) {
      EXPECT_EQ(r.value().account.Password, "env-pw");
      // Credentials from the environment have no file behind them, so the path is empty.
      EXPECT_EQ(r.value().file, "");
    }
  }
}

TEST(LoadCredentials, TheConfigHomeFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("cfg/tavrin-batch"));
  const std::string home = dir.File("cfg/tavrin-batch/account.json");
  const GetEnv env = EnvOf({{"XDG_CONFIG_HOME", dir.File("cfg")}});
  dir.Write("cfg/tavrin-batch/account.json", R"({"username":"home","password":"p"})");

  // Open to others: a warning like ssh's, and the credentials are used.
  ASSERT_EQ(::chmod(home.c_str(), 0644), 0);
  // Mode 0644 lets others read the file. That gives a warning with the mode in octal and the
  // command that cures it, but the load still succeeds.
  std::vector<std::string> warnings;
  Result<Credentials> r = LoadCredentials(dir.File("account.json"), env, Env::Default(), &warnings);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.value().file, home);
  EXPECT_EQ(warnings, (std::vector<std::string>{"警告: 账号文件 " + home +
                                                " 可被其他用户访问（权限 0644），建议执行 chmod 600 " +
                                                home}));
  ASSERT_EQ(::chmod(home.c_str(), 0600), 0);
  // Cleared so that the check below sees the warnings of the next call alone.
  warnings.clear();
  EXPECT_TRUE(LoadCredentials(dir.File("account.json"), env, Env::Default(), &warnings).ok());
  EXPECT_TRUE(warnings.empty());

  // A file that is not the record fails, named, and nothing is written.
  dir.Write("cfg/tavrin-batch/account.json", "[]");
  r = LoadCredentials(dir.File("account.json"), env, Env::Default(), &warnings);
  ASSERT_FALSE(r.ok());
  // This message includes the path, unlike the one for the working folder's file, because the user
  // may not know that this file was the one read. A broken file here is a failure; it is not
  // passed over in favour of a starter.
  EXPECT_EQ(r.failure().rfind("解析账号文件 " + home + " 失败，请确保是JSON格式: ", 0), 0u)
      << r.failure();
  EXPECT_FALSE(dir.Exists("account.json"));

  // Without a starter (the dry run), no file anywhere is a failure alone.
  std::filesystem::remove(home);
  // With no starter wanted, the failure must name both places searched and the two variables, and
  // leave the working folder empty.
  r = LoadCredentials(dir.File("account.json"), env, Env::Default(), &warnings,
                      /*writeStarter=*/false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), "账号文件不存在: " + dir.File("account.json") + "（也没有 " + home +
                             "，未设置 TAVRIN_USERNAME 和 TAVRIN_PASSWORD）");
  EXPECT_FALSE(dir.Exists("account.json"));
}

// The run's form: warnings handed over even when loading then fails.
TEST(LoadAccountConfig, WarningsGoToTheCaller) {
  // Neither XDG_CONFIG_HOME nor HOME is in the map, so no configuration file can be found and the
  // load is sure to fail. The half-set pair of variables must have been reported through the
  // callback all the same.
  TempDir dir;
  std::vector<std::string> lines;
  Result<AccountConfig> r =
      LoadAccountConfig(dir.File("account.json"), EnvOf({{"TAVRIN_PASSWORD", "x"}}), Env::Default(),
                        [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "警告: 设置了 TAVRIN_PASSWORD 而没有设置 TAVRIN_USERNAME，不使用环境变量中的账号"}));
}

TEST(ForEachAlphaEntry, WithoutStarterAMissingFileIsOnlyAFailure) {
  TempDir dir;
  // The null pointer means that no digest is wanted, and the final false that no example is to be
  // written. The message then has none of the words about a created file.
  Status s = ForEachAlphaEntry(
      dir.File("alphas.json"), Env::Default(), nullptr, [](json::Value&&) {}, false);
  EXPECT_EQ(s.failure(), "Alpha文件不存在: " + dir.File("alphas.json"));
  EXPECT_FALSE(dir.Exists("alphas.json"));
}

}  // namespace

namespace {

// The starter files are written through the Env given: with its syncs
// failing, neither is left behind.
TEST(StarterFiles, WrittenThroughTheEnvGiven) {
  TempDir dir;
  FakeEnv env;
  // Every sync fails with EIO from the first one on, so both loaders meet the failure although
  // they share one FakeEnv.
  env.Fail(FakeEnv::Call::kSync, 1, EIO, /*every=*/true);
  EXPECT_FALSE(LoadAccountConfig(dir.File("account.json"), &env).ok());
  EXPECT_FALSE(LoadAlphaList(dir.File("alphas.json"), &env).ok());
  EXPECT_FALSE(dir.Exists("account.json"));
  EXPECT_FALSE(dir.Exists("alphas.json"));
  // Shows that the loaders did reach the injected failure; without it the checks above could pass
  // because nothing was ever written through this Env.
  EXPECT_GT(env.Calls(FakeEnv::Call::kSync), 0);
}

}  // namespace

namespace {

// A starter file that could not be written is said to be so, with the
// cause, in either language; the success's words are kept for a file that
// is there.
TEST(StarterFiles, AFailedWriteIsSaidWithItsCause) {
  struct Case {
    Language lang;
    // Expected messages with %s where the path goes, since the temporary directory's name is known
    // only at run time.
    const char *account, *alphas;
  };
  const Case cases[] = {
      {Language::kZh, "账号文件不存在，无法创建模板: write %s: Input/output error",
       "Alpha文件不存在，无法创建示例: write %s: Input/output error"},
      {Language::kEn, "no account file, and the template could not be written: write %s: "
                      "Input/output error",
       "no alpha file, and the example could not be written: write %s: Input/output error"},
  };
  // Takes the text by value and changes the copy. The text must contain %s: otherwise find gives
  // npos and replace throws.
  auto with = [](std::string text, const std::string& path) {
    return text.replace(text.find("%s"), 2, path);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lang));
    TempDir dir;
    FakeEnv env;
    // A fresh FakeEnv for each language, set to fail each sync, so the first language's calls do
    // not affect the second.
    env.Fail(FakeEnv::Call::kSync, 1, EIO, /*every=*/true);
    Result<AccountConfig> account = LoadAccountConfig(dir.File("account.json"), &env, c.lang);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.failure(), with(c.account, dir.File("account.json")));
    Status alphas = ForEachAlphaEntry(
        dir.File("alphas.json"), &env, nullptr, [](json::Value&&) {}, true, c.lang);
    EXPECT_EQ(alphas.failure(), with(c.alphas, dir.File("alphas.json")));
    // The half-made files must be gone, as a leftover would be taken for the user's own file on
    // the next run.
    EXPECT_FALSE(dir.Exists("account.json"));
    EXPECT_FALSE(dir.Exists("alphas.json"));

    // Written, they are said to be made, in the same language.
    FakeEnv fine;
    // The same directory is used again with an Env that does not fail. This works only because the
    // failed attempt left no file: with one there, the loader would read it and not report a new
    // template.
    EXPECT_EQ(LoadAccountConfig(dir.File("account.json"), &fine, c.lang).failure(),
              Say(c.lang, Msg::kAccountTemplateMade, {dir.File("account.json")}));
    EXPECT_EQ(ForEachAlphaEntry(
                  dir.File("alphas.json"), &fine, nullptr, [](json::Value&&) {}, true, c.lang)
                  .failure(),
              Say(c.lang, Msg::kAlphaExampleMade, {dir.File("alphas.json")}));
    EXPECT_TRUE(dir.Exists("account.json"));
  }
}

}  // namespace
