#pragma once
#include <memory>

#include "ble/codec/power_meter_parser.h"
#include "ble/drivers/calibration.h"
#include "ble/drivers/sensor_driver.h"
#include "ble/protocols/cps.h"

namespace tavrin::ble::drivers {

// Driver of a Cycling Power service device: one CppMeasurements per Cycling
// Power Measurement notification, to its callback. Sends nothing until
// start_notifications; has no stop, as notifications end with the link.
// Logs on "tavrin.ble.cpp". A meter with a Cycling Power Control Point
// calibrates its zero offset (Start Offset Compensation).
class PowerMeter : public SensorDriver<codec::PowerMeterDecoder, CppMeasurements>, public Calibratable {
 public:
  PowerMeter(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback);

  // Metres per wheel revolution for the speeds computed from now on.
  void set_wheel_circumference(double circumference);

  Calibratable* calibration() override { return this; }
  std::vector<CalibrationKind> calibration_kinds() const override;
  net::awaitable<CalibrationResult> calibrate(CalibrationKind kind, CalibrationProgress progress) override;

 private:
  protocols::cps::CyclingPowerClient control_point_;
  // Read once, on the loop, from the services found at connect: the kinds
  // are asked for from any thread.
  bool offers_zero_offset_ = false;
};

// Constructs a meter and starts its notifications; a failure passes through.
net::awaitable<std::shared_ptr<DeviceController>> create_power_meter(
    std::shared_ptr<stack::Client> client, PowerMeter::MeasurementCallback measurement_callback);

}  // namespace tavrin::ble::drivers
