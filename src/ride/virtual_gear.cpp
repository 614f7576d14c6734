#include "ride/virtual_gear.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ride {

namespace {

double cadence_of(const GearRide& ride) {
  const double rpm = ride.cadence_rpm.value_or(0);
  return rpm >= MIN_GEAR_CADENCE_RPM ? rpm : USUAL_CADENCE_RPM;
}

}  // namespace

double gear_speed_mps(double cadence_rpm, double ratio, double circumference_m) {
  return cadence_rpm / 60.0 * ratio * circumference_m;
}

double gear_power_w(const GearRide& ride) {
  const double speed = gear_speed_mps(cadence_of(ride), ride.virtual_ratio, ride.wheel_circumference_m);
  return road_power_w(speed, ride.rider_mass_kg, ride.road);
}

double gear_grade_pct(const GearRide& ride) {
  const double flywheel = gear_speed_mps(cadence_of(ride), ride.real_ratio, ride.wheel_circumference_m);
  // What the trainer's physics takes on a flat road at that speed is the
  // drag and rolling; the rest of the force is gravity's share.
  Road flat = ride.road;
  flat.grade_pct = 0;
  const double weight_n = ride.trainer_mass_kg * GRAVITY_MPS2;
  const double drag_n = road_power_w(flywheel, ride.trainer_mass_kg, flat) / flywheel - weight_n * flat.crr;
  const double force_n = gear_power_w(ride) / flywheel - drag_n;
  const double crr = flat.crr;
  const double s = std::clamp(force_n / (weight_n * std::sqrt(1 + crr * crr)), -1.0, 1.0);
  const double angle = std::clamp(std::asin(s) - std::atan(crr), -std::atan(MAX_GEAR_GRADE_PCT / 100),
                                  std::atan(MAX_GEAR_GRADE_PCT / 100));
  return std::tan(angle) * 100;
}

}  // namespace tavrin::ride
