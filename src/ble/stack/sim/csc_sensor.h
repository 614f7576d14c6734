#pragma once
#include "ble/stack/sim/wheel_crank_sensor.h"

namespace tavrin::ble::stack::sim {

// A combined speed and cadence sensor: Cycling Speed and Cadence service,
// CSC Measurement values with wheel and crank data (1/1024 s event times);
// its CSC Feature (both) reads.
class CscSensor : public WheelCrankSensor {
 public:
  CscSensor(std::string address, std::string name);

 protected:
  Bytes next_value(double step_s) override;
};

}  // namespace tavrin::ble::stack::sim
