#include "config.h"

#include <new>

#include "digest.h"
#include "files.h"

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

Result<std::vector<json::Value>> LoadAlphaList(const std::string& filename,
                                               std::string* digest) try {
  if (FileIsMissing(filename)) {
    (void)CreateNewFile(filename, AlphaExampleText(), 0644);
    return Failure{"Alpha文件不存在，已创建示例 " + filename + "，请添加表达式后重试"};
  }
  Result<std::string> data = ReadWholeFile(filename);
  if (!data.ok()) return Failure{"读取Alpha文件失败: " + data.failure()};
  if (digest != nullptr) *digest = Sha256Hex(data.value());
  Result<json::Value> doc = json::ParseDocument(data.value());
  if (!doc.ok()) return Failure{"解析Alpha文件失败: " + doc.failure()};
  std::vector<json::Value> list;
  if (doc.value().IsNull()) return list;
  json::Array* elements = doc.value().AsArray();
  if (elements == nullptr) {
    return Failure{"解析Alpha文件失败: cannot decode a non-array value into the alpha list"};
  }
  list.reserve(elements->size());
  for (size_t i = 0; i < elements->size(); ++i) {
    json::Value& e = (*elements)[i];
    if (e.IsNull()) {
      list.emplace_back(json::Object{});
    } else if (e.IsObject()) {
      list.push_back(std::move(e));
    } else {
      return Failure{"解析Alpha文件失败: cannot decode a non-object value into alpha entry " +
                     std::to_string(i + 1)};
    }
  }
  return list;
} catch (const std::bad_alloc&) {
  return Failure{"读取Alpha文件失败: out of memory"};
}
