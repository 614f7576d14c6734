// Discovery, the saved-device list, preferences and per-device settings.
#include <optional>
#include <stdexcept>

#include "api/app.h"
#include "api/auto_reconnect_settings.h"
#include "api/conventions.h"
#include "api/loop_call.h"
#include "ble/manager/manager.h"
#include "core/runtime/errors.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

Json optional_id(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// The stored last_trainer_id / last_hrm_id are never answered: the answer
// names the first auto-reconnect device of each type in store order.
Json preferences_answer(BLEDeviceManager& manager) {
  const auto stored = manager.storage().get_connection_preferences();
  std::optional<std::string> last_trainer, last_hrm;
  for (const auto& row : manager.storage().get_devices()) {
    const auto mark = row.settings.is_object() ? row.settings.find("auto_connect") : row.settings.end();
    if (!row.settings.is_object() || mark == row.settings.end() || !truthy(*mark)) continue;
    const auto type = parse_device_type(row.type);
    if (type == DeviceType::trainer && !last_trainer) last_trainer = row.id;
    if (type == DeviceType::hrm && !last_hrm) last_hrm = row.id;
  }
  Json body = Json::object();
  body["auto_connect_enabled"] = true;
  body["last_trainer_id"] = optional_id(last_trainer);
  body["last_hrm_id"] = optional_id(last_hrm);
  body["show_fake_devices"] = stored.show_fake_devices;
  body["silent_link_reconnect_s"] = manager.storage().get_silent_link_reconnect_s();
  return body;
}

// The watchdog's threshold as the body gives it: a number (or a text holding
// one) of 0 or more; checked before anything is stored.
std::optional<double> silent_link_seconds(const Json& body) {
  const auto seconds = number_field(body, "silent_link_reconnect_s");
  if (seconds && *seconds < 0)
    throw ClientError(400, "silent_link_reconnect_s must be a number of seconds, 0 or more (0 turns it off)");
  return seconds;
}

net::awaitable<http::Response> write_preferences(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  auto& storage = manager.storage();
  const Json body = read_body(request);
  const auto silent_link = silent_link_seconds(body);
  co_await http::on_worker(request, [&] {
    Json changes = Json::object();
    for (const char* key : {"auto_connect_enabled", "last_trainer_id", "last_hrm_id", "show_fake_devices"})
      if (const auto* value = field(body, key)) changes[key] = *value;
    storage.set_connection_preferences(changes);
    if (silent_link) {
      storage.set_silent_link_reconnect_s(*silent_link);
      manager.set_silent_link_reconnect_s(*silent_link);
    }

    const auto follow = [&](const char* key, DeviceType device_type) {
      const auto* value = field(body, key);
      if (!value) return;
      const std::string type(device_type_name(device_type));
      if (truthy(*value) && value->is_string()) _set_device_auto_reconnect(storage, value->get<std::string>(), type, true);
      else if (!truthy(*value)) _clear_auto_reconnect_targets(storage, type);
    };
    follow("last_trainer_id", DeviceType::trainer);
    follow("last_hrm_id", DeviceType::hrm);
  });
  if (field(body, "last_trainer_id") || field(body, "last_hrm_id")) {
    std::function<net::awaitable<void>()> reconnect = [&manager] { return manager.reconnect_saved_devices(); };
    co_await run_on_loop<void>(manager, "Reconnect start", 5.0, std::move(reconnect));
  }
  co_return http::Response::json(co_await http::on_worker(request, [&manager] { return preferences_answer(manager); }));
}

net::awaitable<http::Response> update_settings(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  auto& storage = manager.storage();
  const std::string device_id = request.params.at("device_id");
  const Json body = read_body(request);
  const Json* requested = field(body, "auto_reconnect");
  if (!requested) requested = field(body, "auto_connect");
  if (!requested || requested->is_null()) co_return http::Response::error("auto_reconnect is required", 400);

  std::optional<std::string> wanted_type;
  if (const auto* type = field(body, "type"); type && truthy(*type)) {
    if (!type->is_string()) co_return http::Response::error("type must be a string", 400);
    wanted_type = type->get<std::string>();
  }
  const auto row = co_await http::on_worker(request, [&] { return storage.get_device(device_id, wanted_type); });
  if (!row) co_return http::Response::error("Device is not saved", 404);
  const std::string type = row->type;
  const bool enabled = truthy(*requested);

  co_return co_await guarded("Update device settings error", [&]() -> net::awaitable<http::Response> {
    const auto changed = co_await http::on_worker(request, [&] {
      _set_device_auto_reconnect(storage, device_id, type, enabled);
      return storage.get_device(device_id, type);
    });
    if (const auto reconnecting = parse_device_type(type)) {
      std::function<net::awaitable<void>()> restart = [&manager, t = *reconnecting] {
        return manager.restart_reconnect_for_type(t, 0.0);
      };
      co_await run_on_loop<void>(manager, "Reconnect restart", 5.0, std::move(restart));
    }
    context.emit("device_update", Json::object());
    if (!changed) throw std::runtime_error("Device is not saved");
    co_return http::Response::json(device_payload(manager, *changed));
  });
}

// The manager's words when it refuses a scan because another one runs: the
// radio is busy, which the client may wait out, not broken.
constexpr std::string_view SCAN_ALREADY_RUNNING = "A BLE scan is already in progress";

// A cancelled scan is no failure: it answers 409 and logs nothing. A scan
// refused while another runs answers 409 too.
net::awaitable<http::Response> run_scan(ApiContext& context, const char* log_text,
                                        std::function<net::awaitable<Json>()> scan) {
  try {
    Json found = co_await run_on_loop<Json>(context.manager, "Scan", 20.0, std::move(scan));
    context.emit("device_update", Json::object());
    co_return http::Response::json(found);
  } catch (const runtime::Cancelled&) {
    Json body = Json::object();
    body["error"] = "Scan canceled";
    body["canceled"] = true;
    co_return http::Response::json(body, 409);
  } catch (const std::exception&) {
    app_log()->error("{}\n{}", log_text, describe_failure(std::current_exception()));
    const auto message = failure_message(std::current_exception());
    co_return http::Response::error(message, message == SCAN_ALREADY_RUNNING ? 409 : 500);
  }
}

net::awaitable<http::Response> scan(ApiContext& context, const http::Request& request) {
  const Json body = read_body(request);
  const Json* type = field(body, "type");
  if (!type || !truthy(*type)) co_return http::Response::error("Device type is required", 400);
  if (!type->is_string()) co_return http::Response::error("Device type must be a string", 400);
  auto& manager = context.manager;
  const DeviceType scanned = *parse_device_type(type->get_ref<const std::string&>());  // not empty: it is truthy
  const auto run = [&manager, scanned] { return manager.scan_for_devices(scanned); };
  co_return co_await run_scan(context, "Scan error", run);
}

}  // namespace

