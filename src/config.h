// The two input files: the account file and the alpha list.
//
// Each loader writes a starter file when (and only when) the file does not
// exist, and then fails asking the user to fill it in; an existing file is
// never overwritten. The loaders print nothing: the failure texts are for
// the caller to print.
#ifndef TAVRIN_CONFIG_H_
#define TAVRIN_CONFIG_H_

#include <functional>
#include <string>
#include <vector>

#include "json_value.h"
#include "models.h"
#include "result.h"

// Loads the account file. A missing file gets the template (mode 0600,
// since it is where the password goes) and fails with
// "账号文件不存在，已创建模板 <filename>，请填写后重试"; a read failure gives
// "读取账号文件失败: %v", a decoding failure
// "解析账号文件失败，请确保是JSON格式: %v".
Result<AccountConfig> LoadAccountConfig(const std::string& filename);

// Loads the alpha list: a JSON array whose elements are objects or null
// (null becomes an entry without members); the literal null is an empty
// list. A missing file gets the example (mode 0644) and fails with
// "Alpha文件不存在，已创建示例 <filename>，请添加表达式后重试"; otherwise
// "读取Alpha文件失败: %v" or "解析Alpha文件失败: %v". `digest`, when given,
// receives the SHA-256 (hexadecimal) of the file's exact bytes once read.
Result<std::vector<json::Value>> LoadAlphaList(const std::string& filename,
                                               std::string* digest = nullptr);

// The same rules and failures as LoadAlphaList, with the entries handed to
// `entry` one by one as the file is read, so that neither the file nor the
// list is ever held whole. On failure some entries may have been handed
// over already: the caller drops them.
Status ForEachAlphaEntry(const std::string& filename, std::string* digest,
                         const std::function<void(json::Value&&)>& entry);

// The starter files' contents.
std::string AccountTemplateText();
std::string AlphaExampleText();

#endif  // TAVRIN_CONFIG_H_
