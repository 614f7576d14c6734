#include "core/util/road_physics.h"

#include <cmath>

namespace tavrin {

double road_power_w(double speed_mps, double total_mass_kg, const Road& road) {
  const double slope = std::atan(road.grade_pct / 100.0);
  const double weight_n = total_mass_kg * GRAVITY_MPS2;
  const double gravity_n = weight_n * std::sin(slope);
  const double rolling_n = weight_n * road.crr * std::cos(slope);
  // Drag goes with the square of the air speed and against it: a tail wind
  // faster than the rider pushes.
  const double air_mps = speed_mps + road.head_wind_mps;
  const double air_n = 0.5 * road.cw_kg_per_m * air_mps * std::abs(air_mps);
  return (gravity_n + rolling_n + air_n) * speed_mps;
}

}  // namespace tavrin
