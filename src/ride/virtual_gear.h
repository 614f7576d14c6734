#pragma once
#include <optional>

#include "core/util/road_physics.h"

namespace tavrin::ride {

// Below this the cadence says little about the gear (a rider starting or
// stopping): the grade is worked out at a usual one instead.
inline constexpr double MIN_GEAR_CADENCE_RPM = 20;
inline constexpr double USUAL_CADENCE_RPM = 90;
// The steepest grade either way that goes to a trainer for a gear; past it
// a trainer's brake is at its end anyway.
inline constexpr double MAX_GEAR_GRADE_PCT = 100;

// What the rider rides and what the trainer knows of it.
struct GearRide {
  std::optional<double> cadence_rpm;  // none: no source has a recent one
  double virtual_ratio;
  double real_ratio;
  double wheel_circumference_m;
  Road road;                 // the road grade to ride, with the rolling and wind resistance sent
  double rider_mass_kg;      // rider and bike, on the virtual road
  double trainer_mass_kg;    // rider and bike, as the trainer's own physics takes them
};

// The speed at `cadence_rpm` in gear `ratio` on a wheel that goes
// `circumference_m` round, m/s.
double gear_speed_mps(double cadence_rpm, double ratio, double circumference_m);

// The power the virtual gear needs: the road's power at the speed the
// cadence gives in that gear, W (negative where the road gives more).
double gear_power_w(const GearRide& ride);

// The grade to send so that the trainer's own physics, at the speed its
// flywheel turns (the cadence through the real gear), resists with the
// power the virtual gear needs. Solved in closed form:
// m g (sin θ + Crr cos θ) = P / v − drag(v), and sin θ + Crr cos θ =
// √(1 + Crr²) sin(θ + atan Crr). Held to ±MAX_GEAR_GRADE_PCT.
double gear_grade_pct(const GearRide& ride);

}  // namespace tavrin::ride
