// The two input files: the account file (or the credentials from wherever
// they are kept) and the alpha list.
//
// Each loader writes a starter file when (and only when) the file does not
// exist, and then fails asking the user to fill it in; an existing file is
// never overwritten. The loaders print nothing: the failure texts are for
// the caller to print. The starter files are written through the `Env`
// given (CreateNewFile).
#ifndef TAVRIN_CONFIG_H_
#define TAVRIN_CONFIG_H_

#include <functional>
#include <string>
#include <vector>

#include "env.h"
#include "json_value.h"
#include "messages.h"
#include "models.h"
#include "result.h"

// Loads the account file. A missing file gets the template (mode 0600,
// since it is where the password goes) and fails with
// "账号文件不存在，已创建模板 <filename>，请填写后重试", or, when the template
// could not be written, "账号文件不存在，无法创建模板: %v" (the cause, which
// names the file); a read failure gives
// "读取账号文件失败: %v", a decoding failure
// "解析账号文件失败，请确保是JSON格式: %v".
Result<AccountConfig> LoadAccountConfig(const std::string& filename, Env* env,
                                        Language lang = Language::kZh);

// A getenv-like function: the value of a variable, nullptr when unset.
using GetEnv = std::function<const char*(const char*)>;

// Where the credentials came from, in the order they are looked for.
enum class CredentialSource {
  kEnvironment,    // TAVRIN_USERNAME and TAVRIN_PASSWORD, both set and not empty
  kWorkingFolder,  // the account file named by the caller ("account.json")
  kConfigHome,     // $XDG_CONFIG_HOME/tavrin-batch/account.json
};

struct Credentials {
  AccountConfig account;
  CredentialSource source = CredentialSource::kWorkingFolder;
  std::string file;  // the file read; "" for the environment
};

// The account file of the user's configuration directory:
// "$XDG_CONFIG_HOME/tavrin-batch/account.json", or
// "$HOME/.config/tavrin-batch/account.json" when XDG_CONFIG_HOME is unset,
// empty or not an absolute path; "" when HOME is not an absolute path either.
std::string ConfigHomeAccountFile(const GetEnv& getenv);

// The credentials, from the first of these that has them:
//  1. TAVRIN_USERNAME and TAVRIN_PASSWORD, when both are set and not empty
//     (no file is read or written then; only one of them set is a warning);
//  2. `accountFile` (the working folder's), with LoadAccountConfig's rules
//     and failure texts, once it exists;
//  3. ConfigHomeAccountFile(getenv), once it exists: a failure to read or
//     decode it is final, with the file named in the decoding's text; a file
//     that group or others may access is a warning (like ssh's);
//  4. none: with `writeStarter`, LoadAccountConfig's template in
//     `accountFile` and its failure; without it (a dry run), the failure
//     "账号文件不存在: <accountFile>（也没有 <config home file>，未设置
//     TAVRIN_USERNAME 和 TAVRIN_PASSWORD）" and nothing is written.
// Warnings (lines for standard error, without "\n") are appended to
// `warnings`, success or not. An empty `getenv` sees no variable set.
// Prints nothing. The failures and warnings are in `lang` (the texts
// quoted here are the Chinese ones).
Result<Credentials> LoadCredentials(const std::string& accountFile, const GetEnv& getenv, Env* env,
                                    std::vector<std::string>* warnings, bool writeStarter = true,
                                    Language lang = Language::kZh);

// LoadCredentials for the run: the account alone, each warning handed to
// `warn` (for standard error) before the outcome is returned; in `lang`.
Result<AccountConfig> LoadAccountConfig(const std::string& accountFile, const GetEnv& getenv,
                                        Env* env,
                                        const std::function<void(const std::string&)>& warn,
                                        Language lang = Language::kZh);

// Loads the alpha list: a JSON array whose elements are objects or null
// (null becomes an entry without members); the literal null is an empty
// list. A missing file gets the example (mode 0644) and fails with
// "Alpha文件不存在，已创建示例 <filename>，请添加表达式后重试" (when the
// example could not be written, "Alpha文件不存在，无法创建示例: %v"); otherwise
// "读取Alpha文件失败: %v" or "解析Alpha文件失败: %v". `digest`, when given,
// receives the SHA-256 (hexadecimal) of the file's exact bytes once read.
Result<std::vector<json::Value>> LoadAlphaList(const std::string& filename, Env* env,
                                               std::string* digest = nullptr);

// The same rules and failures as LoadAlphaList, with the entries handed to
// `entry` one by one as the file is read, so that neither the file nor the
// list is ever held whole. On failure some entries may have been handed
// over already: the caller drops them.
// Without `writeStarter` (a dry run) a missing file is the failure
// "Alpha文件不存在: <filename>" and nothing is written.
Status ForEachAlphaEntry(const std::string& filename, Env* env, std::string* digest,
                         const std::function<void(json::Value&&)>& entry, bool writeStarter = true,
                         Language lang = Language::kZh);

// The starter files' contents.
std::string AccountTemplateText();
std::string AlphaExampleText();

#endif  // TAVRIN_CONFIG_H_
