#pragma once
#include <memory>

#include "ble/codec/cscp_parser.h"
#include "ble/drivers/sensor_driver.h"

namespace tavrin::ble::drivers {

// Driver of a Cycling Speed and Cadence sensor: one CscMeasurements per CSC
// Measurement notification, to its callback. Has no stop. Logs on
// "tavrin.ble.cscp".
class SpeedCadenceSensor : public SensorDriver<codec::SpeedCadenceDecoder, CscMeasurements> {
 public:
  SpeedCadenceSensor(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback);

  // Metres per wheel revolution for the speeds computed from now on.
  void set_wheel_circumference(double circumference);
};

// Constructs a sensor and starts its notifications; a failure passes through.
net::awaitable<std::shared_ptr<DeviceController>> create_speed_cadence_sensor(
    std::shared_ptr<stack::Client> client, std::function<void(const CscMeasurements&)> callback);

}  // namespace tavrin::ble::drivers
