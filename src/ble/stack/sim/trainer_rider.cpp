#include "ble/stack/sim/trainer_rider.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ble::sim {

double TrainerRider::speed_kmh() const {
  if (scripted_speed_kmh) return *scripted_speed_kmh;
  // P = k v^3 with k = ½ ρ CdA ≈ 0.5 × 1.2 × 0.32: 150 W rides at about 33 km/h.
  constexpr double drag = 0.192;
  return std::cbrt(std::max(power_w(), 0.0) / drag) * 3.6;
}

void TrainerRider::advance(double step_s) {
  distance_m += speed_kmh() / 3.6 * step_s;
  elapsed_s += step_s;
}

void TrainerRider::apply(const RiderScript& script) {
  if (script.cadence_rpm) cadence_rpm = *script.cadence_rpm;
  if (script.speed_kmh) scripted_speed_kmh = *script.speed_kmh;
  if (script.free_power_w) free_power_w = *script.free_power_w;
}

}  // namespace tavrin::ble::sim
