/*
 * Supplies the heart-rate decoder, characteristic and log names to SensorDriver, which does the
 * subscribing, decoding and delivery.
 */
#include "ble/drivers/hrm.h"

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::drivers {

HeartRateMonitor::HeartRateMonitor(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback)
    : SensorDriver(std::move(client), std::move(measurement_callback), stack::heart_rate::MEASUREMENT_UUID,
                   {"tavrin.ble.hrm", "HRM"}) {}

net::awaitable<std::shared_ptr<DeviceController>> create_heart_rate_monitor(
    std::shared_ptr<stack::Client> client, std::function<void(const HrmMeasurements&)> callback) {
  auto monitor = std::make_shared<HeartRateMonitor>(std::move(client), std::move(callback));
  // The handler holds the shared decoder state, not the monitor, so records can continue after the
  // returned pointer is dropped.
  co_await monitor->start_notifications();
  co_return monitor;
}

}  // namespace tavrin::ble::drivers
