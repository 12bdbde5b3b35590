#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digest.h"
#include "temp_dir.h"
#include "value_text.h"

namespace {

const char kAccountTemplate[] =
    "{\n  \"username\": \"your_username\",\n  \"password\": \"your_password\"\n}";
const char kAlphaExample[] =
    "[\n  {\n    \"regular\": \"示例表达式\",\n    \"settings\": {},\n    \"type\": \"REGULAR\"\n"
    "  }\n]";

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LoadAccountConfig, MissingFileGetsOwnerOnlyTemplate) {
  TempDir dir;
  mode_t old = ::umask(022);
  Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"));
  ::umask(old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(),
            "账号文件不存在，已创建模板 " + dir.File("account.json") + "，请填写后重试");
  EXPECT_EQ(dir.Read("account.json"), kAccountTemplate);
  EXPECT_EQ(ModeOf(dir.File("account.json")), 0600u);

  // The next run loads the placeholders.
  Result<AccountConfig> again = LoadAccountConfig(dir.File("account.json"));
  ASSERT_TRUE(again.ok()) << again.failure();
  EXPECT_EQ(again.value().Username, "your_username");
  EXPECT_EQ(again.value().Password, "your_password");
}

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
    Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"));
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.failure();
    EXPECT_EQ(r.value().Username, c.user) << c.file;
    EXPECT_EQ(r.value().Password, c.password) << c.file;
  }
}

TEST(LoadAccountConfig, RefusesWhatIsNotTheRecord) {
  const std::string prefix = "解析账号文件失败，请确保是JSON格式: ";
  for (const char* file : {"[]", "", "{\"username\": 5}", "\xEF\xBB\xBF{}", "{} {}", "\"x\""}) {
    TempDir dir;
    dir.Write("account.json", file);
    Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"));
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.failure().rfind(prefix, 0), 0u) << r.failure();
    EXPECT_GT(r.failure().size(), prefix.size());
    EXPECT_EQ(dir.Read("account.json"), file) << "an existing file is never overwritten";
  }
}

TEST(LoadAccountConfig, DirectoryIsAReadFailure) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("account.json").c_str(), 0755), 0);
  Result<AccountConfig> r = LoadAccountConfig(dir.File("account.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), "读取账号文件失败: read " + dir.File("account.json") + ": Is a directory");
}

// Input that does not end or does not fit ends with the read message.
TEST(LoadAlphaList, DevicesAndHugeFilesAreReadFailures) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/zero", dir.File("alphas.json").c_str()), 0);
  Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), "读取Alpha文件失败: read " + dir.File("alphas.json") + ": not a regular file");

  ASSERT_EQ(::truncate(dir.File("account.json").c_str(), 0), -1);  // missing yet
  dir.Write("account.json", "");
  ASSERT_EQ(::truncate(dir.File("account.json").c_str(), (off_t{1} << 30) + 1), 0);  // sparse
  Result<AccountConfig> a = LoadAccountConfig(dir.File("account.json"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.failure(), "读取账号文件失败: read " + dir.File("account.json") + ": larger than 1 GiB");
}

// Read piece by piece, the list keeps the order of its failures: a syntax
// error anywhere wins over a bad entry, which wins over nothing.
TEST(LoadAlphaList, FailuresInTheOrderOfAWholeRead) {
  struct Case {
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
    Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.failure().rfind(c.failure, 0), 0u) << c.text << ": " << r.failure();
  }
  // Larger than one piece read: the same entries as a whole read.
  TempDir dir;
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + "{\"regular\": \"r" + std::to_string(i) + "\"}";
  dir.Write("alphas.json", big + "]");
  std::string digest;
  Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"), &digest);
  ASSERT_TRUE(r.ok()) << r.failure();
  ASSERT_EQ(r.value().size(), 20000u);
  EXPECT_EQ(*r.value()[19999].Find("regular")->AsString(), "r19999");
  EXPECT_EQ(digest, Sha256Hex(big + "]"));
}

TEST(LoadAlphaList, MissingFileGetsExample) {
  TempDir dir;
  mode_t old = ::umask(022);
  Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"));
  ::umask(old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(),
            "Alpha文件不存在，已创建示例 " + dir.File("alphas.json") + "，请添加表达式后重试");
  EXPECT_EQ(dir.Read("alphas.json"), kAlphaExample);
  EXPECT_EQ(ModeOf(dir.File("alphas.json")), 0644u);

  Result<std::vector<json::Value>> again = LoadAlphaList(dir.File("alphas.json"));
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().size(), 1u);
  EXPECT_EQ(ValueText(again.value()[0]), "map[regular:示例表达式 settings:map[] type:REGULAR]");
}

TEST(LoadAlphaList, Decodes) {
  struct Case {
    std::string file;
    bool ok;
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
    Result<std::vector<json::Value>> r = LoadAlphaList(dir.File("alphas.json"));
    ASSERT_EQ(r.ok(), c.ok) << c.file;
    if (!c.ok) {
      EXPECT_EQ(r.failure().rfind("解析Alpha文件失败: ", 0), 0u) << r.failure();
      continue;
    }
    std::string joined;
    for (const json::Value& e : r.value()) joined += (joined.empty() ? "" : "|") + ValueText(e);
    EXPECT_EQ(joined, c.entries) << c.file;
  }
}

}  // namespace
