/*
 * Feeds the live stream: each measurement and each change of control state is sent as an event
 * named after its device, and a snapshot gives the present state in one answer. The measurement
 * setup covers the devices saved at that moment, so one saved later has to be registered on its
 * own.
 */
#include "api/live_stream.h"

#include "api/control_json.h"
#include "api/measurement_map.h"
#include "ble/manager/manager.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::api {

void _register_measurement_callback(ApiContext& context, const std::string& device_id) {
  auto stream = std::make_shared<ble::manager::MeasurementCallback>();
  stream->mark = "stream";
  // Holds its own copies of the emitter and the finished event name, so it needs neither the
  // context nor the id when a measurement arrives.
  stream->fn = [emit = context.emit, event = "device:" + device_id + ":measurements"](const Measurement& measurement) {
    emit(event, live_measurement(measurement));
  };
  context.manager.add_measurement_callback_once(device_id, std::move(stream));
}

Json snapshot(ApiContext& context) {
  auto& manager = context.manager;
  Json latest = Json::object();
  for (const auto& id : manager.connected_device_ids())
    if (const auto measurement = manager.get_measurements(id)) latest[id] = measurement_map(*measurement);
  return Json{{"status", status_answer(context)}, {"measurements", std::move(latest)}};
}

void setup_control_events(ApiContext& context) {
  context.ride.on_change([emit = context.emit](const std::string& device_id, const ride::ControlState& state) {
    emit("device:" + device_id + ":control", control_json(state));
  });
}

void setup_measurement_callbacks(ApiContext& context) {
  const auto saved = context.manager.storage().view();
  for (const auto& row : saved->devices) _register_measurement_callback(context, row.id);
}

}  // namespace tavrin::api
