/*
 * Prints what a batch would submit and what looks wrong in it, ending with status 1 at the first
 * stage that fails: the credentials, the counting pass, the size of the plan, or the showing pass.
 * The first pass over the list supplies the total for the tags and a digest; the second must
 * reproduce both, or the report ends as a changed file. Bodies and warnings come from the entry
 * checks, and a plan multiplies each entry by its combinations. Warnings do not stop the report
 * but turn its final status into 1.
 */
#include "dry_run.h"

#include <new>
#include <vector>

#include "entry_check.h"
#include "json_writer.h"

namespace {

std::string SourceText(Language lang, const Credentials& c) {
  if (c.source == CredentialSource::kEnvironment) return Say(lang, Msg::kDryRunFromEnvironment);
  return " " + c.file;
}

// What is likely wrong with credentials that were found.
std::vector<std::string> AccountWarnings(Language lang, const AccountConfig& a) {
  std::vector<std::string> out;
  const AccountConfig placeholder{"your_username", "your_password"};
  // Both values must match the placeholders; they are not empty, so returning early skips no other
  // warning.
  if (a.Username == placeholder.Username && a.Password == placeholder.Password) {
    out.push_back(Say(lang, Msg::kDryRunPlaceholderAccount));
    return out;
  }
  if (a.Username.empty()) out.push_back(Say(lang, Msg::kDryRunEmptyUser));
  if (a.Password.empty()) out.push_back(Say(lang, Msg::kDryRunEmptyPassword));
  return out;
}

}  // namespace

int RunDryRun(const DryRunSettings& o, Env* env, std::ostream& out, std::ostream& err) try {
  const Language lang = o.language;
  out << Say(lang, Msg::kDryRunStart) << "\n";
  std::vector<std::string> credentialWarnings;
  Result<Credentials> credentials = LoadCredentials(
      o.accountFile, o.getenv, env, &credentialWarnings, /*writeStarter=*/false, lang);
  // Written before the result is tested, so the warnings appear even when loading fails.
  for (const std::string& line : credentialWarnings) err << line << "\n";
  if (!credentials.ok()) {
    out << credentials.failure() << "\n";
    return 1;
  }
  const AccountConfig& account = credentials.value().account;
  out << Say(lang, Msg::kDryRunAccount, {account.Username, SourceText(lang, credentials.value())})
      << "\n";
  std::vector<std::string> accountWarnings = AccountWarnings(lang, account);
  for (const std::string& w : accountWarnings) out << Say(lang, Msg::kWarning) << w << "\n";

  // The first reading counts the entries and proves the whole file good
  // (a syntax error anywhere fails the run before any entry); the second
  // shows them.
  size_t n = 0;
  std::string digest;
  Status counted = ForEachAlphaEntry(
      o.alphaFile, env, &digest, [&](json::Value&&) { ++n; }, /*writeStarter=*/false, lang);
  if (!counted.ok()) {
    out << counted.failure() << "\n";
    return 1;
  }
  if (n == 0) {
    out << Say(lang, Msg::kDryRunEmptyList, {o.alphaFile}) << "\n";
    return 1;
  }
  out << Say(lang, Msg::kDryRunEntries, {std::to_string(n), o.alphaFile}) << "\n";
  // The submissions: one per entry, or one per entry and combination.
  const size_t combinations = o.plan.Combinations();
  // With 3 entries and 4 combinations this is 12. The showing loop runs once per combination, so
  // it relies on Combinations() being 1 for an empty plan.
  const size_t submissions = SubmissionCount(n, o.plan);
  if (!o.plan.empty()) {
    out << Say(lang, Msg::kDryRunCombinations,
               {std::to_string(combinations), PlanOptionsText(o.plan), std::to_string(submissions)})
        << "\n";
    if (submissions > kMostSubmissions) {
      out << Say(lang, Msg::kDryRunTooMany,
                 {std::to_string(submissions), std::to_string(kMostSubmissions)})
          << "\n";
      return 1;
    }
  }

  size_t i = 0, shownSoFar = 0, warned = 0;
  std::string again;
  Status shown = ForEachAlphaEntry(
      o.alphaFile, env, &again,
      [&](json::Value&& entry) {
        // Entries beyond the first count are counted but not shown, which keeps the tags within
        // the total. If the list grows from 3 entries to 5 between the passes, i ends at 5 and the
        // test after the pass reports the change.
        if (++i > n) return;
        std::vector<std::string> warnings = CheckEntry(entry, lang);
        // Counts entries, not submissions: the warnings are found once, on the entry before the
        // plan is applied, and repeated under each of its combinations.
        if (!warnings.empty()) ++warned;
        SimulationRequest request = SubmissionOf(entry);
        for (size_t k = 0; k < combinations; ++k) {
          const std::string tag =
              "[" + std::to_string(++shownSoFar) + "/" + std::to_string(submissions) + "] ";
          // Only the settings differ between combinations; the rest of the request is reused.
          if (!o.plan.empty()) request.Settings = PlannedSettings(entry.Find("settings"), o.plan, k);
          const std::string body =
              o.plan.empty() ? SubmissionBody(entry) : json::WriteCompact(ToJson(request));
          std::string block = "\n" + tag + Say(lang, Msg::kDryRunSubmission) + body + "\n";
          for (const std::string& w : warnings) block += tag + Say(lang, Msg::kWarning) + w + "\n";
          out << block;
        }
      },
      /*writeStarter=*/false, lang);
  // The digest catches an edit that leaves the number of entries the same. A failed read is
  // reported with its own message instead of the one for a changed file.
  if (!shown.ok() || again != digest || i != n) {
    out << "\n" << (shown.ok() ? Say(lang, Msg::kDryRunChanged) : shown.failure()) << "\n";
    return 1;
  }
  out << "\n"
      << (o.plan.empty()
              ? Say(lang, Msg::kDryRunEnd, {std::to_string(n), std::to_string(warned)})
              : Say(lang, Msg::kDryRunEndPlan,
                    {std::to_string(n), std::to_string(submissions), std::to_string(warned)}))
      << "\n";
  return warned == 0 && accountWarnings.empty() ? 0 : 1;
} catch (const std::bad_alloc&) {
  // The handler of a function try block can still use the parameters, but the locals of the body
  // are gone, hence o.language and not lang.
  out << Say(o.language, Msg::kOutOfMemory) << "\n";
  return 1;
}
