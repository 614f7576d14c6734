/*
 * Follows a road grade to the grade sent to the trainer. shape_grade() scales climbs and descents
 * by their own factors, and GradeControl then moves what it sends towards the result no faster
 * than the set rate, going by the times given to set_road() and tick().
 */
#include "ride/grade_control.h"

#include <gtest/gtest.h>

namespace tavrin::ride {
namespace {

// A rate of 0 means no limit.
RideSettings shaping(double climb, double descent, double rate = 0) {
  RideSettings settings;
  settings.climb_factor_pct = climb;
  settings.descent_factor_pct = descent;
  settings.grade_rate_pct_s = rate;
  return settings;
}

struct ShapeCase {
  double road;
  double climb;
  double descent;
  double sent;
};

class Shape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, ScalesEachSideByItsFactor) {
  const auto& c = GetParam();
  EXPECT_DOUBLE_EQ(shape_grade(c.road, shaping(c.climb, c.descent)), c.sent);
}

// A factor of 100 must hand 0.29 through whole: 0.29 * 100 falls just short of 29 in doubles, so
// cutting it to a whole number would lose a hundredth.
INSTANTIATE_TEST_SUITE_P(Cases, Shape,
                         ::testing::Values(ShapeCase{10, 80, 50, 8}, ShapeCase{-10, 80, 50, -5},
                                           ShapeCase{0, 80, 50, 0}, ShapeCase{4.35, 100, 100, 4.35},
                                           ShapeCase{0.29, 100, 0, 0.29}, ShapeCase{-3, 100, 0, 0},
                                           ShapeCase{12, 0, 100, 0}));

TEST(GradeRate, ReachesTheShapedGradeAtTheRateFromTheGradeSentBefore) {
  GradeControl grade;
  grade.configure(shaping(100, 100, 1));
  grade.set_road(0, 0);
  grade.set_road(8, 0);
  EXPECT_DOUBLE_EQ(*grade.sent(), 0);
  for (int i = 1; i <= 40; ++i) {
    grade.tick(i * 0.25);
    EXPECT_NEAR(*grade.sent(), std::min(8.0, i * 0.25), 1e-9) << i;
  }
  EXPECT_FALSE(grade.moving());
  // Down as well, and a new road grade midway goes on from where it is.
  grade.set_road(-2, 10);
  // Two seconds at 1 % a second bring 8 down to 6. The turn towards 7 starts from there and needs
  // one second.
  grade.tick(12);
  EXPECT_DOUBLE_EQ(*grade.sent(), 6);
  grade.set_road(7, 12);
  grade.tick(13);
  EXPECT_DOUBLE_EQ(*grade.sent(), 7);
}

TEST(GradeRate, TheFirstGradeAndAnyWithoutALimitGoAsTheyAre) {
  GradeControl grade;
  grade.configure(shaping(100, 100, 1));
  grade.set_road(6, 0);
  EXPECT_DOUBLE_EQ(*grade.sent(), 6);
  grade.configure(shaping(100, 100, 0));
  // Under the old limit this would have sent 5.9, only 0.1 s after the 6.
  grade.set_road(-4, 0.1);
  EXPECT_DOUBLE_EQ(*grade.sent(), -4);
  EXPECT_FALSE(grade.moving());
}

}  // namespace
}  // namespace tavrin::ride
