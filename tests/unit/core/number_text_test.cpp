// Numbers in text: the log form and the JSON form.
#include "core/util/number_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

struct NumberCase {
  double value;
  std::string log_text;
  std::string json_text;
};

TEST(NumberText, AlwaysShowsAFractionOrAnExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {10.0, "10.0", "10.0"},   {30.0, "30.0", "30.0"}, {0.0, "0.0", "0.0"},       {-1.0, "-1.0", "-1.0"},
      {0.5, "0.5", "0.5"},      {2.25, "2.25", "2.25"}, {1e-05, "1e-05", "1e-05"}, {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},   {std::nan(""), "nan", "nan"},
      // Where the two forms part: the JSON writer turns to an exponent sooner.
      {1e15, "1000000000000000.0", "1e+15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_text(c.value), c.log_text) << c.log_text;
    EXPECT_EQ(json_number_text(c.value), c.json_text) << c.json_text;
  }
}

}  // namespace
}  // namespace tavrin::testing
