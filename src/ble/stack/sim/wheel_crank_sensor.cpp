/*
 * Turns a rider's speed and cadence into the counters that cycling sensors send. Each step moves
 * the live counters on and then copies them to the sent ones, unless a stale value is due. The
 * append functions read the copies, so turn() must run first for each value.
 */
#include "ble/stack/sim/wheel_crank_sensor.h"

#include <cmath>

namespace tavrin::ble::stack::sim {

void TurningCounter::advance(double step_s, double revolutions_per_s) {
  const double next = position_ + revolutions_per_s * step_s;
  // From position 0.5 at time 0, one second at 2 revolutions per second reaches 2.5, so the last
  // whole revolution, 2, came at 0.75 s. With no whole revolution passed, the old event time
  // stays; this also keeps a rate of 0 from reaching the division.
  if (std::floor(next) > std::floor(position_))
    last_event_s_ = time_s_ + (std::floor(next) - position_) / revolutions_per_s;
  position_ = next;
  time_s_ += step_s;
}

std::uint32_t TurningCounter::revolutions() const {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::floor(position_)) & 0xFFFFFFFFu);
}

std::uint16_t TurningCounter::last_event(double ticks_per_s) const {
  // At 1024 ticks per second, an event at 65 s is tick 66560, which wraps to 1024.
  return static_cast<std::uint16_t>(std::llround(last_event_s_ * ticks_per_s) & 0xFFFF);
}

WheelCrankSensor::WheelCrankSensor(std::string address, std::string name, std::string service,
                                   std::string characteristic, FixedValue feature)
    : StreamingPeripheral(std::move(address), std::move(name), std::move(service), std::move(characteristic),
                          std::move(feature)) {
  rider.scripted_speed_kmh = 30.0;
}

void WheelCrankSensor::turn(double step_s) {
  wheel_.advance(step_s, rider.speed_kmh() / 3.6 / wheel_circumference_m);
  crank_.advance(step_s, rider.cadence_rpm / 60.0);
  // The wheel and crank turn on all the same: the sensor only missed them.
  if (stale_events > 0) {
    --stale_events;
    return;
  }
  sent_wheel_ = wheel_;
  sent_crank_ = crank_;
}

void WheelCrankSensor::append_wheel_data(Bytes& out, double ticks_per_s) const {
  append_le32(out, sent_wheel_.revolutions());
  append_le16(out, sent_wheel_.last_event(ticks_per_s));
}

void WheelCrankSensor::append_crank_data(Bytes& out) const {
  constexpr double CRANK_TICKS_PER_S = 1024.0;
  append_le16(out, static_cast<std::uint16_t>(sent_crank_.revolutions() & 0xFFFF));
  append_le16(out, sent_crank_.last_event(CRANK_TICKS_PER_S));
}

}  // namespace tavrin::ble::stack::sim
