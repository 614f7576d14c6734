#include "api/live_stream.h"

#include <array>
#include <string_view>

#include "ble/manager/manager.h"
#include "storage/devices.h"

namespace tavrin::api {

bool is_motion_field(const std::string& key) {
  static constexpr std::array<std::string_view, 11> motion = {
      "speed", "avgSpeed", "distance", "accumulatedDistance", "lat", "lng",
      "latitude", "longitude", "bearing", "location", "position"};
  for (auto m : motion)
    if (key == m) return true;
  return false;
}

void _register_measurement_callback(ApiContext& context, const std::string& device_id) {
  auto stream = std::make_shared<MeasurementCallback>();
  stream->mark = "stream";
  stream->fn = [emit = context.emit, event = "device:" + device_id + ":measurements"](const Json& data) {
    Json payload = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it)
      if (!is_motion_field(it.key())) payload[it.key()] = it.value();
    emit(event, payload);
  };
  context.manager.add_measurement_callback_once(device_id, std::move(stream));
}

void setup_measurement_callbacks(ApiContext& context) {
  for (const auto& row : context.manager.storage().view()->devices) _register_measurement_callback(context, row.id);
}

}  // namespace tavrin::api
