/*
 * Checks the grade sent to a trainer so that its resistance feels like a virtual gear other than
 * the real one on the bike. gear_power_w gives the power the road takes at the virtual gear's
 * speed, and gear_grade_pct finds the grade at which the trainer, turning at the real gear's
 * speed, takes the same power. The tests put the sent grade back through road_power_w and compare
 * the two.
 */
#include "ride/virtual_gear.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ride/gears.h"

namespace tavrin::ride {
namespace {

constexpr double WHEEL_M = 2.096;
constexpr double REAL = 50.0 / 17.0;

// The masses are separate because the trainer computes with the mass it was told, which need not
// be the rider's.
GearRide ride(double rpm, double virtual_ratio, double real_ratio, double grade, double rider_kg = 85,
              double trainer_kg = 85) {
  return GearRide{rpm, virtual_ratio, real_ratio, WHEEL_M, Road{.grade_pct = grade, .crr = 0.004},
                  rider_kg, trainer_kg};
}

// What the trainer resists with at the grade sent, at its flywheel's speed.
double trainer_power_w(const GearRide& r, double sent_pct) {
  Road road = r.road;
  road.grade_pct = sent_pct;
  // Must mirror the choice of cadence in the code under test, or the two powers would be taken at
  // different speeds.
  const double rpm = r.cadence_rpm && *r.cadence_rpm >= MIN_GEAR_CADENCE_RPM ? *r.cadence_rpm : USUAL_CADENCE_RPM;
  return road_power_w(gear_speed_mps(rpm, r.real_ratio, WHEEL_M), r.trainer_mass_kg, road);
}

TEST(GearSpeed, CadenceThroughTheRatioOnTheWheel) {
  // 90 rpm in 50 x 17 on a 2.096 m wheel is the familiar 33.3 km/h.
  EXPECT_NEAR(gear_speed_mps(90, REAL, WHEEL_M) * 3.6, 33.29, 0.01);
}

TEST(GearPower, TheRoadsPowerAtTheGearsSpeed) {
  // 60 rpm in 0.75 is 1.572 m/s; 10 % for 85 kg takes 82.9 N of gravity.
  const double p = gear_power_w(ride(60, 0.75, REAL, 10));
  // In numbers: 82.9 N of gravity, 3.3 N of rolling resistance and 0.6 N of air make 86.9 N, which
  // at 1.572 m/s is about 137 W.
  EXPECT_NEAR(p, 1.572 * (85 * 9.80665 * (std::sin(std::atan(0.1)) + 0.004 * std::cos(std::atan(0.1))) +
                          0.5 * 0.51 * 1.572 * 1.572),
              0.1);
  EXPECT_LT(p, 200);
}

struct Case {
  double rpm;
  double virtual_ratio;
  double real_ratio;
  double grade;
  double rider_kg;
  double trainer_kg;
};
class Grade : public ::testing::TestWithParam<Case> {};

TEST_P(Grade, MakesTheTrainersPowerWhatTheGearNeeds) {
  const auto& c = GetParam();
  const auto r = ride(c.rpm, c.virtual_ratio, c.real_ratio, c.grade, c.rider_kg, c.trainer_kg);
  const double sent = gear_grade_pct(r);
  // A grade held at the limit no longer matches the power, so the comparison below only means
  // something inside it.
  ASSERT_LT(std::fabs(sent), MAX_GEAR_GRADE_PCT);
  EXPECT_NEAR(trainer_power_w(r, sent), gear_power_w(r), 1e-6 * std::max(1.0, std::fabs(gear_power_w(r))));
}

INSTANTIATE_TEST_SUITE_P(Cases, Grade,
                         ::testing::Values(Case{90, 0.75, REAL, 0, 85, 85}, Case{90, 4.5, REAL, 0, 85, 85},
                                           Case{90, 2.0, 34.0 / 28.0, 0, 85, 85}, Case{60, 1.2, REAL, 8, 85, 85},
                                           Case{100, 3.0, REAL, -4, 85, 85}, Case{75, 2.5, 2.0, 3, 95, 85},
                                           Case{85, 1.5, 4.0, 12, 70, 70}));

TEST(Grade, TheRealGearAsTheVirtualOneSendsTheRoad) {
  for (const double grade : {-6.0, 0.0, 2.5, 10.0})
    EXPECT_NEAR(gear_grade_pct(ride(90, REAL, REAL, grade)), grade, 1e-9) << grade;
}

TEST(Grade, AHarderGearSendsASteeperGrade) {
  double before = -MAX_GEAR_GRADE_PCT;
  // Relies on default_ratios() running from the easiest gear to the hardest.
  for (const double ratio : default_ratios()) {
    const double sent = gear_grade_pct(ride(90, ratio, REAL, 2));
    EXPECT_GT(sent, before) << ratio;
    before = sent;
  }
}

TEST(Grade, WithoutAUsefulCadenceTheUsualOneStandsIn) {
  const auto at = [](std::optional<double> rpm) {
    auto r = ride(0, 3, REAL, 1);
    r.cadence_rpm = rpm;
    return gear_grade_pct(r);
  };
  for (const auto rpm : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{10.0}})
    EXPECT_DOUBLE_EQ(at(rpm), at(USUAL_CADENCE_RPM));
  EXPECT_NE(at(60.0), at(USUAL_CADENCE_RPM));
}

TEST(Grade, HeldWhereNoTrainerCouldFollow) {
  // The virtual gear is 20 times the real one, and no grade makes up for that, so the result is
  // held at the limit.
  EXPECT_DOUBLE_EQ(gear_grade_pct(ride(120, 10, 0.5, 30)), MAX_GEAR_GRADE_PCT);
  EXPECT_GT(gear_grade_pct(ride(90, 0.3, 5, -30)), -MAX_GEAR_GRADE_PCT - 1e-9);
}

}  // namespace
}  // namespace tavrin::ride
