#include "figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

// Each of the 22 fields has one entry, holding exactly one of the two kinds,
// under a name of its own; a number's entry is found from its field.
TEST(Figures, EachFieldOnce) {
  // Pointers to members have no order: held in lists.
  std::vector<std::optional<double> PerformanceMetrics::*> numbers;
  std::vector<std::optional<std::string> PerformanceMetrics::*> dates;
  std::set<std::string> names, members, zh, en;
  for (const Figure& f : Figures()) {
    EXPECT_NE(f.number == nullptr, f.date == nullptr) << f.name;
    if (f.IsNumber()) {
      EXPECT_EQ(std::count(numbers.begin(), numbers.end(), f.number), 0) << f.name;
      numbers.push_back(f.number);
      EXPECT_EQ(&FigureOf(f.number), &f) << f.name;
    } else {
      EXPECT_EQ(std::count(dates.begin(), dates.end(), f.date), 0) << f.name;
      dates.push_back(f.date);
    }
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_TRUE(members.insert(std::string(f.group) + "." + f.member).second) << f.name;
    // Its column's heading, its own in each language.
    EXPECT_TRUE(zh.insert(Say(Language::kZh, f.heading)).second) << f.name;
    EXPECT_TRUE(en.insert(Say(Language::kEn, f.heading)).second) << f.name;
  }
  EXPECT_EQ(numbers.size(), 20u);
  EXPECT_EQ(dates.size(), 2u);
}

// The members read from the platform's answer: each group once, its
// members in the table's order.
TEST(Figures, EachPlatformGroupOnce) {
  std::set<std::string> groups;
  size_t members = 0;
  for (const auto& [group, names] : FigureMembers()) {
    EXPECT_TRUE(groups.insert(group).second) << group;
    members += names.size();
  }
  EXPECT_EQ(groups, (std::set<std::string>{"", "returns", "riskAdjustment", "quantiles"}));
  EXPECT_EQ(members, Figures().size());
}

}  // namespace
