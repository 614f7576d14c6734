#pragma once
#include <memory>

#include "ble/codec/hrm_parser.h"
#include "ble/drivers/sensor_driver.h"

namespace tavrin::ble::drivers {

// Each Heart Rate Measurement value stands on its own: nothing is remembered.
struct HeartRateDecoder {
  codec::Decoded<HrmMeasurements> decode(std::span<const std::uint8_t> value, std::int64_t ts) const {
    return codec::parse_heart_rate_measurement(value, ts);
  }
};

// Driver of a heart-rate monitor: one HrmMeasurements per Heart Rate
// Measurement notification, to its callback. Has no stop. Logs on
// "tavrin.ble.hrm".
class HeartRateMonitor : public SensorDriver<HeartRateDecoder, HrmMeasurements> {
 public:
  HeartRateMonitor(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback);
};

// Constructs a monitor and starts its notifications; a failure passes
// through and no monitor is returned.
net::awaitable<std::shared_ptr<DeviceController>> create_heart_rate_monitor(
    std::shared_ptr<stack::Client> client, std::function<void(const HrmMeasurements&)> callback);

}  // namespace tavrin::ble::drivers
