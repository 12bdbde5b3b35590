/*
 * Finds the account and streams the list of entries, giving each failure back as one message in
 * the caller's language. Credentials are looked for in a fixed order, and the first source present
 * decides: an account file that exists but cannot be read or decoded ends the search instead of
 * passing it on. Both places for an account file share ReadAccountFile, and starter files go
 * through CreateNewFile. The entries are handled in a single pass that feeds the parser, the
 * digest and the caller's callback together.
 */
#include "config.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <optional>

#include "digest.h"
#include "files.h"
#include "json_reader.h"
#include "json_writer.h"
#include "messages.h"

// Built from a real AccountConfig rather than a literal, so the template has the members that
// ToJson writes.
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

// The account file at `path`, which exists: its failures are
// kAccountReadFailed, or kAccountDecodeFailed (kAccountHomeDecodeFailed
// when `named`: the file is named in it).
Result<AccountConfig> ReadAccountFile(const std::string& path, bool named, Language lang) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data.ok()) return Failure{Say(lang, Msg::kAccountReadFailed, {data.failure()})};
  // Broken JSON and JSON of the wrong shape share this message; only the reason inside it differs.
  auto decodeFailure = [&](const std::string& why) {
    return named ? Say(lang, Msg::kAccountHomeDecodeFailed, {path, why})
                 : Say(lang, Msg::kAccountDecodeFailed, {why});
  };
  Result<json::Value> doc = json::ParseDocument(data.value());
  if (!doc.ok()) return Failure{decodeFailure(doc.failure())};
  Result<AccountConfig> config = DecodeAccountConfig(doc.value());
  if (!config.ok()) return Failure{decodeFailure(config.failure())};
  return config;
}

// Unset, empty and an empty `getenv` all come out as "", so callers test empty() alone. Calling an
// empty std::function would throw, hence the check before the call.
std::string Variable(const GetEnv& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : nullptr;
  return v != nullptr ? v : "";
}

}  // namespace

Result<AccountConfig> LoadAccountConfig(const std::string& filename, Env* env, Language lang) try {
  if (FileIsMissing(filename)) {
    // The template is where the password goes: owner-only.
    Status made = CreateNewFile(filename, AccountTemplateText(), 0600, env);
    if (!made.ok()) return Failure{Say(lang, Msg::kAccountTemplateNotMade, {made.failure()})};
    return Failure{Say(lang, Msg::kAccountTemplateMade, {filename})};
  }
  return ReadAccountFile(filename, false, lang);
} catch (const std::bad_alloc&) {
  return Failure{Say(lang, Msg::kAccountReadFailed, {"out of memory"})};
}

// With HOME=/home/u and no XDG_CONFIG_HOME the result is
// /home/u/.config/tavrin-batch/account.json. XDG_CONFIG_HOME=/cfg/ gives
// /cfg/tavrin-batch/account.json: a slash is added only where the base does not end in one.
std::string ConfigHomeAccountFile(const GetEnv& getenv) {
  std::string base = Variable(getenv, "XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = Variable(getenv, "HOME");
    if (home.empty() || home[0] != '/') return "";
    base = home + (home.back() == '/' ? "" : "/") + ".config";
  }
  return base + (base.back() == '/' ? "" : "/") + "tavrin-batch/account.json";
}

