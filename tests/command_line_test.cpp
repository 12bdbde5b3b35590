#include "command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, Table) {
  const std::string hint = "（用 tavrin-batch --help 查看用法）";
  struct Case {
    std::vector<std::string> args;
    CommandLine::Action action;
    bool resume = false;
    int parallel = 1;
    std::string text = "";  // the whole text where it matters
  } cases[] = {
      {{}, CommandLine::kRun},
      {{"--resume"}, CommandLine::kRun, true},
      {{"--parallel", "3"}, CommandLine::kRun, false, 3},
      {{"-j", "10"}, CommandLine::kRun, false, 10},
      {{"-j4", "--resume"}, CommandLine::kRun, true, 4},
      {{"--parallel=2", "-j", "5"}, CommandLine::kRun, false, 5},
      {{"--help"}, CommandLine::kHelp, false, 1, UsageText()},
      {{"-h", "--bogus"}, CommandLine::kHelp, false, 1, UsageText()},
      {{"--version"}, CommandLine::kVersion, false, 1, std::string("tavrin-batch ") + kVersion + "\n"},
      {{"report"}, CommandLine::kReport},
      {{"report", "a.json", "b.json"}, CommandLine::kReport},
      {{"--bogus"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 未知的选项: --bogus" + hint},
      {{"extra"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 多余的参数: extra" + hint},
      {{"-j"}, CommandLine::kUsageError, false, 1, "tavrin-batch: 选项 --parallel 需要一个值" + hint},
      {{"-j", "0"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: --parallel 的值必须是 1 到 10 的整数，而不是 \"0\"" + hint},
      {{"--parallel", "11"}, CommandLine::kUsageError},
      {{"--parallel", "2.5"}, CommandLine::kUsageError},
      {{"--parallel", "x"}, CommandLine::kUsageError},
      {{"--parallel", "007"}, CommandLine::kUsageError},
      {{"--resume", "report"}, CommandLine::kUsageError, false, 1,
       "tavrin-batch: report 不能与 --resume 或 --parallel 同用" + hint},
      {{"report", "--x"}, CommandLine::kUsageError},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << shown << got.text;
    if (got.action == CommandLine::kRun) {
      EXPECT_EQ(got.resume, c.resume) << shown;
      EXPECT_EQ(got.parallel, c.parallel) << shown;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(got.text, c.text) << shown;
    }
    if (got.action == CommandLine::kUsageError) {
      EXPECT_EQ(got.text.find('\n'), std::string::npos) << "one line: " << got.text;
    }
  }
  EXPECT_EQ(ParseCommandLine({"report", "a.json", "b.json"}).reportFiles,
            (std::vector<std::string>{"a.json", "b.json"}));
}

}  // namespace
