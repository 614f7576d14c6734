/*
 * Measures movement between successive samples of wrapping counters and converts it to speed or
 * cadence; zero ticks are answered before any division.
 */
#include "ble/codec/revolution_counter.h"

namespace tavrin::ble::codec {

std::optional<RevolutionDelta> RevolutionCounter::update(RevolutionSample sample) {
  if (!last_) {
    last_ = sample;
    return std::nullopt;
  }
  if (sample.event == last_->event) return RevolutionDelta{};
  // Unsigned subtraction absorbs a wrap: with mask 0xFFFF, revolutions going from 65534 to 1 give
  // 3. The cast does the same for event times, 65000 to 500 giving 1036.
  const RevolutionDelta delta{(sample.revolutions - last_->revolutions) & revolutions_mask_,
                              static_cast<std::uint16_t>(sample.event - last_->event)};
  last_ = sample;
  return delta;
}

double wheel_speed_kmh(RevolutionDelta delta, double wheel_circumference_m, double ticks_per_s) {
  if (delta.ticks == 0) return 0.0;
  const double seconds = delta.ticks / ticks_per_s;
  return delta.revolutions * wheel_circumference_m * 3.6 / seconds;
}

std::int64_t crank_cadence_rpm(RevolutionDelta delta, double ticks_per_s) {
  if (delta.ticks == 0) return 0;
  const double seconds = delta.ticks / ticks_per_s;
  return static_cast<std::int64_t>(delta.revolutions * 60.0 / seconds);
}

}  // namespace tavrin::ble::codec
