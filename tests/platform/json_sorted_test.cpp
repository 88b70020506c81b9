/*
 * Checks AppendSorted, which re-encodes one JSON value with the members of each object in byte
 * order of their names. Two tables drive it: one of accepted values with their exact output, one
 * of input that must be refused. Both tests start from a string that already holds text, so they
 * also show what happens to the caller's buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/writer.hpp"

namespace {

TEST(JsonSorted, ReencodesOneValue) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even neighbour,
  // 2^53.
  const std::vector<Case> cases = {
      {"members sorted at every level", R"({"b":1,"a":{"d":[3,{"z":0,"y":null}],"c":"x"}})",
       R"({"a":{"c":"x","d":[3,{"y":null,"z":0}]},"b":1})"},
      {"a repeated name keeps its last value", R"({"a":1,"b":2,"a":{"x":3}})", R"({"a":{"x":3},"b":2})"},
      {"names in byte order, not by letter", R"({"\u00e9":1,"z":2,"Z":3,"a":4})",
       "{\"Z\":3,\"a\":4,\"z\":2,\"\xC3\xA9\":1}"},
      {"blanks around and between tokens", " \n\t{ \"a\" : [ 1 , true , false , null ] }\r\n ",
       R"({"a":[1,true,false,null]})"},
      {"empty containers", R"({"o":{},"a":[]})", R"({"a":[],"o":{}})"},
      {"whole number above 2^53 read as a double", "[9007199254740993]", "[9007199254740992]"},
      {"numbers in their shortest form", "[1.0,1E2,-0,0.1e1,1e21,1e20,0.0000001,0.000001,123456789012345678901234]",
       "[1,100,-0,1,1e+21,100000000000000000000,1e-7,0.000001,1.2345678901234569e+23]"},
      {"escapes in strings", R"(["<a&b>","\u2028\u2029","\u0001\n","\/"])",
       R"(["\u003ca\u0026b\u003e","\u2028\u2029","\u0001\n","/"])"},
      {"invalid UTF-8 becomes U+FFFD", "[\"a\xFFz\",\"\xF0\x9F\x98\x80\"]",
       "[\"a\xEF\xBF\xBDz\",\"\xF0\x9F\x98\x80\"]"},
      {"a scalar alone", " \"x\" ", "\"x\""},
      {"null alone", "null", "null"},
  };
  for (const auto& tc : cases) {
    // Output that replaced the string instead of extending it would lose this prefix.
    std::string out = "pre:";
    EXPECT_TRUE(platform::json::AppendSorted(out, tc.in)) << tc.name;
    EXPECT_EQ(out, "pre:" + tc.want) << tc.name;
  }
}

TEST(JsonSorted, RefusesWhatIsNotOneValue) {
  // 1e400 and -1e309 are well-formed JSON numbers but lie outside the range of a double.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "<html><body>Unauthorized</body></html>",
      "{\"a\":1} x",
      "{\"a\":1}{}",
      "{\"a\":",
      "[1e400]",
      "-1e309",
      "{\"a\":1,}",
      "'x'",
  };
  for (const auto& in : cases) {
    // Must survive even a late failure: in {"a":1} x a whole value precedes the stray x.
    std::string out = "keep";
    EXPECT_FALSE(platform::json::AppendSorted(out, in)) << in;
    EXPECT_EQ(out, "keep") << in;
  }
}

}  // namespace
