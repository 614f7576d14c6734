// Liveness, status, process exit, the two pages and the API's descriptions.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "api/api_version.h"
#include "api/app.h"
#include "api/auto_reconnect_settings.h"
#include "api/calibration_json.h"
#include "api/control_json.h"
#include "api/conventions.h"
#include "api/http/static_files.h"
#include "api/reconnect_status_json.h"
#include "api/shutdown.h"
#include "ble/manager/manager.h"
#include "core/runtime/clock.h"
#include "core/util/process.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

std::string derive_status(bool probed, std::optional<ble::stack::RadioState> bluetooth) {
  if (!probed || !bluetooth) return "starting";
  if (bluetooth == ble::stack::RadioState::off) return "error";
  if (bluetooth == ble::stack::RadioState::error) return "degraded";
  return "ok";
}

// A whole number reads as one: {"mode": "erg", "value": 250}.
Json target_json(const std::optional<ble::manager::TrainerTarget>& target) {
  if (!target) return nullptr;
  Json value = target->value;
  if (target->value == std::trunc(target->value)) value = static_cast<std::int64_t>(target->value);
  return Json{{"mode", ble::drivers::mode_name(target->mode)}, {"value", std::move(value)}};
}

// From the store's view: a locked file holds no answer up.
Json connected_devices(ble::manager::BLEDeviceManager& manager, const ride::RideControl& ride) {
  Json out = Json::array();
  const auto saved = manager.storage().view();
  for (const auto& id : manager.connected_device_ids()) {
    Json entry = Json::object();
    entry["id"] = id;
    const auto* row = saved->device(id);
    entry["name"] = row ? row->name : id;
    entry["type"] = row ? row->type : "unknown";
    // Ready once its driver takes commands.
    entry["state"] = manager.is_connecting(id) ? "connecting" : "ready";
    entry["last_data_age_s"] = last_data_age_json(manager, id, true);
    // Only a trainer with a radio link holds a target; the simulated one has no key.
    if (row && parse_device_type(row->type) == DeviceType::trainer && manager.has_client(id)) {
      entry["target"] = target_json(manager.trainer_target(id));
      const auto own = manager.trainer_status(id);
      entry["trainer_status"] = trainer_status_json(own.value_or(ble::manager::TrainerStatus{}));
    }
    // A trainer shows what it was commanded from its first command on.
    if (row && parse_device_type(row->type) == DeviceType::trainer)
      if (const auto control = ride.control(id)) entry["control"] = control_json(*control);
    if (const auto kinds = manager.calibration_kinds(id); !kinds.empty())
      entry["calibration_kinds"] = calibration_kinds_json(kinds);
    out.push_back(std::move(entry));
  }
  return out;
}

// How many values cleaning changed, by fix, since start.
Json cleaning_json(const ble::manager::cleaning::Cleaner& cleaner) {
  Json out = Json::object();
  out["enabled"] = cleaner.enabled();
  const auto counts = cleaner.counts();
  for (int fix = 0; fix < FIX_KINDS; ++fix) out[fix_name(static_cast<Fix>(fix))] = counts[static_cast<std::size_t>(fix)];
  return out;
}

}  // namespace

Json status_answer(ApiContext& context) {
  auto& manager = context.manager;
  const auto bluetooth = manager.bluetooth_status();
  const bool probed = manager.bluetooth_probed();
  Json body = Json::object();
  body["status"] = derive_status(probed, bluetooth);
  body["bluetooth"] = bluetooth ? ble::stack::radio_state_name(*bluetooth) : "unknown";
  const auto error = manager.last_ble_error();
  body["ble_error"] = error ? Json(*error) : Json(nullptr);
  body["connected_devices"] = connected_devices(manager, context.ride);
  body["reconnect_statuses"] = reconnect_statuses_json(manager.get_reconnect_statuses(), runtime::wall_time());
  Json calibrations = Json::array();
  for (const auto& state : manager.calibration_states()) calibrations.push_back(calibration_json(state));
  body["calibrations"] = std::move(calibrations);
  const auto backlog = manager.storage().backlog();
  body["store"] = Json{{"pending_writes", backlog.pending_writes},
                       {"error", backlog.error ? Json(*backlog.error) : Json(nullptr)}};
  body["cleaning"] = cleaning_json(manager.cleaner());
  body["uptime_s"] = std::round((runtime::wall_time() - manager.start_time()) * 10.0) / 10.0;
  body["pid"] = static_cast<std::int64_t>(process_id());
  body["api_version"] = std::string(API_VERSION);
  return body;
}

namespace {

// After the delay the process stops as on SIGTERM, with the asked status.
void schedule_exit(ble::manager::BLEDeviceManager& manager, std::int64_t delay_ms, std::int64_t exit_code) {
  std::thread([&manager, delay_ms, exit_code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    app_log()->warn("Force-exiting BLE server process");
    stop_and_exit(manager, static_cast<int>(exit_code));
  }).detach();
}

http::Response server_exit(ApiContext& context, const http::Request& request) {
  // Only a body declared as JSON is read, and leniently: an exit asked for
  // carelessly still exits, with the defaults.
  const Json body = read_lenient(request);
  const std::int64_t delay_ms = std::clamp<std::int64_t>(whole_number_field(body, "delay_ms").value_or(200), 0, 5000);
  // What the system's exit status can carry; beyond it the status would be
  // another number than the answer promises (256 exits 0).
  const std::int64_t exit_code = whole_number_field(body, "exit_code", 0, 255).value_or(0);
  schedule_exit(context.manager, delay_ms, exit_code);
  Json answer = Json::object();
  answer["message"] = "BLE server exit scheduled";
  answer["pid"] = static_cast<std::int64_t>(process_id());
  answer["delay_ms"] = delay_ms;
  answer["exit_code"] = exit_code;
  return http::Response::json(answer);
}

// Passing If-None-Match on lets a browser that already holds the current page be answered 304
// instead of receiving it again.
http::Response page(std::string_view file, const http::Request& request) {
  return http::serve_embedded(file, request.header("If-None-Match"));
}

}  // namespace

void register_service_routes(http::Router& router, ApiContext& context) {
  // The status answer changed: the front end asks for it again.
  context.manager.on_bluetooth_change([&context] { context.emit("device_update", Json::object()); });
  // Polled all through a ride: in the command lane, beside the trainer
  // commands, so that waiting workflows never refuse them. Both answer from
  // memory (the status from the manager's maps and the store's view), on the
  // I/O thread.
  router.add(
      "GET", "/health", [](const http::Request&) { return http::Response::json({{"status", "ok"}}); },
      http::Blocking::never, http::Lane::command);
  router.add(
      "GET", "/api/status",
      [&context](const http::Request&) { return http::Response::json(status_answer(context)); },
      http::Blocking::never,
      http::Lane::command);
  router.add("POST", "/api/server/exit",
             [&context](const http::Request& request) { return server_exit(context, request); });
  router.add(
      "GET", "/trainer-ui", [](const http::Request& request) { return page("trainer_ui.html", request); },
      http::Blocking::never);
  router.add(
      "GET", "/supported-devices", [](const http::Request& request) { return page("supported_devices.html", request); },
      http::Blocking::never);
  // The descriptions of this API, compiled in like the pages.
  for (const char* name : {"openapi.json", "asyncapi.json"})
    router.add(
        "GET", std::string("/api/") + name, [name](const http::Request& request) { return page(name, request); },
        http::Blocking::never);
}

}  // namespace tavrin::api
