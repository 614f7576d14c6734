#pragma once
#include <optional>

#include "core/util/road_physics.h"

namespace tavrin::ble::stack::sim {

// What a test scripts on a simulated rider; a field left out keeps its
// value.
struct RiderScript {
  std::optional<double> cadence_rpm;
  // A road speed to hold, or (the inner value empty) none: the speed then
  // follows the pedalling again.
  std::optional<std::optional<double>> speed_kmh;
  std::optional<double> free_power_w;
  std::optional<double> gear_ratio;
};

// Values a test has a device send in place of the rider's for a few
// notifications: a spike, a false zero. A value left out is the rider's.
struct Glitch {
  std::optional<double> power_w;
  std::optional<double> cadence_rpm;
  int samples = 1;
};

// What one notification carries.
struct RiderSample {
  double power_w;
  double cadence_rpm;
};

// The rider on a simulated trainer or sensor. Without a script the rider
// turns the cranks at a steady cadence in one gear (50 × 17 unless scripted,
// on a 700 × 23c wheel, 2.096 m round: 90 rpm is 33.3 km/h), and the power is
// what the trainer makes of it: its ERG target; in simulation mode what the
// road takes at that speed; else what the rider pushes freely. A flywheel
// that the rider speeds up and the road slows down would make the speed
// follow the power instead; until then the cadence sets it.
struct TrainerRider {
  static constexpr double STANDARD_GEAR_RATIO = 50.0 / 17.0;
  static constexpr double WHEEL_CIRCUMFERENCE_M = 2.096;
  // What the brake holds at most; a steep road at a scripted speed past it
  // is held there, as a real trainer tops out.
  static constexpr double MAX_BRAKE_POWER_W = 4000.0;

  double free_power_w = 150.0;  // without an ERG target or a road
  double cadence_rpm = 90.0;
  double gear_ratio = STANDARD_GEAR_RATIO;  // the gear the bike stays in
  std::optional<double> scripted_speed_kmh;  // held whatever the cadence
  std::optional<double> erg_target_w;
  std::optional<Road> road;  // simulation mode: the road the trainer was given
  double total_mass_kg = STANDARD_TOTAL_MASS_KG;  // rider and bike, as the trainer was told
  double distance_m = 0.0;
  double elapsed_s = 0.0;
  std::optional<Glitch> glitch;  // test control

  // The ERG target, else the road's power at the rider's speed (a descent
  // that needs none is coasting: 0), else the free power.
  double power_w() const;
  // The scripted speed, else what the cadence gives in the gear.
  double speed_kmh() const;
  void advance(double step_s);
  // The power and cadence of the next notification: the glitch's while it
  // lasts (each call uses one of its samples), else the rider's.
  RiderSample next_sample();
  void apply(const RiderScript& script);
};

// A simulated peripheral that somebody rides: its values follow `rider`.
class Ridden {
 public:
  virtual ~Ridden() = default;
  TrainerRider rider;
};

}  // namespace tavrin::ble::stack::sim
