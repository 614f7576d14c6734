// Connect, disconnect and forget devices; the live-stream registration.
#include <set>

#include "api/app.h"
#include "api/auto_reconnect_settings.h"
#include "api/conventions.h"
#include "api/live_stream.h"
#include "ble/manager/manager.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

using Types = std::set<DeviceType>;
using Ids = std::set<std::string>;

http::Response message(const char* text) { return http::Response::json({{"message", text}}); }

// Runs one manager operation on the loop with its time limit.
template <class Op>
void on_loop(BLEDeviceManager& manager, double timeout, Op op) {
  // Callers capture ids and types by value, so the operation holds no reference to the handler's
  // own locals.
  manager.run_ble<void>(std::function<net::awaitable<void>()>(std::move(op)), timeout);
}

// The body is checked before guarded starts, so a bad request changes nothing. A ClientError from
// read_required leaves this function as an exception instead of becoming an answer here.
http::Response connect(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const std::string id = request.params.at("device_id");
  const Json body = read_required(request);
  const Json* type_field = field(body, "type");
  // A missing type and a falsy one get the same answer; the next check is left with truthy values
  // that are not strings.
  if (!type_field || !truthy(*type_field)) return http::Response::error("Device type is required", 400);
  if (!type_field->is_string()) return http::Response::error("Device type must be a string", 400);
  const std::string stored_type = type_field->get<std::string>();
  const DeviceType type = *parse_device_type(stored_type);  // not empty: it is truthy

  return guarded("Connect error", [&] {
    // The order matters: the scan and the type's reconnects are stopped first, then other devices
    // of the type are let go, and only then is this one connected. A step that throws ends the
    // sequence with a 500. The four limits add up to 90 seconds, so the request can wait that
    // long.
    manager.run_ble<bool>([&manager] { return manager.cancel_scan(); }, 5.0);
    on_loop(manager, 5.0, [&manager, type] { return manager.cancel_reconnects(std::nullopt, Types{type}, true); });
    on_loop(manager, 20.0, [&manager, type, id] { return manager.disconnect_devices_of_type(type, id); });
    on_loop(manager, 60.0, [&manager, type, id] { return manager.connect_device(id, type); });
    _register_measurement_callback(context, id);
    auto& storage = manager.storage();
    storage.update_last_connected(id, stored_type);
    // Reached only after connect_device has returned, so a failed attempt does not mark the device
    // for reconnecting.
    _set_device_auto_reconnect(storage, id, stored_type, true);
    // Just these two types have a preference naming their last device; others rely on the mark
    // alone.
    if (type == DeviceType::trainer) storage.set_connection_preferences(Json{{"last_trainer_id", id}});
    if (type == DeviceType::hrm) storage.set_connection_preferences(Json{{"last_hrm_id", id}});
    context.emit("device_update", Json::object());
    return message("Device connected");
  });
}

// Forgets the stored preferences that named the device.
void clear_preferences_naming(DeviceStorage& storage, const std::string& id) {
  // A null in changes stands for a preference to forget, and a key left out is not touched here.
  // With last_trainer_id "A" and last_hrm_id "B", the id "A" gives {"last_trainer_id": null}. When
  // neither matches, nothing is written.
  const auto prefs = storage.get_connection_preferences();
  Json changes = Json::object();
  if (prefs.last_trainer_id == id) changes["last_trainer_id"] = nullptr;
  if (prefs.last_hrm_id == id) changes["last_hrm_id"] = nullptr;
  if (!changes.empty()) storage.set_connection_preferences(changes);
}

std::optional<std::string> saved_type(DeviceStorage& storage, const std::string& id) {
  auto row = storage.get_device(id);
  return row ? std::optional<std::string>(row->type) : std::nullopt;
}

// The type whose reconnects a device's removal touches: that of its row.
std::optional<DeviceType> reconnect_type(const std::optional<std::string>& stored_type) {
  // Empty for an id that is not saved and for a type that does not parse; the callers then skip
  // their type-wide reconnect steps.
  return stored_type ? parse_device_type(*stored_type) : std::nullopt;
}

// Cancelling covers the whole type, not just this device, which is why the type's reconnects are
// restarted at the end. The mark and the preferences are cleared before that restart, so it does
// not start from settings that still name this device.
http::Response disconnect(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const std::string id = request.params.at("device_id");
  return guarded("Disconnect error", [&] {
    auto& storage = manager.storage();
    const auto type = saved_type(storage, id);
    const auto reconnecting = reconnect_type(type);
    if (reconnecting)
      on_loop(manager, 5.0, [&manager, t = *reconnecting] { return manager.cancel_reconnects(std::nullopt, Types{t}, true); });
    on_loop(manager, 60.0, [&manager, id] { return manager.disconnect_device(id); });
    _clear_auto_reconnect_for_device(storage, id, type);
    clear_preferences_naming(storage, id);
    if (reconnecting)
      on_loop(manager, 5.0, [&manager, t = *reconnecting] { return manager.restart_reconnect_for_type(t, 0.0); });
    context.emit("device_update", Json::object());
    return message("Device disconnected");
  });
}

http::Response remove(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const std::string id = request.params.at("device_id");
  return guarded("Remove device error", [&] {
    auto& storage = manager.storage();
    // Read before remove_device below, because the restart at the end still needs the type once
    // the row is gone.
    const auto type = saved_type(storage, id);
    // A live device is disconnected; otherwise only pending reconnects of this one id are
    // cancelled, leaving others of its type alone.
    if (manager.has_client(id) || manager.has_controller(id))
      on_loop(manager, 60.0, [&manager, id] { return manager.disconnect_device(id); });
    else
      on_loop(manager, 5.0, [&manager, id] { return manager.cancel_reconnects(Ids{id}, std::nullopt, true); });
    manager.forget_trainer_target(id);
    // For an id without a row the type is empty here, and the call then covers every row of the
    // id.
    _clear_auto_reconnect_for_device(storage, id, type);
    clear_preferences_naming(storage, id);
    storage.remove_device(id);
    if (const auto reconnecting = reconnect_type(type))
      on_loop(manager, 5.0, [&manager, t = *reconnecting] { return manager.restart_reconnect_for_type(t, 0.0); });
    context.emit("device_update", Json::object());
    return message("Device removed");
  });
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the router.
void register_connection_routes(http::Router& router, ApiContext& context) {
  router.add("POST", "/api/devices/<device_id>/connect",
             [&context](const http::Request& request) { return connect(context, request); });
  router.add("POST", "/api/devices/<device_id>/stream", [&context](const http::Request& request) {
    const std::string id = request.params.at("device_id");
    // This route attaches the callback to an existing connection and never opens one, hence the
    // 409 when the manager has neither a client nor a controller for the id.
    if (!context.manager.has_client(id) && !context.manager.has_controller(id))
      return http::Response::error("Device is not connected", 409);
    return guarded("Stream registration error", [&] {
      _register_measurement_callback(context, id);
      return message("Device stream registered");
    });
  });
  router.add("POST", "/api/devices/<device_id>/disconnect",
             [&context](const http::Request& request) { return disconnect(context, request); });
  router.add("DELETE", "/api/devices/<device_id>",
             [&context](const http::Request& request) { return remove(context, request); });
}

}  // namespace tavrin::api
