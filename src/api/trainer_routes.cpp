// Measurement reads, trainer commands, the grade on the ready trainer and
// the simulated devices.
#include <chrono>

#include <fmt/format.h>

#include "api/app.h"
#include "api/conventions.h"
#include "ble/manager.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

// Timing lines of the grade endpoint; off in every build.
constexpr bool BLE_PROFILE_ENABLED = false;

template <typename... Args>
void _profile_log(fmt::format_string<Args...> format, Args&&... args) {
  if constexpr (BLE_PROFILE_ENABLED) app_log()->error(format, std::forward<Args>(args)...);
}

http::Response message(const char* text) { return http::Response::json({{"message", text}}); }

http::Response measurements(BLEDeviceManager& manager, const http::Request& request) {
  auto latest = manager.get_measurements(request.params.at("device_id"));
  if (!latest) return http::Response::error("No measurements available", 404);
  return http::Response::json(*latest);
}

// A trainer command by device id: the field is required (null counts as
// missing, 0 does not), converted, and sent on the loop.
struct Command {
  const char* path;
  const char* field;
  const char* missing;
  const char* done;
  std::function<net::awaitable<void>(BLEDeviceManager&, std::string, const Json&)> send;
};

http::Response run_command(BLEDeviceManager& manager, const Command& command, const http::Request& request) {
  const Json body = read_required(request);
  const Json* value = field(body, command.field);
  if (!value || value->is_null()) return http::Response::error(command.missing, 400);
  return guarded(nullptr, [&] {
    const std::string id = request.params.at("device_id");
    const Json copy = *value;
    manager.run_ble<void>([&manager, &command, id, copy] { return command.send(manager, id, copy); });
    return message(command.done);
  });
}

int to_watts(const Json& value) {
  const auto watts = to_whole_number(value);
  if (watts < INT32_MIN || watts > INT32_MAX) throw std::invalid_argument("Power value out of range");
  return static_cast<int>(watts);
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"/api/trainer/<device_id>/resistance", "value", "Resistance value is required", "Resistance updated",
       [](BLEDeviceManager& m, std::string id, const Json& v) { return m.set_trainer_resistance(id, to_number(v)); }},
      {"/api/trainer/<device_id>/power", "watts", "Power value is required", "Target power updated",
       [](BLEDeviceManager& m, std::string id, const Json& v) { return m.set_trainer_target_power(id, to_watts(v)); }},
      {"/api/trainer/<device_id>/slope", "grade", "Grade value is required", "Slope updated",
       [](BLEDeviceManager& m, std::string id, const Json& v) { return m.set_trainer_slope(id, to_number(v)); }},
  };
  return table;
}

// The first saved trainer, most recently connected first, that has a driver.
std::optional<std::string> get_ready_trainer_device(BLEDeviceManager& manager) {
  for (const auto& row : manager.storage().get_devices())
    if (row.type == "trainer" && manager.has_controller(row.id)) return row.id;
  return std::nullopt;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

http::Response set_grade(BLEDeviceManager& manager, const http::Request& request) {
  const auto start = std::chrono::steady_clock::now();
  const Json body = read_lenient(request);
  double grade = 0.0;
  if (const auto* value = field(body, "grade")) {
    try {
      grade = to_number(*value);
    } catch (const std::invalid_argument& e) {
      return http::Response::error(std::string("grade must be a number: ") + e.what(), 400);
    }
  }
  const double parse_ms = ms_since(start);
  const auto trainer = get_ready_trainer_device(manager);
  const double lookup_ms = ms_since(start);
  if (!trainer) return http::Response::error("No trainer connected / ready", 503);
  return guarded("set_trainer_grade error", [&] {
    _profile_log("BLE_PROFILE api_grade start grade_pct={:.3f} trainer={} parse_ms={:.1f} lookup_ms={:.1f}", grade,
                 *trainer, parse_ms, lookup_ms);
    const auto ble_start = std::chrono::steady_clock::now();
    manager.run_ble<void>([&manager, id = *trainer, grade] { return manager.set_trainer_slope(id, grade); }, 3.0);
    _profile_log("BLE_PROFILE api_grade complete grade_pct={:.3f} trainer={} ble_ms={:.1f} total_ms={:.1f}", grade,
                 *trainer, ms_since(ble_start), ms_since(start));
    app_log()->info("Grade set to {:.2f}% on trainer {}", grade, *trainer);
    return message("Grade updated");
  });
}

http::Response add_fake_trainer(BLEDeviceManager& manager, const http::Request& request) {
  return guarded(nullptr, [&] {
    const Json body = read_lenient(request);
    std::string mode = "steady_state";
    double power = 150.0;
    if (const auto* value = field(body, "mode")) {
      if (!value->is_string()) throw ClientError(400, "mode must be a string");
      mode = value->get<std::string>();
    }
    if (const auto* value = field(body, "power")) {
      if (!value->is_number()) throw ClientError(400, "power must be a number");
      power = value->get<double>();
    }
    return http::Response::json(
        manager.run_ble<Json>([&manager, mode, power] { return manager.add_fake_trainer(mode, power); }));
  });
}

http::Response add_fake_hrm(BLEDeviceManager& manager, const http::Request& request) {
  return guarded(nullptr, [&] {
    const Json body = read_lenient(request);
    int base_hr = 130;
    if (const auto* value = field(body, "base_hr")) {
      if (!value->is_number() && !value->is_boolean()) throw ClientError(400, "base_hr must be a whole number");
      const auto bpm = to_whole_number(*value);
      if (bpm < 0 || bpm > 1000) throw ClientError(400, "base_hr is out of range");
      base_hr = static_cast<int>(bpm);
    }
    return http::Response::json(manager.run_ble<Json>([&manager, base_hr] { return manager.add_fake_hrm(base_hr); }));
  });
}

http::Response params_log(BLEDeviceManager& manager) {
  auto trainer = manager.controller(BLEDeviceManager::FAKE_TRAINER_ID);
  if (!trainer) return http::Response::error("Fake trainer not running", 404);
  return http::Response::json(trainer->simulation_params_log().value_or(Json::array()));
}

}  // namespace

void register_trainer_routes(http::Router& router, ApiContext& context) {
  auto& manager = context.manager;
  // A copy of one cached map under the manager's short lock, and its dump.
  for (const char* kind : {"trainer", "hrm", "csc", "power"})
    router.add(
        "GET", fmt::format("/api/{}/<device_id>/measurements", kind),
        [&manager](const http::Request& request) { return measurements(manager, request); }, http::Blocking::never);
  for (const auto& command : commands())
    router.add("POST", command.path, [&manager, &command](const http::Request& request) {
      return run_command(manager, command, request);
    });
  router.add("POST", "/api/trainer/grade", [&manager](const http::Request& request) { return set_grade(manager, request); });
  router.add("POST", "/api/devices/fake-trainer",
             [&manager](const http::Request& request) { return add_fake_trainer(manager, request); });
  router.add("POST", "/api/devices/fake-hrm",
             [&manager](const http::Request& request) { return add_fake_hrm(manager, request); });
  router.add("GET", "/api/devices/fake-trainer/params-log",
             [&manager](const http::Request&) { return params_log(manager); });
}

}  // namespace tavrin::api
