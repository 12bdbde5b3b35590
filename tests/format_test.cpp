/*
 * Checks the text forms of durations, fixed-decimal numbers and local timestamps against exact
 * strings. The number tables concentrate on rounding ties and non-finite values, while the
 * timestamp tests change the process-wide TZ variable and put it back at the end.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// Minutes are split off before the seconds are rounded, so 119.996 leaves 59.996 and prints as
// 1分60.00秒, with no carry into the minutes.
TEST(FormatTime, Table) {
  struct Case {
    double seconds;
    std::string text;
  } cases[] = {
      {0, "0.00秒"},
      {59.994, "59.99秒"},
      {59.996, "60.00秒"},
      {60, "1分0.00秒"},
      {119.996, "1分60.00秒"},
      {125.5, "2分5.50秒"},
      {1.125, "1.12秒"},
      {3600, "60分0.00秒"},
      // Found by fuzzing: no undefined conversion for values without whole minutes.
      {NAN, "NaN秒"},
      {INFINITY, "+Inf秒"},
      {1e300 * 1e10, "+Inf秒"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTime(c.seconds), c.text) << c.seconds;
}

// 1.125 and 0.375 are exact in binary, hence true ties, and go to the even digit: 1.12 and 0.38.
TEST(FormatFixed, Table) {
  struct Case {
    double in;
    int decimals;
    std::string out;
  } cases[] = {
      {1.125, 2, "1.12"},    {0.375, 2, "0.38"},
      {2.5, 2, "2.50"},      {1.23456, 4, "1.2346"},
      {-0.1, 4, "-0.1000"},  {0.00005, 4, "0.0001"},
      {0.0, 2, "0.00"},      {1e22, 2, "10000000000000000000000.00"},
      {INFINITY, 2, "+Inf"}, {-INFINITY, 2, "-Inf"},
      {NAN, 2, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFixed(c.in, c.decimals), c.out) << c.in;
}

TEST(LocalTimestamp, Form) {
  std::string t = LocalTimestamp(std::time(nullptr));
  // Fatal on a mismatch, since the checks below index up to t[16].
  ASSERT_EQ(t.size(), 19u) << t;
  for (size_t i : {4, 7}) EXPECT_EQ(t[i], '-') << t;
  EXPECT_EQ(t[10], ' ') << t;
  for (size_t i : {13, 16}) EXPECT_EQ(t[i], ':') << t;
}

TEST(LocalTimestamp, InTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string was = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LocalTimestamp(1700000000), "2023-11-14 22:13:20");
  ::setenv("TZ", "CST-8", 1);  // POSIX form: eight hours east, no zone file
  ::tzset();
  EXPECT_EQ(LocalTimestamp(1700000000), "2023-11-15 06:13:20");
  if (saved != nullptr) {
    ::setenv("TZ", was.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
