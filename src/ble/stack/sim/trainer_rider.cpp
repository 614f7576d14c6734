/*
 * Works out a simulated rider's power, speed and distance. Power and speed are computed at each
 * call, so a new cadence, gear or road shows at once, while distance and time build up in
 * advance(). A glitch alters the samples sent but not the rider's own values.
 */
#include "ble/stack/sim/trainer_rider.h"

#include <algorithm>

namespace tavrin::ble::stack::sim {

double TrainerRider::power_w() const {
  if (erg_target_w) return *erg_target_w;
  if (road) return std::clamp(road_power_w(speed_kmh() / 3.6, total_mass_kg, *road), 0.0, MAX_BRAKE_POWER_W);
  return free_power_w;
}

double TrainerRider::speed_kmh() const {
  if (scripted_speed_kmh) return *scripted_speed_kmh;
  return cadence_rpm / 60.0 * gear_ratio * WHEEL_CIRCUMFERENCE_M * 3.6;
}

void TrainerRider::advance(double step_s) {
  distance_m += speed_kmh() / 3.6 * step_s;
  elapsed_s += step_s;
}

RiderSample TrainerRider::next_sample() {
  RiderSample sample{power_w(), cadence_rpm};
  if (!glitch) return sample;
  sample = {glitch->power_w.value_or(sample.power_w), glitch->cadence_rpm.value_or(sample.cadence_rpm)};
  // A count of 2 alters this sample and the next; a count of 0 still alters one.
  if (--glitch->samples <= 0) glitch.reset();
  return sample;
}

void TrainerRider::apply(const RiderScript& script) {
  if (script.cadence_rpm) cadence_rpm = *script.cadence_rpm;
  if (script.speed_kmh) scripted_speed_kmh = *script.speed_kmh;
  if (script.free_power_w) free_power_w = *script.free_power_w;
  if (script.gear_ratio) gear_ratio = *script.gear_ratio;
}

}  // namespace tavrin::ble::stack::sim
