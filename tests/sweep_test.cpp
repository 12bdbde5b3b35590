/*
 * Checks how --set and --sweep options become a plan and how the plan turns one entry into its
 * submissions. AddSet and AddSweep parse each argument by the table of SubmissionSettings and add
 * to a SettingsPlan, which can be written as JSON and read back. ExpandEntry then hands out the
 * entry once per combination with the settings to submit. Combinations and SubmissionCount give
 * the numbers beforehand and stop at SIZE_MAX where a product would overflow.
 */
#include "sweep.h"

#include <gtest/gtest.h>

#include "json_reader.h"
#include "json_writer.h"

namespace {

// Reads JSON that a test relies on. A bad text marks the test as failed and gives an empty value,
// since the fatal assertions cannot be used in a function that returns something.
json::Value Parse(const std::string& text) {
  Result<json::Value> v = json::ParseDocument(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// The settings of the submission, in its order, each of the kind its
// default has: the table the options are parsed by.
TEST(SubmissionSettings, AreTheSubmissionsOwn) {
  const json::Value defaults = ToJson(SimulationSettings{});
  // Fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(defaults.AsObject()->size(), SubmissionSettings().size());
  for (size_t i = 0; i < SubmissionSettings().size(); ++i) {
    const auto& [name, value] = (*defaults.AsObject())[i];
    const SettingInfo& s = SubmissionSettings()[i];
    EXPECT_EQ(s.name, name);
    // The kind follows from the JSON form of the default value. Integer is asked before the last
    // branch, so kNumber is left for a default that is neither text, boolean nor integer.
    const SettingKind kind = value.AsString() != nullptr    ? SettingKind::kText
                             : value.AsBool() != nullptr    ? SettingKind::kBoolean
                             : value.AsInteger() != nullptr ? SettingKind::kWholeNumber
                                                            : SettingKind::kNumber;
    EXPECT_EQ(s.kind, kind) << name;
  }
}

// Each option's value as parsed, or the usage line it draws. The parsed
// plan is shown as its JSON form.
TEST(AddSetAndSweep, Table) {
  struct Case {
    // True sends the argument to AddSweep, where commas divide the values; false sends it to
    // AddSet, which takes one value.
    bool sweep;
    // The first = divides the name from the value, so "universe=TOP 500=x" sets universe to "TOP
    // 500=x". An argument without any = is told the form to write, while "=4" counts as an
    // unknown, empty name.
    std::string arg;
    // A zero with a minus sign is stored as plain 0, which is why a sweep over 0,-0 is refused as
    // the same value twice. Whole numbers go as far as -9007199254740992, which is -2^53 and still
    // exact in a double; 9999999999999999 is past that size and refused.
    std::string plan;   // the plan's JSON, when parsed
    // A number must keep its value when read: 1e-300 passes, but 1e-400 would shrink to 0 and
    // 1e999 would overflow, so both are refused. An unknown name draws the nearest setting, as
    // dcay draws decay, or the whole list when none is near, as for colour.
    std::string error;  // the failure's text otherwise
  } cases[] = {
      // Each kind.
      {false, "region=CHN", R"({"set":{"region":"CHN"}})", ""},
      {false, "universe=TOP 500=x", R"({"set":{"universe":"TOP 500=x"}})", ""},
      {false, "decay=4", R"({"set":{"decay":4}})", ""},
      {false, "delay=-0", R"({"set":{"delay":0}})", ""},
      {false, "decay=-12", R"({"set":{"decay":-12}})", ""},
      {false, "truncation=0.08", R"({"set":{"truncation":0.08}})", ""},
      {false, "truncation=-1.5e-2", R"({"set":{"truncation":-0.015}})", ""},
      {false, "truncation=1", R"({"set":{"truncation":1}})", ""},
      {false, "truncation=-0", R"({"set":{"truncation":0}})", ""},
      {false, "truncation=-0.0e5", R"({"set":{"truncation":0}})", ""},
      {false, "truncation=1e-300", R"({"set":{"truncation":1e-300}})", ""},
      {false, "visualization=true", R"({"set":{"visualization":true}})", ""},
      {true, "decay=4,8,12", R"({"sweep":{"decay":[4,8,12]}})", ""},
      {true, "neutralization=MARKET", R"({"sweep":{"neutralization":["MARKET"]}})", ""},
      {true, "visualization=false,true", R"({"sweep":{"visualization":[false,true]}})", ""},
      // Unknown names: the nearest setting, or all of them.
      {false, "dcay=4", "", "--set 的设置 \"dcay\" 未知；是否想写 decay？"},
      {true, "Universe=TOP500", "", "--sweep 的设置 \"Universe\" 未知；是否想写 universe？"},
      {false, "nanhandling=OFF", "", "--set 的设置 \"nanhandling\" 未知；是否想写 nanHandling？"},
      {false, "colour=red", "",
       "--set 的设置 \"colour\" 未知；可用的设置: instrumentType, region, universe, delay, decay, "
       "truncation, neutralization, pasteurization, unitHandling, nanHandling, language, "
       "visualization"},
      {false, "decay", "", "--set 的值应写成 名称=值，而不是 \"decay\""},
      {false, "=4", "", "--set 的设置 \"\" 未知；可用的设置: instrumentType, region, universe, "
                        "delay, decay, truncation, neutralization, pasteurization, unitHandling, "
                        "nanHandling, language, visualization"},
      // Values of the wrong kind.
      {false, "decay=4.5", "", "--set 的设置 decay 的值必须是整数，而不是 \"4.5\""},
      {false, "decay=+4", "", "--set 的设置 decay 的值必须是整数，而不是 \"+4\""},
      {false, "decay=99999999999999999", "",
       "--set 的设置 decay 的值必须是整数，而不是 \"99999999999999999\""},
      {false, "decay=9999999999999999", "",
       "--set 的设置 decay 的值必须是整数，而不是 \"9999999999999999\""},
      {false, "decay=-9007199254740992", R"({"set":{"decay":-9007199254740992}})", ""},
      {false, "delay=", "", "--set 的设置 delay 的值必须是整数，而不是 \"\""},
      {false, "truncation=0x1p-3", "", "--set 的设置 truncation 的值必须是数字，而不是 \"0x1p-3\""},
      {false, "truncation=inf", "", "--set 的设置 truncation 的值必须是数字，而不是 \"inf\""},
      {false, "truncation=1e999", "", "--set 的设置 truncation 的值必须是数字，而不是 \"1e999\""},
      {false, "truncation=1e-400", "", "--set 的设置 truncation 的值必须是数字，而不是 \"1e-400\""},
      {false, "truncation=-0.00001e-999", "",
       "--set 的设置 truncation 的值必须是数字，而不是 \"-0.00001e-999\""},
      {true, "truncation=0,-0", "", "--sweep 的设置 truncation 的值 \"-0\" 给了两次"},
      {false, "truncation=1e", "", "--set 的设置 truncation 的值必须是数字，而不是 \"1e\""},
      {false, "truncation=.", "", "--set 的设置 truncation 的值必须是数字，而不是 \".\""},
      {false, "visualization=yes", "",
       "--set 的设置 visualization 的值必须是true 或 false，而不是 \"yes\""},
      {false, "region=", "", "--set 的设置 region 的值必须是文字，而不是 \"\""},
      {true, "decay=4,,8", "", "--sweep 的设置 decay 的值必须是整数，而不是 \"\""},
      {true, "decay=4,8,", "", "--sweep 的设置 decay 的值必须是整数，而不是 \"\""},
      {true, "decay=4,x", "", "--sweep 的设置 decay 的值必须是整数，而不是 \"x\""},
      {true, "region=USA,CHN,USA", "", "--sweep 的设置 region 的值 \"USA\" 给了两次"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    SettingsPlan plan;
    Status s = c.sweep ? AddSweep(c.arg, &plan) : AddSet(c.arg, &plan);
    // An empty error marks a case that must parse; its plan is compared in JSON form.
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.failure();
      EXPECT_EQ(json::WriteCompact(ToJson(plan)), c.plan);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.failure(), c.error);
      // A refused option leaves nothing behind. In "decay=4,x" the 4 is good, but it must not
      // enter the plan before the x is found to be bad.
      EXPECT_TRUE(plan.empty());
    }
  }
}

TEST(AddSetAndSweep, RepeatedNames) {
  SettingsPlan plan;
  ASSERT_TRUE(AddSet("decay=4", &plan).ok());
  ASSERT_TRUE(AddSet("region=CHN", &plan).ok());
  ASSERT_TRUE(AddSet("decay=6", &plan).ok());  // the last of a name counts
  ASSERT_TRUE(AddSweep("universe=A,B", &plan).ok());
  // A second sweep of one name is refused, unlike a second --set, which replaces the first.
  Status twice = AddSweep("universe=C", &plan);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.failure(), "--sweep 的设置 universe 给了两次");
  // The later decay took the place of the earlier one, so it still stands before region, and the
  // refused sweep left A and B as they were.
  EXPECT_EQ(json::WriteCompact(ToJson(plan)),
            R"({"set":{"decay":6,"region":"CHN"},"sweep":{"universe":["A","B"]}})");
  EXPECT_EQ(PlanOptionsText(plan), "--set decay=6 --set region=CHN --sweep universe=A,B");
  // Kept in the history's options and read back by --resume.
  Result<SettingsPlan> back = DecodeSettingsPlan(Parse(json::WriteCompact(ToJson(plan))));
  ASSERT_TRUE(back.ok()) << back.failure();
  EXPECT_TRUE(back.value() == plan);
  // Members other than set and sweep are passed over, so options stored without either give an
  // empty plan.
  EXPECT_TRUE(DecodeSettingsPlan(Parse(R"({"parallel":1,"resume":false})")).value().empty());
  // Reading back checks the values again: text for a whole number, a sweep without values and an
  // unknown name are all refused.
  EXPECT_FALSE(DecodeSettingsPlan(Parse(R"({"set":{"decay":"4"}})")).ok());
  EXPECT_FALSE(DecodeSettingsPlan(Parse(R"({"sweep":{"decay":[]}})")).ok());
  EXPECT_FALSE(DecodeSettingsPlan(Parse(R"({"set":{"colour":1}})")).ok());
}

// Expansion: each entry once per combination, the first sweep slowest;
// --set below the entry's own settings, the sweep above them; any of the
// twelve settings, those an entry may not change too.
TEST(ExpandEntry, OrderAndPrecedence) {
  SettingsPlan plan;
  for (const char* s : {"decay=4", "delay=0", "region=EUR", "pasteurization=OFF"}) {
    ASSERT_TRUE(AddSet(s, &plan).ok());
  }
  for (const char* s : {"universe=TOP500,TOP1000", "neutralization=MARKET,INDUSTRY,SECTOR"}) {
    ASSERT_TRUE(AddSweep(s, &plan).ok());
  }
  // Two universes times three neutralizations. The --set options do not multiply.
  ASSERT_EQ(plan.Combinations(), 6u);
  // The entry's own: region (wins over --set), universe (replaced by the
  // sweep), delay (not the entry's to change: --set's stands), decay of the
  // wrong kind (ignored: --set's stands).
  const json::Value entry = Parse(
      R"({"expression":"e","settings":{"region":"CHN","universe":"TOP200","delay":1,)"
      R"("decay":"8"},"type":null})");
  std::vector<std::string> seen;
  ExpandEntry(entry, plan, [&](json::Value&& e) {
    EXPECT_EQ(*e.Find("expression"), *entry.Find("expression"));
    // The entry's own settings are handed on as they were, even where the plan overrules them. The
    // merged result goes into the separate member "submitted".
    EXPECT_EQ(*e.Find("settings"), *entry.Find("settings"));
    const SimulationSettings s = SubmittedSettings(e);
    // What SubmittedSettings reads from the expanded entry has to agree with what was written
    // there; otherwise the record and the request could differ.
    EXPECT_EQ(json::WriteCompact(*e.Find("submitted")), json::WriteCompact(ToJson(s)));
    seen.push_back(s.Region + " " + s.Universe + " " + s.Neutralization + " " +
                   std::to_string(s.Delay) + " " + std::to_string(s.Decay) + " " +
                   s.Pasteurization);
  });
  // The last sweep changes fastest. CHN is the entry's own, the universe is the sweep's, and delay
  // 0, decay 4 and OFF come from --set.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "CHN TOP500 MARKET 0 4 OFF", "CHN TOP500 INDUSTRY 0 4 OFF",
                      "CHN TOP500 SECTOR 0 4 OFF", "CHN TOP1000 MARKET 0 4 OFF",
                      "CHN TOP1000 INDUSTRY 0 4 OFF", "CHN TOP1000 SECTOR 0 4 OFF"}));
  // An entry without settings takes --set's.
  EXPECT_EQ(PlannedSettings(nullptr, plan, 5).Region, "EUR");
  // Index 5 is the last of the six combinations, counted from 0. Decay is not swept, so it is 4 in
  // all of them.
  EXPECT_EQ(PlannedSettings(nullptr, plan, 5).Decay, 4);

  // Without a plan the entry goes once, untouched, and is submitted as
  // merged.
  std::vector<json::Value> once;
  ExpandEntry(entry, SettingsPlan(), [&](json::Value&& e) { once.push_back(std::move(e)); });
  ASSERT_EQ(once.size(), 1u);
  // No "submitted" member is added when there is no plan.
  EXPECT_EQ(once[0], entry);
  const SimulationSettings merged = SubmittedSettings(entry);
  EXPECT_EQ(merged.Region, "CHN");
  EXPECT_EQ(merged.Delay, 1);
  // The entry's "8" is text and not a whole number, so it is ignored, and with no --set to fall
  // back on the default of 12 stands.
  EXPECT_EQ(merged.Decay, 12);
}