void register_device_routes(http::Router& router, ApiContext& context) {
  auto& manager = context.manager;
  router.add("GET", "/api/devices", [&manager](const http::Request&) {
    Json list = Json::array();
    for (const auto& row : manager.storage().get_devices()) list.push_back(device_payload(manager, row));
    return http::Response::json(list);
  });
  router.add("GET", "/api/device-preferences",
             [&manager](const http::Request&) { return http::Response::json(preferences_answer(manager)); });
  router.add("POST", "/api/device-preferences",
             [&context](const http::Request& request) { return write_preferences(context, request); });
  router.add("POST", "/api/devices/scan", [&context](const http::Request& request) { return scan(context, request); });
  router.add("POST", "/api/devices/scan-all", [&context](const http::Request&) {
    auto& manager = context.manager;
    return run_scan(context, "Scan-all error", [&manager] { return manager.scan_all_devices(); });
  });
  router.add("POST", "/api/devices/scan/cancel", [&context](const http::Request&) {
    return guarded("Cancel scan error", [&context]() -> net::awaitable<http::Response> {
      auto& manager = context.manager;
      std::function<net::awaitable<bool>()> cancel = [&manager] { return manager.cancel_scan(); };
      const bool canceled = co_await run_on_loop<bool>(manager, "Scan cancel", 5.0, std::move(cancel));
      if (canceled) context.emit("device_update", Json::object());
      co_return http::Response::json({{"canceled", canceled}});
    });
  });
  for (const char* method : {"PATCH", "POST"})
    router.add(method, "/api/devices/<device_id>/settings",
               [&context](const http::Request& request) { return update_settings(context, request); });
}

}  // namespace tavrin::api
