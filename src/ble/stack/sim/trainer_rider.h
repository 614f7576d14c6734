#pragma once
#include <optional>

namespace tavrin::ble::sim {

// The rider on a simulated trainer: steady pedalling on a flat road, with
// power that follows an ERG target while one is set.
struct TrainerRider {
  double free_power_w = 150.0;  // without an ERG target
  double cadence_rpm = 90.0;
  std::optional<double> erg_target_w;
  double distance_m = 0.0;
  double elapsed_s = 0.0;

  double power_w() const { return erg_target_w.value_or(free_power_w); }
  // Road speed for that power against air drag alone.
  double speed_kmh() const;
  void advance(double step_s);
};

}  // namespace tavrin::ble::sim
