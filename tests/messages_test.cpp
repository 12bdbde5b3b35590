#include "messages.h"

#include <gtest/gtest.h>

#include <string>

TEST(Messages, EveryMessageHasBothFormsAndTheEnglishHasNoCjk) {
  const MessageForms* all = AllMessages();
  for (size_t k = 0; k < static_cast<size_t>(Msg::kCount); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(static_cast<size_t>(all[k].id), k) << "the table is out of the order of Msg";
    ASSERT_NE(all[k].zh, nullptr);
    ASSERT_NE(all[k].en, nullptr);
    EXPECT_NE(std::string(all[k].zh), "");
    EXPECT_NE(std::string(all[k].en), "");
    EXPECT_FALSE(ContainsCjk(all[k].en)) << all[k].en;
    // The same parameters in both forms.
    for (char p = '1'; p <= '9'; ++p) {
      const std::string mark = std::string("%") + p;
      EXPECT_EQ(std::string(all[k].zh).find(mark) == std::string::npos,
                std::string(all[k].en).find(mark) == std::string::npos)
          << mark << " in " << all[k].en;
    }
  }
}

TEST(Messages, SayFillsTheParametersInTheLanguageAsked) {
  EXPECT_EQ(Say(Language::kEn, Msg::kParallelRange, {"10", "x"}),
            "the value of --parallel must be a whole number from 1 to 10, not \"x\"");
  EXPECT_EQ(Say(Language::kZh, Msg::kParallelRange, {"10", "x"}),
            "--parallel 的值必须是 1 到 10 的整数，而不是 \"x\"");
  EXPECT_EQ(Say(Language::kEn, Msg::kReportSkipped, {"a%2b"}), "skipped a%2b: ");
}

TEST(Messages, LanguageNamedAndCjk) {
  EXPECT_EQ(LanguageNamed("en"), Language::kEn);
  EXPECT_EQ(LanguageNamed("zh"), Language::kZh);
  for (const char* bad : {"", "EN", "english", "zh_CN", "fr"}) EXPECT_FALSE(LanguageNamed(bad));
  for (const char* cjk : {"用法", "a，b", "（", "カ", "한", "ＡＢ"})
    EXPECT_TRUE(ContainsCjk(cjk)) << cjk;
  for (const char* plain : {"", "Usage: ✓/✗ …", "é à ü", "\xe7\x94"}) {
    EXPECT_FALSE(ContainsCjk(plain)) << plain;
  }
}