Result<Credentials> LoadCredentials(const std::string& accountFile, const GetEnv& getenv, Env* env,
                                    std::vector<std::string>* warnings, bool writeStarter,
                                    Language lang) try {
  // A null `warnings` drops the lines; the search itself goes on unchanged.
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
  // Both set has already returned, so exactly one is set here. A user name alone gives
  // kUserWithoutPassword, and the search goes on to the files; the lone value is never combined
  // with a file's account.
  if (!user.empty() || !password.empty()) {
    warn(Say(lang, user.empty() ? Msg::kPasswordWithoutUser : Msg::kUserWithoutPassword));
  }
  // Existence is tested apart from reading, so that a damaged file here is reported and does not
  // silently give way to another account in the configuration directory.
  if (!FileIsMissing(accountFile)) {
    Result<AccountConfig> r = ReadAccountFile(accountFile, false, lang);
    if (!r.ok()) return r.status();
    c.source = CredentialSource::kWorkingFolder;
    c.file = accountFile;
    c.account = std::move(r.value());
    return c;
  }
  const std::string home = ConfigHomeAccountFile(getenv);
  if (!home.empty() && !FileIsMissing(home)) {
    Result<AccountConfig> r = ReadAccountFile(home, true, lang);
    if (!r.ok()) return r.status();
    struct stat st;
    // Mode 0644 & 077 leaves 044, so the warning shows "0644"; 0600 leaves 0 and says nothing. A
    // failed stat only loses the warning, since the account has been read by now.
    if (::stat(home.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      warn(Say(lang, Msg::kAccountHomeOpen, {home, mode}));
    }
    c.source = CredentialSource::kConfigHome;
    c.file = home;
    c.account = std::move(r.value());
    return c;
  }
  if (!writeStarter) {
    const std::string also = home.empty() ? "" : Say(lang, Msg::kAccountMissingAlso, {home});
    return Failure{Say(lang, Msg::kAccountMissing, {accountFile, also})};
  }
  Result<AccountConfig> r = LoadAccountConfig(accountFile, env, lang);
  if (!r.ok()) return r.status();
  // The file appeared between the two looks: it is read as it is.
  c.file = accountFile;
  c.account = std::move(r.value());
  // `source` still has its default, kWorkingFolder, which is right for `accountFile`.
  return c;
} catch (const std::bad_alloc&) {
  return Failure{Say(lang, Msg::kAccountReadFailed, {"out of memory"})};
}

Result<AccountConfig> LoadAccountConfig(const std::string& accountFile, const GetEnv& getenv,
                                        Env* env,
                                        const std::function<void(const std::string&)>& warn,
                                        Language lang) {
  std::vector<std::string> warnings;
  Result<Credentials> c = LoadCredentials(accountFile, getenv, env, &warnings, true, lang);
  // Handed over before the outcome is looked at, so a failed search still shows its warnings.
  if (warn) {
    for (const std::string& line : warnings) warn(line);
  }
  if (!c.ok()) return c.status();
  return std::move(c.value().account);
}

Status ForEachAlphaEntry(const std::string& filename, Env* env, std::string* digest,
                         const std::function<void(json::Value&&)>& entry, bool writeStarter,
                         Language lang) try {
  if (FileIsMissing(filename)) {
    if (!writeStarter) return Failure{Say(lang, Msg::kAlphaMissing, {filename})};
    Status made = CreateNewFile(filename, AlphaExampleText(), 0644, env);
    if (!made.ok()) return Failure{Say(lang, Msg::kAlphaExampleNotMade, {made.failure()})};
    return Failure{Say(lang, Msg::kAlphaExampleMade, {filename})};
  }
  Sha256 sha;
  // The hash takes the bytes as the parser's source reads them, so digest and entries come from
  // the same reading of the file.
  FileSource src(filename, [&](std::string_view bytes) { sha.Update(bytes); });
  bool isArray = false;
  json::Value other;
  // A bad entry is reported only once the whole file proved to be JSON:
  // a syntax error anywhere wins.
  std::optional<size_t> badEntry;
  Status parsed = json::ParseArrayElements(
      src,
      [&](json::Value&& v, size_t i) -> Status {
        // After a bad entry the rest is parsed but not handed over; returning Ok keeps the parser
        // going to find a later syntax error. For [{}, 1, {}] only the first entry reaches the
        // caller, badEntry is 1 and the message names entry 2.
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
  // The read failure is checked first: input cut short by it may also fail to parse, and the
  // message should name the cause.
  if (!src.failure().empty()) return Failure{Say(lang, Msg::kAlphaReadFailed, {src.failure()})};
  if (!parsed.ok()) return Failure{Say(lang, Msg::kAlphaParseFailed, {parsed.failure()})};
  // A lone null passes this test with no entry handed over, just like an empty array.
  if (!isArray && !other.IsNull()) {
    return Failure{Say(lang, Msg::kAlphaParseFailed,
                       {"cannot decode a non-array value into the alpha list"})};
  }
  if (badEntry) {
    const std::string why =
        "cannot decode a non-object value into alpha entry " + std::to_string(*badEntry + 1);
    return Failure{Say(lang, Msg::kAlphaParseFailed, {why})};
  }
  // Set only on success; after a failure the caller's string is as it was.
  if (digest != nullptr) *digest = sha.Hex();
  return Status::Ok();
} catch (const std::bad_alloc&) {
  return Failure{Say(lang, Msg::kAlphaReadFailed, {"out of memory"})};
}

Result<std::vector<json::Value>> LoadAlphaList(const std::string& filename, Env* env,
                                               std::string* digest) {
  std::vector<json::Value> list;
  Status s = ForEachAlphaEntry(filename, env, digest,
                               [&](json::Value&& entry) { list.push_back(std::move(entry)); });
  if (!s.ok()) return s;
  return list;
}
