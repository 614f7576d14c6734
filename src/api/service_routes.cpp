// Liveness, status, process exit and the two pages.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/app.h"
#include "api/conventions.h"
#include "ble/manager.h"
#include "runtime/clock.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

std::string derive_status(bool probed, const std::string& bluetooth) {
  if (!probed) return "starting";
  if (bluetooth == "off") return "error";
  if (bluetooth == "error") return "degraded";
  return "ok";
}

Json connected_devices(BLEDeviceManager& manager) {
  Json out = Json::array();
  for (const auto& id : manager.connected_device_ids()) {
    Json entry = Json::object();
    entry["id"] = id;
    if (auto row = manager.storage().get_device(id)) {
      entry["name"] = row->name;
      entry["type"] = row->type;
    } else {
      entry["name"] = id;
      entry["type"] = "unknown";
    }
    out.push_back(std::move(entry));
  }
  return out;
}

http::Response status(ApiContext& context) {
  auto& manager = context.manager;
  const auto bluetooth = manager.bluetooth_status();
  const bool probed = manager.bluetooth_probed();
  Json body = Json::object();
  body["status"] = derive_status(probed, bluetooth);
  body["bluetooth"] = bluetooth;
  const auto error = manager.last_ble_error();
  body["ble_error"] = error ? Json(*error) : Json(nullptr);
  body["connected_devices"] = connected_devices(manager);
  body["reconnect_statuses"] = manager.get_reconnect_statuses();
  body["uptime_s"] = std::round((runtime::wall_time() - manager.start_time()) * 10.0) / 10.0;
  body["pid"] = static_cast<std::int64_t>(::getpid());
  return http::Response::json(body);
}

// The exit timer ends the process where it stands: nothing is cleaned up.
void schedule_exit(std::int64_t delay_ms, std::int64_t exit_code) {
  std::thread([delay_ms, exit_code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    app_log()->warn("Force-exiting BLE server process");
    app_log()->flush();
    ::_exit(static_cast<int>(exit_code));
  }).detach();
}

http::Response server_exit(const http::Request& request) {
  std::int64_t delay_ms = 200;
  std::int64_t exit_code = 0;
  if (request.declares_json()) {
    const Json body = read_lenient(request);
    if (const auto* value = field(body, "delay_ms")) {
      try {
        delay_ms = std::clamp<std::int64_t>(to_whole_number(*value), 0, 5000);
      } catch (const std::invalid_argument&) {
        return http::Response::error("delay_ms must be an integer", 400);
      }
    }
    if (const auto* value = field(body, "exit_code")) {
      try {
        exit_code = to_whole_number(*value);
      } catch (const std::invalid_argument&) {
        return http::Response::error("exit_code must be an integer", 400);
      }
    }
  }
  schedule_exit(delay_ms, exit_code);
  Json body = Json::object();
  body["message"] = "BLE server exit scheduled";
  body["pid"] = static_cast<std::int64_t>(::getpid());
  body["delay_ms"] = delay_ms;
  body["exit_code"] = exit_code;
  return http::Response::json(body);
}

http::Response page(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return http::Response::error("Not found: " + file.filename().string(), 404);
  std::ostringstream text;
  text << in.rdbuf();
  http::Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = text.str();
  return r;
}

}  // namespace

void register_service_routes(http::Router& router, ApiContext& context) {
  router.add(
      "GET", "/health", [](const http::Request&) { return http::Response::json({{"status", "ok"}}); },
      http::Blocking::never);
  router.add("GET", "/api/status", [&context](const http::Request&) { return status(context); });
  router.add("POST", "/api/server/exit", server_exit);
  router.add("GET", "/trainer-ui", [&context](const http::Request&) { return page(context.static_dir / "trainer_ui.html"); });
  router.add("GET", "/supported-devices",
             [&context](const http::Request&) { return page(context.static_dir / "supported_devices.html"); });
}

}  // namespace tavrin::api
