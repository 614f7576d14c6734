/*
 * Binds the shared sensor driver to the CSC Measurement characteristic and creates sensors that
 * are already started.
 */
#include "ble/drivers/cscp.h"

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::drivers {

SpeedCadenceSensor::SpeedCadenceSensor(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback)
    : SensorDriver(std::move(client), std::move(measurement_callback), stack::csc::MEASUREMENT_UUID,
                   {"tavrin.ble.cscp", "CSC"}) {}

void SpeedCadenceSensor::set_wheel_circumference(double circumference) {
  // The decoder holds the circumference, so a change leaves speeds already delivered as they were.
  decoder().wheel_circumference = circumference;
}

net::awaitable<std::shared_ptr<DeviceController>> create_speed_cadence_sensor(
    std::shared_ptr<stack::Client> client, std::function<void(const CscMeasurements&)> callback) {
  auto sensor = std::make_shared<SpeedCadenceSensor>(std::move(client), std::move(callback));
  // A throw here skips the return, so the caller does not receive a sensor whose start failed.
  co_await sensor->start_notifications();
  co_return sensor;
}

}  // namespace tavrin::ble::drivers
