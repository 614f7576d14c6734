// Discovery, the saved-device list, preferences and per-device settings.
#include <optional>
#include <stdexcept>

#include "api/app.h"
#include "api/auto_reconnect_settings.h"
#include "api/conventions.h"
#include "api/listed_device_json.h"
#include "api/loop_call.h"
#include "ble/manager/manager.h"
#include "core/runtime/errors.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

Json optional_id(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

// The stored last_trainer_id / last_hrm_id are never answered: the answer
// names the first auto-reconnect device of each type in store order.
Json preferences_answer(ble::manager::BLEDeviceManager& manager) {
  const auto saved = manager.storage().view();
  std::optional<std::string> last_trainer, last_hrm;
  for (const auto& row : saved->devices) {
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
  body["show_fake_devices"] = saved->preferences.show_fake_devices;
  body["silent_link_reconnect_s"] = saved->silent_link_reconnect_s();
  return body;
}

namespace {

// The watchdog's threshold as the body gives it: a number (or a text holding
// one) of 0 or more; checked before anything is stored.
std::optional<double> silent_link_seconds(const Json& body) {
  const auto seconds = number_field(body, "silent_link_reconnect_s");
  if (seconds && *seconds < 0)
    throw ClientError(400, "silent_link_reconnect_s must be a number of seconds, 0 or more (0 turns it off)");
  return seconds;
}

// The body's changes land in the store as one write, or not at all (the
// answer is then the store's failure).
net::awaitable<http::Response> write_preferences(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  auto& storage = manager.storage();
  const Json body = read_body(request);
  const auto silent_link = silent_link_seconds(body);
  co_return co_await guarded("Update preferences error", [&]() -> net::awaitable<http::Response> {
    const auto saved = storage.view();
    auto changes = storage::DeviceStorage::preference_changes(body);
    if (silent_link) changes.push_back(storage::SetMetadata{"silent_link_reconnect_s", *silent_link});
    const auto follow = [&](const char* key, DeviceType device_type) {
      const auto* value = field(body, key);
      if (!value) return;
      const std::string type(device_type_name(device_type));
      std::vector<storage::StoreChange> marks;
      if (truthy(*value) && value->is_string())
        marks = _set_device_auto_reconnect(*saved, value->get<std::string>(), type, true);
      else if (!truthy(*value))
        marks = _clear_auto_reconnect_targets(*saved, type);
      for (auto& change : marks) changes.push_back(std::move(change));
    };
    follow("last_trainer_id", DeviceType::trainer);
    follow("last_hrm_id", DeviceType::hrm);
    co_await storage.commit(std::move(changes));
    if (silent_link) manager.set_silent_link_reconnect_s(*silent_link);
    if (field(body, "last_trainer_id") || field(body, "last_hrm_id")) {
      std::function<net::awaitable<void>()> reconnect = [&manager] { return manager.reconnect_saved_devices(); };
      co_await run_on_loop<void>(manager, "Reconnect start", 5.0, std::move(reconnect));
    }
    co_return http::Response::json(preferences_answer(manager));
  });
}

net::awaitable<http::Response> update_settings(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  auto& storage = manager.storage();
  const std::string device_id = request.params.at("device_id");
  const Json body = read_body(request);
  const Json* requested = field(body, "auto_reconnect");
  if (!requested) requested = field(body, "auto_connect");
  if (!requested || requested->is_null()) co_return http::Response::error("auto_reconnect is required", 400);

  std::string wanted_type;
  if (const auto* type = field(body, "type"); type && truthy(*type)) {
    if (!type->is_string()) co_return http::Response::error("type must be a string", 400);
    wanted_type = type->get<std::string>();
  }
  const auto saved = storage.view();
  const auto* row = saved->device(device_id, wanted_type);
  if (!row) co_return http::Response::error("Device is not saved", 404);
  const std::string type = row->type;
  const bool enabled = truthy(*requested);

  co_return co_await guarded("Update device settings error", [&]() -> net::awaitable<http::Response> {
    co_await storage.commit(_set_device_auto_reconnect(*saved, device_id, type, enabled));
    if (const auto reconnecting = parse_device_type(type)) {
      std::function<net::awaitable<void>()> restart = [&manager, t = *reconnecting] {
        return manager.restart_reconnect_for_type(t, 0.0);
      };
      co_await run_on_loop<void>(manager, "Reconnect restart", 5.0, std::move(restart));
    }
    context.emit("device_update", Json::object());
    const auto changed = storage.view();
    const auto* now = changed->device(device_id, type);
    if (!now) throw std::runtime_error("Device is not saved");
    co_return http::Response::json(device_payload(manager, *now));
  });
}

// A cancelled scan is no failure: it answers 409 and logs nothing. A scan
// refused while another runs answers 409 too.
net::awaitable<http::Response> run_scan(ApiContext& context, const char* log_text,
                                        std::function<net::awaitable<ble::manager::DeviceList>()> scan) {
  try {
    const auto found = co_await run_on_loop<ble::manager::DeviceList>(context.manager, "Scan", 20.0, std::move(scan));
    context.emit("device_update", Json::object());
    co_return http::Response::json(device_list_json(found));
  } catch (const runtime::Cancelled&) {
    Json body = Json::object();
    body["error"] = "Scan canceled";
    body["canceled"] = true;
    co_return http::Response::json(body, 409);
  } catch (const std::exception& e) {
    // A scan refused while another runs: the radio is busy, not broken.
    const bool busy = dynamic_cast<const ble::manager::RadioBusy*>(&e) != nullptr;
    app_log()->error("{}\n{}", log_text, describe_failure(std::current_exception()));
    const auto message = failure_message(std::current_exception());
    co_return http::Response::error(message, busy ? 409 : 500);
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
  // Answered from the store's view, on the I/O thread; the store then reads
  // the file again, so that what other programs wrote shows in the next
  // answer. The command lane's: a front end keeps reading them while the
  // workflows below (scans, settings) wait on the radio or the disk.
  router.add("GET", "/api/devices", [&manager](const http::Request&) {
    Json list = Json::array();
    // Held for the loop: a range-for would let the view go while it runs.
    const auto saved = manager.storage().view();
    for (const auto& row : saved->devices) list.push_back(device_payload(manager, row));
    manager.storage().refresh_soon();
    return http::Response::json(list);
  }, http::Blocking::never, http::Lane::command);
  router.add(
      "GET", "/api/device-preferences",
      [&manager](const http::Request&) { return http::Response::json(preferences_answer(manager)); },
      http::Blocking::never, http::Lane::command);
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
