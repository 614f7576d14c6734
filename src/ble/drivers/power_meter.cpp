/*
 * Binds the shared sensor driver to the Cycling Power Measurement characteristic, with a factory
 * for a running meter.
 */
#include "ble/drivers/power_meter.h"

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble {

PowerMeter::PowerMeter(std::shared_ptr<Client> client, MeasurementCallback measurement_callback)
    : SensorDriver(std::move(client), std::move(measurement_callback), cycling_power::MEASUREMENT_UUID,
                   {"tavrin.ble.cpp", "power"}) {}

// Writes to the decoder the notification handler also uses, so a running subscription takes the
// new value from its next decode.
void PowerMeter::set_wheel_circumference(double circumference) { decoder().wheel_circumference = circumference; }

net::awaitable<std::shared_ptr<DeviceController>> create_power_meter(
    std::shared_ptr<Client> client, PowerMeter::MeasurementCallback measurement_callback) {
  auto meter = std::make_shared<PowerMeter>(std::move(client), std::move(measurement_callback));
  co_await meter->start_notifications();
  co_return meter;
}

}  // namespace tavrin::ble
