#pragma once
#include "ble/stack/sim/streaming_peripheral.h"

namespace tavrin::ble::sim {

// A hub or crank power meter: Cycling Power service, Cycling Power
// Measurement values with power, wheel data (1/2048 s event times) and crank
// data (1/1024 s).
class PowerMeterPeripheral : public StreamingPeripheral {
 public:
  PowerMeterPeripheral(std::string address, std::string name);

  // Test controls.
  int power_w = 180;
  double speed_kmh = 30.0;
  double cadence_rpm = 90.0;
  double wheel_circumference_m = 2.096;

 protected:
  Bytes next_value(double step_s) override;

 private:
  TurningCounter wheel_;
  TurningCounter crank_;
};

}  // namespace tavrin::ble::sim
