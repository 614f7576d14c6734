#pragma once
#include "ble/stack/sim/streaming_peripheral.h"

namespace tavrin::ble::stack::sim {

// A chest strap: Heart Rate service, Heart Rate Measurement values with an
// 8-bit heart rate, skin contact and one RR interval each; its Body Sensor
// Location (chest) reads.
class HrmStrap : public StreamingPeripheral {
 public:
  HrmStrap(std::string address, std::string name);

  int heart_rate_bpm = 128;  // test control

 protected:
  Bytes next_value(double step_s) override;
};

}  // namespace tavrin::ble::stack::sim
