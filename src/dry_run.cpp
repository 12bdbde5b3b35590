#include "dry_run.h"

#include <new>
#include <vector>

#include "entry_check.h"
#include "json_writer.h"

namespace {

std::string SourceText(const Credentials& c) {
  if (c.source == CredentialSource::kEnvironment) {
    return "环境变量 TAVRIN_USERNAME 和 TAVRIN_PASSWORD";
  }
  return " " + c.file;
}

// What is likely wrong with credentials that were found.
std::vector<std::string> AccountWarnings(const AccountConfig& a) {
  std::vector<std::string> out;
  const AccountConfig placeholder{"your_username", "your_password"};
  if (a.Username == placeholder.Username && a.Password == placeholder.Password) {
    out.push_back("账号仍是模板中的占位内容，请填写用户名和密码");
    return out;
  }
  if (a.Username.empty()) out.push_back("用户名为空");
  if (a.Password.empty()) out.push_back("密码为空");
  return out;
}

}  // namespace

int RunDryRun(const DryRunOptions& o, std::ostream& out, std::ostream& err) try {
  out << "试运行: 不发送请求，不写文件\n";
  std::vector<std::string> credentialWarnings;
  Result<Credentials> credentials =
      LoadCredentials(o.accountFile, o.getenv, &credentialWarnings, /*writeStarter=*/false);
  for (const std::string& line : credentialWarnings) err << line << "\n";
  if (!credentials.ok()) {
    out << credentials.failure() << "\n";
    return 1;
  }
  const AccountConfig& account = credentials.value().account;
  out << "账号: 用户名 " << account.Username << "，来自" << SourceText(credentials.value())
      << "\n";
  std::vector<std::string> accountWarnings = AccountWarnings(account);
  for (const std::string& w : accountWarnings) out << "警告: " << w << "\n";

  // The first reading counts the entries and proves the whole file good
  // (a syntax error anywhere fails the run before any entry); the second
  // shows them.
  size_t n = 0;
  std::string digest;
  Status counted = ForEachAlphaEntry(
      o.alphaFile, &digest, [&](json::Value&&) { ++n; }, /*writeStarter=*/false);
  if (!counted.ok()) {
    out << counted.failure() << "\n";
    return 1;
  }
  if (n == 0) {
    out << o.alphaFile << " 文件为空\n";
    return 1;
  }
  out << "Alpha表达式: " << n << " 个，来自 " << o.alphaFile << "\n";
  // The submissions: one per entry, or one per entry and combination.
  const size_t combinations = o.plan.Combinations();
  const size_t submissions = SubmissionCount(n, o.plan);
  if (!o.plan.empty()) {
    out << "设置组合: " << combinations << " 种（" << PlanOptionsText(o.plan) << "），共 "
        << submissions << " 次提交\n";
    if (submissions > kMostSubmissions) {
      out << "无法运行: 共 " << submissions << " 次提交，超过 " << kMostSubmissions << " 次\n";
      return 1;
    }
  }

  size_t i = 0, shownSoFar = 0, warned = 0;
  std::string again;
  Status shown = ForEachAlphaEntry(
      o.alphaFile, &again,
      [&](json::Value&& entry) {
        if (++i > n) return;
        std::vector<std::string> warnings = CheckEntry(entry);
        if (!warnings.empty()) ++warned;
        SimulationRequest request = SubmissionOf(entry);
        for (size_t k = 0; k < combinations; ++k) {
          const std::string tag =
              "[" + std::to_string(++shownSoFar) + "/" + std::to_string(submissions) + "] ";
          if (!o.plan.empty()) request.Settings = PlannedSettings(entry.Find("settings"), o.plan, k);
          const std::string body =
              o.plan.empty() ? SubmissionBody(entry) : json::WriteCompact(ToJson(request));
          std::string block = "\n" + tag + "提交内容: " + body + "\n";
          for (const std::string& w : warnings) block += tag + "警告: " + w + "\n";
          out << block;
        }
      },
      /*writeStarter=*/false);
  if (!shown.ok() || again != digest || i != n) {
    out << "\n" << (shown.ok() ? "Alpha文件在试运行期间被改动，请重试" : shown.failure()) << "\n";
    return 1;
  }
  out << "\n试运行结束: " << n << " 个表达式，";
  if (!o.plan.empty()) out << submissions << " 次提交，";
  out << warned << " 个有警告\n";
  return warned == 0 && accountWarnings.empty() ? 0 : 1;
} catch (const std::bad_alloc&) {
  out << "内存不足\n";
  return 1;
}
