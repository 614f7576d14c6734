/*
 * Checks the two limits on JSON text: parse_bounded refuses input nested too deeply, and
 * json_prefix cuts its output at a given length. Small builders make texts of an exact depth or
 * width, so that the cases sit right at the limit and one step past it.
 */
#include "core/util/json.h"

#include <gtest/gtest.h>

#include <string>

using tavrin::Json;
using tavrin::JsonFault;
using tavrin::MAX_JSON_DEPTH;

namespace {

std::string nested_arrays(int depth) {
  const auto n = static_cast<std::size_t>(depth);
  return std::string(n, '[') + std::string(n, ']');
}

// Gives a flat array: wide_array(3) is "[0,0,0]". The count is expected to be at least 1.
std::string wide_array(int items) {
  std::string text = "[0";
  for (int i = 1; i < items; ++i) text += ",0";
  return text + "]";
}

// Nests through values, so nested_objects(2) is {"a":{"a":1}}. The innermost number adds no depth.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<std::size_t>(depth), '}');
  return text;
}

}  // namespace

TEST(ParseBounded, RefusesNestingBeyondTheLimitAndNothingElse) {
  struct Case {
    std::string text;
    JsonFault fault;
  };
  // The object around MAX_JSON_DEPTH - 1 arrays lands exactly on the limit, so both kinds of
  // nesting share one count. Width is not limited.
  for (const auto& [text, fault] : {
           Case{nested_arrays(MAX_JSON_DEPTH), JsonFault::none},
           Case{nested_objects(MAX_JSON_DEPTH), JsonFault::none},
           Case{"{\"watts\":" + nested_arrays(MAX_JSON_DEPTH - 1) + "}", JsonFault::none},
           Case{nested_arrays(MAX_JSON_DEPTH + 1), JsonFault::too_deep},
           Case{nested_objects(MAX_JSON_DEPTH + 1), JsonFault::too_deep},
           Case{"{\"watts\":" + nested_arrays(52000) + "}", JsonFault::too_deep},
           Case{std::string(200000, '['), JsonFault::too_deep},  // refused before the text ends
           Case{wide_array(10000), JsonFault::none},
           Case{"{\"watts\": ", JsonFault::malformed},
           Case{"", JsonFault::malformed},
       }) {
    const auto parsed = tavrin::parse_bounded(text);
    EXPECT_EQ(parsed.fault, fault) << text.substr(0, 80);
    // The value is usable exactly when there is no fault.
    EXPECT_EQ(parsed.value.is_discarded(), fault != JsonFault::none) << text.substr(0, 80);
  }
}

TEST(JsonPrefix, WritesAtMostTheLimit) {
  Json wide = Json::array();
  for (int i = 0; i < 100000; ++i) wide.push_back(i);
  const auto deep = tavrin::parse_bounded(nested_arrays(MAX_JSON_DEPTH)).value;
  struct Case {
    Json value;
    std::string text;
  };
  // The three dots count towards the limit of 80: a quote, 76 letters and the dots make 80. The
  // string with a NUL gives its length explicitly, since a plain literal would end there.
  for (const auto& [value, text] : {
           Case{Json{{"watts", "x"}}, R"({"watts":"x"})"},
           Case{Json(std::string("a\0b", 3)), R"("a\u0000b")"},
           Case{Json(std::string(1000000, 'x')), "\"" + std::string(76, 'x') + "..."},
           Case{wide, "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28..."},
           Case{deep, std::string(MAX_JSON_DEPTH, '[') + std::string(77 - MAX_JSON_DEPTH, ']') + "..."},
           Case{Json{{std::string(500, 'k'), 1}}, "{\"" + std::string(75, 'k') + "..."},
       })
    EXPECT_EQ(tavrin::json_prefix(value, 80), text);
}
