#pragma once
#include "ble/stack/sim/wheel_crank_sensor.h"

namespace tavrin::ble::sim {

// A hub or crank power meter: Cycling Power service, Cycling Power
// Measurement values with power, wheel data (1/2048 s event times) and crank
// data (1/1024 s); its Cycling Power Feature (both kinds of data) reads.
class PowerMeterPeripheral : public WheelCrankSensor {
 public:
  // Its rider pushes 180 W.
  PowerMeterPeripheral(std::string address, std::string name);

 protected:
  Bytes next_value(double step_s) override;
};

}  // namespace tavrin::ble::sim
