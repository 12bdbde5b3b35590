// `tavrin-batch --dry-run`: the batch's input checked and shown, nothing
// sent and nothing written. The credentials are found as the run finds
// them (LoadCredentials) but only their source and user name are shown;
// each entry's submission is shown as the exact body that would be sent,
// with the warnings of CheckEntry under it. Missing files are reported, no
// starter file is written.
#ifndef TAVRIN_DRY_RUN_H_
#define TAVRIN_DRY_RUN_H_

#include <ostream>
#include <string>

#include "config.h"
#include "messages.h"
#include "sweep.h"

struct DryRunSettings {
  std::string accountFile = "account.json";
  std::string alphaFile = "alphas.json";
  GetEnv getenv;  // the environment, for the credentials; empty: none set
  // --set, --sweep: each entry shown once per combination, numbered among
  // all the submissions, whose count is shown first.
  SettingsPlan plan;
  Language language = Language::kZh;  // of the lines it writes
};

// Runs the check: the report on `out`, the credentials' warnings (as the
// run gives them) on `err`. Returns the exit status: 0 when the files were
// read and neither the account nor any entry drew a warning, 1 otherwise.
// Reads the alpha list twice (the count first), never holding it whole.
// Not thread-safe with respect to the files it reads being changed. `env`
// is the loaders' (which write nothing here).
int RunDryRun(const DryRunSettings& o, Env* env, std::ostream& out, std::ostream& err);

#endif  // TAVRIN_DRY_RUN_H_
