#pragma once
#include <memory>

#include "ble/codec/power_meter_parser.h"
#include "ble/drivers/sensor_driver.h"

namespace tavrin::ble {

// Driver of a Cycling Power service device: one CppMeasurements per Cycling
// Power Measurement notification, to its callback. Sends nothing until
// start_notifications; has no stop, as notifications end with the link.
// Logs on "tavrin.ble.cpp".
class PowerMeter : public SensorDriver<PowerMeterDecoder, CppMeasurements> {
 public:
  PowerMeter(std::shared_ptr<Client> client, MeasurementCallback measurement_callback);

  // Metres per wheel revolution for the speeds computed from now on.
  void set_wheel_circumference(double circumference);
};

// Constructs a meter and starts its notifications; a failure passes through.
net::awaitable<std::shared_ptr<DeviceController>> create_power_meter(
    std::shared_ptr<Client> client, PowerMeter::MeasurementCallback measurement_callback);

}  // namespace tavrin::ble
