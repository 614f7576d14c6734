#pragma once
#include <cstdint>
#include <string>

#include "ble/stack/sim/streaming_peripheral.h"
#include "ble/stack/sim/trainer_rider.h"

namespace tavrin::ble::stack::sim {

// A wheel or crank turning at a given rate, as a sensor counts it: whole
// revolutions and the time of the last one.
class TurningCounter {
 public:
  // Moves time on by `step_s` seconds at `revolutions_per_s`.
  void advance(double step_s, double revolutions_per_s);

  std::uint32_t revolutions() const;
  // The last revolution's time in ticks of 1/`ticks_per_s` s, wrapped to 16 bits.
  std::uint16_t last_event(double ticks_per_s) const;

 private:
  double time_s_ = 0.0;
  double position_ = 0.0;  // revolutions with fraction
  double last_event_s_ = 0.0;
};

// A sensor on a bike ridden at a steady speed and cadence, counting its
// wheel and crank revolutions. Both cycling services lay the counters out
// the same way; only the wheel's event time unit differs.
class WheelCrankSensor : public StreamingPeripheral, public Ridden {
 public:
  // The rider holds 30 km/h until a test scripts otherwise.
  WheelCrankSensor(std::string address, std::string name, std::string service, std::string characteristic,
                   FixedValue feature);

  double wheel_circumference_m = 2.096;  // test control
  // Test control: this many notifications repeat the counters sent last, as
  // a sensor does that has seen no new revolution.
  int stale_events = 0;

 protected:
  // Turns the wheel and the crank on by `step_s` seconds.
  void turn(double step_s);
  // Wheel revolution data: 32-bit revolutions, last event in 1/`ticks_per_s` s.
  void append_wheel_data(Bytes& out, double ticks_per_s) const;
  // Crank revolution data: 16-bit revolutions, last event in 1/1024 s.
  void append_crank_data(Bytes& out) const;

 private:
  TurningCounter wheel_;
  TurningCounter crank_;
  // What the notifications carry.
  TurningCounter sent_wheel_;
  TurningCounter sent_crank_;
};

}  // namespace tavrin::ble::stack::sim
