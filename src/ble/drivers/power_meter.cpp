/*
 * Adds zero-offset calibration to the shared sensor driver. Whether it is offered is settled once
 * in the constructor, and both calibration_kinds and calibrate go by that flag. Calibration uses
 * the same client as the measurements.
 */
#include "ble/drivers/power_meter.h"

#include <fmt/format.h>

#include "ble/stack/gatt_uuids.h"

namespace tavrin::ble::drivers {

// The control point takes the base's client() because the parameter has already been moved from.
PowerMeter::PowerMeter(std::shared_ptr<stack::Client> client, MeasurementCallback measurement_callback)
    : SensorDriver(std::move(client), std::move(measurement_callback), stack::cycling_power::MEASUREMENT_UUID,
                   {"tavrin.ble.cpp", "power"}),
      control_point_(SensorDriver::client()),
      offers_zero_offset_(control_point_.has_control_point()) {}

// Changes the decoder state that the notification handler shares, so no new subscription is
// needed.
void PowerMeter::set_wheel_circumference(double circumference) { decoder().wheel_circumference = circumference; }

std::vector<CalibrationKind> PowerMeter::calibration_kinds() const {
  if (!offers_zero_offset_) return {};
  return {CalibrationKind::zero_offset};
}

net::awaitable<CalibrationResult> PowerMeter::calibrate(CalibrationKind kind, CalibrationProgress progress) {
  // Checked before progress is called, so an unsupported kind reports no step and sends nothing.
  if (kind != CalibrationKind::zero_offset || !offers_zero_offset_)
    throw CalibrationFailed(fmt::format("This power meter offers no {} calibration", calibration_kind_name(kind)));
  progress(CalibrationStep{CalibrationPhase::requested});
  std::int64_t offset = 0;
  std::optional<std::string> refused;
  try {
    offset = co_await control_point_.start_offset_compensation();
  } catch (const protocols::cps::ProcedureFailed& e) {
    // Only ProcedureFailed becomes CalibrationFailed, keeping its text; other exceptions pass
    // through unchanged.
    refused = e.what();
  }
  if (refused) throw CalibrationFailed(*refused);
  CalibrationResult result;
  result.zero_offset = offset;
  co_return result;
}

net::awaitable<std::shared_ptr<DeviceController>> create_power_meter(
    std::shared_ptr<stack::Client> client, PowerMeter::MeasurementCallback measurement_callback) {
  auto meter = std::make_shared<PowerMeter>(std::move(client), std::move(measurement_callback));
  co_await meter->start_notifications();
  co_return meter;
}

}  // namespace tavrin::ble::drivers
