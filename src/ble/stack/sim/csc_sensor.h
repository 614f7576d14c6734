#pragma once
#include "ble/stack/sim/streaming_peripheral.h"

namespace tavrin::ble::sim {

// A combined speed and cadence sensor: Cycling Speed and Cadence service,
// CSC Measurement values with wheel and crank data (1/1024 s event times).
class CscSensor : public StreamingPeripheral {
 public:
  CscSensor(std::string address, std::string name);

  // Test controls.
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
