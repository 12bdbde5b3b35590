#include "config.h"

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

Result<AccountConfig> LoadAccountConfig(const std::string& filename) try {
  if (FileIsMissing(filename)) {
    // The template is where the password goes: owner-only.
    (void)CreateNewFile(filename, AccountTemplateText(), 0600);
    return Failure{"账号文件不存在，已创建模板 " + filename + "，请填写后重试"};
  }
  Result<std::string> data = ReadWholeFile(filename);
  if (!data.ok()) return Failure{"读取账号文件失败: " + data.failure()};
  Result<json::Value> doc = json::ParseDocument(data.value());
  if (!doc.ok()) return Failure{"解析账号文件失败，请确保是JSON格式: " + doc.failure()};
  Result<AccountConfig> config = DecodeAccountConfig(doc.value());
  if (!config.ok()) return Failure{"解析账号文件失败，请确保是JSON格式: " + config.failure()};
  return config;
} catch (const std::bad_alloc&) {
  return Failure{"读取账号文件失败: out of memory"};
}

Status ForEachAlphaEntry(const std::string& filename, std::string* digest,
                         const std::function<void(json::Value&&)>& entry) try {
  if (FileIsMissing(filename)) {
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
