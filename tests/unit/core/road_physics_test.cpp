#include "core/util/road_physics.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace tavrin;

namespace {

struct RoadCase {
  const char* name;
  double speed_mps;
  double mass_kg;
  Road road;
  double watts;
};

// Worked by hand from (m g (sin θ + Crr cos θ) + ½ Cw (v + w)|v + w|) v.
const RoadCase ROADS[] = {
    // 85 × 9.80665 × 0.004 × 10 = 33.34 W rolling, ½ × 0.51 × 10³ = 255 W air.
    {"flat, still air", 10.0, 85.0, {0.0, 0.004, 0.51, 0.0}, 288.3426},
    {"5 % climb", 5.0, 85.0, {5.0, 0.004, 0.51, 0.0}, 256.6568},
    {"5 % climb, heavier rider", 5.0, 120.0, {5.0, 0.004, 0.51, 0.0}, 349.2140},
    {"5 % climb, light rider on smooth tyres", 5.0, 60.0, {5.0, 0.0004, 0.51, 0.0}, 179.9665},
    {"flat into a 5 m/s head wind", 8.0, 85.0, {0.0, 0.004, 0.51, 5.0}, 371.4341},
    {"a tail wind faster than the rider pushes", 5.0, 85.0, {0.0, 0.004, 0.51, -10.0}, -15.2037},
    {"an 8 % descent without drag", 15.0, 85.0, {-8.0, 0.004, 0.0, 0.0}, -947.2381},
    {"standing still on a climb", 0.0, 85.0, {10.0, 0.004, 0.51, 3.0}, 0.0},
    // A 100 % grade rises at 45°: sin 45°, not the grade itself.
    {"a wall", 4.0, 85.0, {100.0, 0.004, 0.51, 0.0}, 2383.4293},
    {"30 km/h on the simulated trainer's defaults", 30.0 / 3.6, 85.0, {0.0, 0.005, 0.35, 0.0}, 136.0050},
};

TEST(RoadPhysics, PowerHoldsTheSpeedAgainstGravityRollingAndAir) {
  for (const auto& c : ROADS) EXPECT_NEAR(road_power_w(c.speed_mps, c.mass_kg, c.road), c.watts, 1e-3) << c.name;
}

TEST(RoadPhysics, TheStandardMassIsARiderAndABike) {
  EXPECT_EQ(STANDARD_TOTAL_MASS_KG, 85.0);
  EXPECT_EQ(STANDARD_TOTAL_MASS_KG, STANDARD_RIDER_MASS_KG + STANDARD_BIKE_MASS_KG);
  // A road left at its defaults is the FE-C profile's: flat, Crr 0.004,
  // 0.51 kg/m, no wind.
  const Road defaults;
  EXPECT_NEAR(road_power_w(10.0, STANDARD_TOTAL_MASS_KG, defaults), 288.3426, 1e-3);
}

}  // namespace
