#include "config.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <optional>

#include "digest.h"
#include "files.h"
#include "json_reader.h"
#include "json_writer.h"

std::string AccountTemplateText() {
  AccountConfig placeholder{"your_username", "your_password"};
  return json::WriteIndented(ToJson(placeholder));
}

std::string AlphaExampleText() {
  json::Value entry(json::Object{});
  entry.Append("regular", "示例表达式");
  entry.Append("settings", json::Value(json::Object{}));
  entry.Append("type", "REGULAR");
  return json::WriteIndented(json::Value(json::Array{entry}));
}

namespace {

// The account file at `path`, which exists: its failures begin with
// "读取账号文件失败: " or with `decodePrefix`.
Result<AccountConfig> ReadAccountFile(const std::string& path, const std::string& decodePrefix) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data.ok()) return Failure{"读取账号文件失败: " + data.failure()};
  Result<json::Value> doc = json::ParseDocument(data.value());
  if (!doc.ok()) return Failure{decodePrefix + doc.failure()};
  Result<AccountConfig> config = DecodeAccountConfig(doc.value());
  if (!config.ok()) return Failure{decodePrefix + config.failure()};
  return config;
}

const char kDecodePrefix[] = "解析账号文件失败，请确保是JSON格式: ";

std::string Variable(const GetEnv& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : nullptr;
  return v != nullptr ? v : "";
}

}  // namespace

Result<AccountConfig> LoadAccountConfig(const std::string& filename) try {
  if (FileIsMissing(filename)) {
    // The template is where the password goes: owner-only.
    (void)CreateNewFile(filename, AccountTemplateText(), 0600);
    return Failure{"账号文件不存在，已创建模板 " + filename + "，请填写后重试"};
  }
  return ReadAccountFile(filename, kDecodePrefix);
} catch (const std::bad_alloc&) {
  return Failure{"读取账号文件失败: out of memory"};
}

std::string ConfigHomeAccountFile(const GetEnv& getenv) {
  std::string base = Variable(getenv, "XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = Variable(getenv, "HOME");
    if (home.empty() || home[0] != '/') return "";
    base = home + (home.back() == '/' ? "" : "/") + ".config";
  }
  return base + (base.back() == '/' ? "" : "/") + "tavrin-batch/account.json";
}

Result<Credentials> LoadCredentials(const std::string& accountFile, const GetEnv& getenv,
                                    std::vector<std::string>* warnings, bool writeStarter) try {
  auto warn = [&](std::string line) {
    if (warnings != nullptr) warnings->push_back(std::move(line));
  };
  Credentials c;
  const std::string user = Variable(getenv, "TAVRIN_USERNAME");
  const std::string password = Variable(getenv, "TAVRIN_PASSWORD");
  if (!user.empty() && !password.empty()) {
    c.source = CredentialSource::kEnvironment;
    c.account = AccountConfig{user, password};
    return c;
  }
  if (!user.empty() || !password.empty()) {
    warn(user.empty()
                             ? "警告: 设置了 TAVRIN_PASSWORD 而没有设置 TAVRIN_USERNAME，不使用环境变量中的账号"
                             : "警告: 设置了 TAVRIN_USERNAME 而没有设置 TAVRIN_PASSWORD，不使用环境变量中的账号");
  }
  if (!FileIsMissing(accountFile)) {
    Result<AccountConfig> r = ReadAccountFile(accountFile, kDecodePrefix);
    if (!r.ok()) return Failure{r.failure()};
    c.source = CredentialSource::kWorkingFolder;
    c.file = accountFile;
    c.account = std::move(r.value());
    return c;
  }
  const std::string home = ConfigHomeAccountFile(getenv);
  if (!home.empty() && !FileIsMissing(home)) {
    Result<AccountConfig> r =
        ReadAccountFile(home, "解析账号文件 " + home + " 失败，请确保是JSON格式: ");
    if (!r.ok()) return Failure{r.failure()};
    struct stat st;
    if (::stat(home.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      warn("警告: 账号文件 " + home + " 可被其他用户访问（权限 " + mode +
                           "），建议执行 chmod 600 " + home);
    }
    c.source = CredentialSource::kConfigHome;
    c.file = home;
    c.account = std::move(r.value());
    return c;
  }
  if (!writeStarter) {
    return Failure{"账号文件不存在: " + accountFile + "（" +
                   (home.empty() ? "" : "也没有 " + home + "，") +
                   "未设置 TAVRIN_USERNAME 和 TAVRIN_PASSWORD）"};
  }
  Result<AccountConfig> r = LoadAccountConfig(accountFile);
  if (!r.ok()) return Failure{r.failure()};
  // The file appeared between the two looks: it is read as it is.
  c.file = accountFile;
  c.account = std::move(r.value());
  return c;
} catch (const std::bad_alloc&) {
  return Failure{"读取账号文件失败: out of memory"};
}

Result<AccountConfig> LoadAccountConfig(const std::string& accountFile, const GetEnv& getenv,
                                        const std::function<void(const std::string&)>& warn) {
  std::vector<std::string> warnings;
  Result<Credentials> c = LoadCredentials(accountFile, getenv, &warnings);
  if (warn) {
    for (const std::string& line : warnings) warn(line);
  }
  if (!c.ok()) return Failure{c.failure()};
  return std::move(c.value().account);
}

Status ForEachAlphaEntry(const std::string& filename, std::string* digest,
                         const std::function<void(json::Value&&)>& entry,
                         bool writeStarter) try {
  if (FileIsMissing(filename)) {
    if (!writeStarter) return Failure{"Alpha文件不存在: " + filename};
    (void)CreateNewFile(filename, AlphaExampleText(), 0644);
    return Failure{"Alpha文件不存在，已创建示例 " + filename + "，请添加表达式后重试"};
  }
  Sha256 sha;
  FileSource src(filename, [&](std::string_view bytes) { sha.Update(bytes); });
  bool isArray = false;
  json::Value other;
  // A bad entry is reported only once the whole file proved to be JSON:
  // a syntax error anywhere wins.
  std::optional<size_t> badEntry;
  Status parsed = json::ParseArrayElements(
      src,
      [&](json::Value&& v, size_t i) -> Status {
        if (badEntry) return Status::Ok();
        if (v.IsNull()) {
          entry(json::Value(json::Object{}));
        } else if (v.IsObject()) {
          entry(std::move(v));
        } else {
          badEntry = i;
        }
        return Status::Ok();
      },
      &isArray, &other);
  if (!src.failure().empty()) return Failure{"读取Alpha文件失败: " + src.failure()};
  if (!parsed.ok()) return Failure{"解析Alpha文件失败: " + parsed.failure()};
  if (!isArray && !other.IsNull()) {
    return Failure{"解析Alpha文件失败: cannot decode a non-array value into the alpha list"};
  }
  if (badEntry) {
    return Failure{"解析Alpha文件失败: cannot decode a non-object value into alpha entry " +
                   std::to_string(*badEntry + 1)};
  }
  if (digest != nullptr) *digest = sha.Hex();
  return Status::Ok();
} catch (const std::bad_alloc&) {
  return Failure{"读取Alpha文件失败: out of memory"};
}

Result<std::vector<json::Value>> LoadAlphaList(const std::string& filename,
                                               std::string* digest) {
  std::vector<json::Value> list;
  Status s = ForEachAlphaEntry(filename, digest,
                               [&](json::Value&& entry) { list.push_back(std::move(entry)); });
  if (!s.ok()) return Failure{s.failure()};
  return list;
}
