#pragma once
#include <functional>
#include <memory>

#include "ble/device_controller.h"
#include "ble/power_meter_parser.h"
#include "ble/stack/central.h"
#include "types/measurements.h"

namespace tavrin::ble {

// Driver of a Cycling Power service device: subscribes to the Cycling Power
// Measurement characteristic and hands one CppMeasurements per notification
// to its callback. Runs on the BLE loop. It has no stop: notifications end
// with the link.
class PowerMeter : public DeviceController {
 public:
  using MeasurementCallback = std::function<void(const CppMeasurements&)>;

  // Sends nothing; start_notifications subscribes.
  PowerMeter(std::shared_ptr<Client> client, MeasurementCallback measurement_callback);

  // Returns once the subscription is in place. A failed subscription is
  // logged and rethrown unchanged.
  net::awaitable<void> start_notifications() override;

  // Metres per wheel revolution for the speeds computed from now on.
  void set_wheel_circumference(double circumference);

 private:
  // Shared with the notification handler, which the client may keep calling
  // for as long as the link lives, even after the meter is gone.
  struct State {
    MeasurementCallback measurement_callback;
    PowerMeterDecoder decoder;
  };

  static void handle_notification(State& state, std::span<const std::uint8_t> value);

  std::shared_ptr<Client> client_;
  std::shared_ptr<State> state_;
};

// Constructs a meter and starts its notifications; a failure passes through.
net::awaitable<std::shared_ptr<DeviceController>> create_power_meter(
    std::shared_ptr<Client> client, PowerMeter::MeasurementCallback measurement_callback);

}  // namespace tavrin::ble