TEST(SettingsPlan, CombinationsSaturate) {
  SettingsPlan plan;
  // An empty plan still means one submission per entry, so the product starts at 1 and not at 0.
  EXPECT_EQ(plan.Combinations(), 1u);
  // Builds "x=0,1,...,99". The x is cut off again below and the setting's name put in its place;
  // the digits are valid for text and whole-number settings alike.
  std::string many = "x=";
  for (int i = 0; i < 100; ++i) many += (i ? "," : "") + std::to_string(i);
  for (const char* name : {"region", "universe", "neutralization", "pasteurization",
                           "unitHandling", "nanHandling", "language", "instrumentType", "decay",
                           "delay"}) {
    ASSERT_TRUE(AddSweep(name + many.substr(1), &plan).ok());
  }
  EXPECT_EQ(plan.Combinations(), SIZE_MAX);  // 100^10 > 2^64
  // Doubling a count that is already at the limit must stay there and not wrap to a small number.
  EXPECT_EQ(SubmissionCount(2, plan), SIZE_MAX);
  SettingsPlan two;
  ASSERT_TRUE(AddSweep("decay=1,2", &two).ok());
  // The largest count that still fits: SIZE_MAX is odd, so half of it doubled is SIZE_MAX - 1. One
  // entry more would give SIZE_MAX + 1 and is held at the limit.
  EXPECT_EQ(SubmissionCount(SIZE_MAX / 2, two), SIZE_MAX / 2 * 2);
  EXPECT_EQ(SubmissionCount(SIZE_MAX / 2 + 1, two), SIZE_MAX);
  EXPECT_EQ(SubmissionCount(7, SettingsPlan()), 7u);
}

}  // namespace
