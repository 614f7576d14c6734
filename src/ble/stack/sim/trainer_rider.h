#pragma once
#include <optional>

namespace tavrin::ble::sim {

// What a test scripts on a simulated rider; a field left out keeps its
// value.
struct RiderScript {
  std::optional<double> cadence_rpm;
  // A road speed to hold, or (the inner value empty) none: the speed then
  // follows the pedalling again.
  std::optional<std::optional<double>> speed_kmh;
  std::optional<double> free_power_w;
};

// The rider on a simulated trainer or sensor: steady pedalling on a flat
// road, with power that follows an ERG target while one is set.
struct TrainerRider {
  double free_power_w = 150.0;  // without an ERG target
  double cadence_rpm = 90.0;
  std::optional<double> scripted_speed_kmh;  // held whatever the power
  std::optional<double> erg_target_w;
  double distance_m = 0.0;
  double elapsed_s = 0.0;

  double power_w() const { return erg_target_w.value_or(free_power_w); }
  // The scripted speed, else the road speed for that power against air
  // drag alone.
  double speed_kmh() const;
  void advance(double step_s);
  void apply(const RiderScript& script);
};

// A simulated peripheral that somebody rides: its values follow `rider`.
class Ridden {
 public:
  virtual ~Ridden() = default;
  TrainerRider rider;
};

}  // namespace tavrin::ble::sim
