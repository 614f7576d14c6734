/*
 * Covers the virtual gears: the table of ratios, the checks on what a user may enter, shifting,
 * the gear to start in and the stored form. The refuse functions return a message that names the
 * field, or nothing when the value is fine. A gear is an index into the rising table, so 0 is the
 * easiest, and both shifting and the starting gear stay inside it.
 */
#include "ride/gears.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tavrin::ride {
namespace {

// From 0.75 to 4.5 is six times harder in 23 steps, so each step multiplies the ratio by about
// 1.081. The 0.003 leaves room for ratios kept to three decimals.
TEST(DefaultGears, TwentyFourRisingFromAboutThreeQuartersToFourAndAHalf) {
  const auto ratios = default_ratios();
  ASSERT_EQ(ratios.size(), 24u);
  EXPECT_DOUBLE_EQ(ratios.front(), 0.75);
  EXPECT_DOUBLE_EQ(ratios.back(), 4.5);
  EXPECT_FALSE(refuse_ratios(ratios, "ratios"));
  // Each step is the same share harder: no gap a rider feels as a jump.
  for (std::size_t i = 2; i < ratios.size(); ++i)
    EXPECT_NEAR(ratios[i] / ratios[i - 1], ratios[1] / ratios[0], 0.003) << i;
}

TEST(Drivetrain, EveryPairEasiestFirstAndASharedRatioOnce) {
  // Four pairs make three gears, rounded to three decimals: 34/25 = 1.36 is the easiest and 50/17
  // = 2.941 the hardest.
  EXPECT_EQ(ratios_of({34, 50}, {17, 25}), (std::vector<double>{1.36, 2.0, 2.941}));
  // 34/17 and 50/25, and 36/18 and 34/17 below, are both 2.
  EXPECT_EQ(ratios_of({36, 34}, {18, 17}), (std::vector<double>{1.889, 2.0, 2.118}));
}

struct Refusal {
  std::vector<double> ratios;
  const char* message;
};
class RefusedTable : public ::testing::TestWithParam<Refusal> {};
TEST_P(RefusedTable, NamesTheFieldAndWhy) {
  EXPECT_EQ(refuse_ratios(GetParam().ratios, "ratios").value_or("accepted"), GetParam().message);
}
// The range is answered before the order: 1, 0, 2 also falls, but is refused for its 0. NaN gets
// the range message too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTable,
    ::testing::Values(Refusal{{}, "ratios must not be empty"},
                      Refusal{{1, 0, 2}, "ratios must be above 0 and at most 10"},
                      Refusal{{0, 1}, "ratios must be above 0 and at most 10"},
                      Refusal{{-1, 1}, "ratios must be above 0 and at most 10"},
                      Refusal{{1, 2, 1.5}, "ratios must rise from the easiest gear to the hardest"},
                      Refusal{{1, 1}, "ratios must rise from the easiest gear to the hardest"},
                      Refusal{{1, 11}, "ratios must be above 0 and at most 10"},
                      Refusal{{std::nan(""), 1}, "ratios must be above 0 and at most 10"},
                      Refusal{{0.5}, "accepted"}));

TEST(Teeth, WholeAndInRange) {
  EXPECT_FALSE(refuse_teeth({34, 50}, "chainrings"));
  // Empty, zero, a fraction, too many teeth and a negative count. Only the start of the message is
  // compared, and "accepted" would fail it.
  for (const auto& bad : std::vector<std::vector<double>>{{}, {0}, {12.5}, {101}, {-11}})
    EXPECT_EQ(refuse_teeth(bad, "cogs").value_or("accepted").substr(0, 4), "cogs");
}

TEST(Settings, BoundsNameTheField) {
  EXPECT_FALSE(refuse_gear_setting("real_ratio", 2.94));
  EXPECT_EQ(*refuse_gear_setting("real_ratio", 0), "real_ratio must be from 0.1 to 10");
  EXPECT_EQ(*refuse_gear_setting("wheel_circumference_m", 4), "wheel_circumference_m must be from 0.5 to 3.5");
  EXPECT_EQ(*refuse_gear_setting("erg_step_w", -1), "erg_step_w must be from 0 to 100");
  // GearSettings has an index, yet it cannot be set by this route.
  EXPECT_EQ(*refuse_gear_setting("index", 1), "index is not a gear setting");
}

struct Shift {
  int index;
  int delta;
  int reached;
};
class Shifting : public ::testing::TestWithParam<Shift> {};
TEST_P(Shifting, HeldToTheTable) {
  EXPECT_EQ(shifted(GetParam().index, GetParam().delta, 24), GetParam().reached);
}
// The last index of 24 gears is 23. The sum 3 + 2147483647 does not fit an int, so the shift has
// to be held to the table without forming it as one.
INSTANTIATE_TEST_SUITE_P(Cases, Shifting,
                         ::testing::Values(Shift{5, 1, 6}, Shift{5, -2, 3}, Shift{0, -1, 0}, Shift{23, 1, 23},
                                           Shift{20, 10, 23}, Shift{3, -2147483647, 0},
                                           Shift{3, 2147483647, 23}));

TEST(Start, TheTablesGearClosestToTheRealOne) {
  auto gears = default_gears();
  // About 2.941. The gear above, 3.048, is 0.107 away and the one below, about 2.820, is 0.121
  // away.
  gears.real_ratio = 50.0 / 17.0;
  const double chosen = gears.ratios[closest_gear(gears)];
  EXPECT_DOUBLE_EQ(chosen, 3.048);
  for (const double other : gears.ratios) EXPECT_GE(std::fabs(other - gears.real_ratio), std::fabs(chosen - gears.real_ratio));
  // Real ratios beyond either end of the table get its end gear.
  gears.real_ratio = 0.2;
  EXPECT_EQ(closest_gear(gears), 0);
  gears.real_ratio = 9;
  EXPECT_EQ(closest_gear(gears), 23);
}

TEST(Stored, RoundTripsAndAHandEditedMemberKeepsItsDefault) {
  GearSettings gears;
  gears.ratios = {1, 2, 3};
  gears.real_ratio = 2.5;
  gears.wheel_circumference_m = 2.1;
  gears.erg_step_w = 10;
  gears.index = 2;
  EXPECT_EQ(gears_from_stored(gears_to_json(gears)), gears);

  // Ratios that fall, text for a number, a wheel over 3.5 m and an index past the table: each is
  // dropped for its default, and none makes the load fail.
  const auto edited = gears_from_stored(
      Json{{"ratios", {3, 2}}, {"real_ratio", "x"}, {"wheel_circumference_m", 9}, {"index", 30}});
  EXPECT_EQ(edited, default_gears());
  EXPECT_EQ(gears_from_stored(Json::array()), default_gears());
  // No gear chosen is stored as null, since 0 would mean the easiest gear.
  EXPECT_EQ(gears_to_json(default_gears())["index"], Json(nullptr));
}

}  // namespace
}  // namespace tavrin::ride
