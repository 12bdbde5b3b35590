/*
 * Pins down how protocol values that come from outside are read: settings laid over the defaults,
 * and the seconds to wait taken from a Retry-After text. Each test walks a table of inputs, and
 * what they share is the fallback: input that cannot be used raises no error but gives the default
 * setting, or a wait of one second.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json_reader.h"
#include "json_writer.h"

namespace {

TEST(MergeSettings, Overrides) {
  auto merged = [](const std::string& settings) {
    Result<json::Value> v = json::ParseDocument(settings);
    EXPECT_TRUE(v.ok());
    // Compared as compact JSON, so the order of the fields and the form of the numbers count too.
    return json::WriteCompact(ToJson(MergeSettings(&v.value())));
  };
  const std::string defaults = json::WriteCompact(ToJson(SimulationSettings()));
  // The cases show three rules. A number for decay is cut toward zero (4.9 to 4, -2.5 to -2) and
  // held at the 64-bit limit (1e30). A value of the wrong type, such as "0.08" for truncation,
  // keeps the default. Some fields keep their default whatever is given: delay stays 1, and
  // pasteurization stays "ON" against "OFF".
  struct Case {
    std::string settings, expected;
  } cases[] = {
      {R"({"decay": 4.9, "delay": 5, "region": 7})",
       R"({"instrumentType":"EQUITY","region":"USA","universe":"TOP3000","delay":1,"decay":4,)"
       R"("truncation":0.05,"neutralization":"FAST","pasteurization":"ON","unitHandling":"VERIFY",)"
       R"("nanHandling":"ON","language":"FASTEXPR","visualization":false})"},
      {R"({"truncation": "0.08", "universe": "U", "decay": -2.5})",
       R"({"instrumentType":"EQUITY","region":"USA","universe":"U","delay":1,"decay":-2,)"
       R"("truncation":0.05,"neutralization":"FAST","pasteurization":"ON","unitHandling":"VERIFY",)"
       R"("nanHandling":"ON","language":"FASTEXPR","visualization":false})"},
      {R"({"instrumentType":"CRYPTO","region":"CHN","truncation":0.08,"neutralization":"NONE",)"
       R"("pasteurization":"OFF","language":"X","visualization":true,"decay":1e30})",
       R"({"instrumentType":"CRYPTO","region":"CHN","universe":"TOP3000","delay":1,)"
       R"("decay":9223372036854775807,"truncation":0.08,"neutralization":"NONE",)"
       R"("pasteurization":"ON","unitHandling":"VERIFY","nanHandling":"ON","language":"FASTEXPR",)"
       R"("visualization":false})"},
      {R"([{"decay": 4}])", defaults},
      {R"("text")", defaults},
      {"null", defaults},
      {R"({"region": null, "universe": ["U"], "decay": "4"})", defaults},
  };
  for (const Case& c : cases) EXPECT_EQ(merged(c.settings), c.expected) << c.settings;
  EXPECT_EQ(json::WriteCompact(ToJson(MergeSettings(nullptr))), defaults);
}

// The whole text must be a decimal number: a space, an underscore or a hexadecimal form gives 1.
// Too large a number also gives 1, while one too small gives 0; a negative one is kept.
TEST(RetryAfter, Parsing) {
  struct Case {
    std::string value;
    double wait;
  } cases[] = {{"2.5", 2.5}, {"0", 0},     {"-3", -3},    {".5", 0.5},
               {"5.", 5},    {"1E2", 100}, {"+1", 1},     {"1e-400", 0},
               {"0x1p1", 1}, {"1e999", 1}, {"-1e999", 1}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
               {" 2", 1},    {"2 ", 1},    {"1_0", 1},    {"0x10", 1},
               {"e5", 1},    {".", 1},     {"1e", 1},     {"nan(1)", 1},
               {"0x10p0", 1}, {"0X1P1", 1}, {"0x1.8p1", 1}, {"1p1", 1}};
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value), c.wait) << c.value;
  EXPECT_TRUE(std::isinf(ParseRetryAfter("Infinity")));
  // NaN equals nothing, itself included, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(ParseRetryAfter("NaN")));
}

// A 429's wait: always 1 to 60 seconds.
TEST(BusyRetryWait, StaysWithinOneToSixtySeconds) {
  // Numbers are held to the range, 0.5 to 1 and 61 to 60. A written infinity gives 60, but "1e999"
  // gives 1, because a number that overflows counts as unreadable, not as infinite.
  struct Case {
    std::string retryAfter;
    double wait;
  } cases[] = {{"", 1},     {"7", 7},         {"2.5", 2.5},  {"60", 60},   {"61", 60},
               {"0", 1},    {"0.5", 1},       {"-0", 1},     {"-5", 1},    {"inf", 60},
               {"-inf", 1}, {"Infinity", 60}, {"nan", 1},    {"1e999", 1}, {"soon", 1},
               {"Wed, 21 Oct 2015 07:28:00 GMT", 1}};
  for (const Case& k : cases) EXPECT_EQ(BusyRetryWait(k.retryAfter), k.wait) << k.retryAfter;
}

}  // namespace
