#include "ble/stack/sim/trainer_rider.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ble::sim {

double TrainerRider::speed_kmh() const {
  // P = k v^3 with k = ½ ρ CdA ≈ 0.5 × 1.2 × 0.32: 150 W rides at about 33 km/h.
  constexpr double drag = 0.192;
  return std::cbrt(std::max(power_w(), 0.0) / drag) * 3.6;
}

void TrainerRider::advance(double step_s) {
  distance_m += speed_kmh() / 3.6 * step_s;
  elapsed_s += step_s;
}

}  // namespace tavrin::ble::sim
