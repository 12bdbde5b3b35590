/*
 * Checks the text that ValueText gives for JSON values, from scalars to nested arrays and objects,
 * by running a table of values against exact strings.
 */
#include "value_text.h"

#include <gtest/gtest.h>

#include <string>

#include "json_value.h"

using json::Value;

namespace {

// Lets objects nest inline in the table; an empty list gives the one expected as map[].
Value Obj(std::initializer_list<json::Member> members) { return Value(json::Object(members)); }

// Numbers pin both switches to exponent form: 123456.7 stays plain but 1e6 becomes 1e+06, and
// 0.0001 stays plain but 1.5e-5 does not.
TEST(ValueText, DefaultTextForm) {
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {Value("text"), "text"},
      {Value(), "<nil>"},
      {Value(false), "false"},
      {Value(4.0), "4"},
      {Value(0.05), "0.05"},
      {Value(123456.0), "123456"},
      {Value(123456.7), "123456.7"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1.5e-5), "1.5e-05"},
      {Value(0.0001), "0.0001"},
      {Value(1e21), "1e+21"},
      {Value(1e100), "1e+100"},
      {Value(-0.0), "-0"},
      {Value(-2.5), "-2.5"},
      {Value(json::Array{Value(1), Obj({}), Value(), Value(true), Value("a b")}),
       "[1 map[] <nil> true a b]"},
      // Members in byte order of name; the last member of a name wins.
      {Obj({{"b", Value(2)}, {"a", Value("x")}, {"b", Value(3)}}), "map[a:x b:3]"},
      {Obj({{"expression", Value("X")},
            {"settings", Obj({{"decay", Value(4.0)}})},
            {"type", Value("REGULAR")}}),
       "map[expression:X settings:map[decay:4] type:REGULAR]"},
      {Obj({{"b", Value()}, {"B", Value()}, {"中", Value()}, {"a", Value()}}),
       "map[B:<nil> a:<nil> b:<nil> 中:<nil>]"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.in), c.out);
}

}  // namespace
