// Measurement reads, trainer commands, the grade on the ready trainer and
// the simulated devices.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "api/app.h"
#include "api/conventions.h"
#include "ble/manager/manager.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

// Timing lines of the grade endpoint; off in every build.
constexpr bool BLE_PROFILE_ENABLED = false;

template <typename... Args>
void _profile_log(fmt::format_string<Args...> format, Args&&... args) {
  if constexpr (BLE_PROFILE_ENABLED) app_log()->error(format, std::forward<Args>(args)...);
}

// The success answer of a trainer command; "applied" tells the value sent
// when the trainer's range changed it (watts and levels as whole numbers).
http::Response command_answer(const char* text, const TrainerCommandResult& result) {
  Json body{{"message", text}};
  if (result.clamped) {
    if (result.applied == std::trunc(result.applied)) body["applied"] = static_cast<std::int64_t>(result.applied);
    else body["applied"] = result.applied;
  }
  return http::Response::json(body);
}

// Runs a trainer command on the loop; a mode the trainer lacks is the
// client's to fix, not a failure of the trainer.
net::awaitable<TrainerCommandResult> run_trainer_command(BLEDeviceManager& manager,
                                                         std::function<net::awaitable<TrainerCommandResult>()> op,
                                                         double timeout = 60.0) {
  try {
    co_return co_await manager.async_run_ble<TrainerCommandResult>(std::move(op), timeout);
  } catch (const ble::ModeNotSupported& e) {
    throw ClientError(409, e.what());
  }
}

const char* protocol_name(ble::TrainerProtocol protocol) {
  switch (protocol) {
    case ble::TrainerProtocol::ftms: return "ftms";
    case ble::TrainerProtocol::fec: return "fec";
    case ble::TrainerProtocol::power_meter: return "power_meter";
    case ble::TrainerProtocol::simulated: return "simulated";
  }
  return "simulated";
}

Json range_json(const ble::ModeRange& range) {
  auto number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"supported", range.supported}, {"min", number(range.min)}, {"max", number(range.max)},
              {"step", number(range.step)}};
}

http::Response capabilities(BLEDeviceManager& manager, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  const auto found = manager.trainer_capabilities(id);
  if (!found) return http::Response::error(fmt::format("Trainer {} not connected / not ready", id), 404);
  return http::Response::json(
      {{"id", id},
       {"protocol", protocol_name(found->protocol)},
       {"source", found->source == ble::CapabilitySource::device ? "device" : "defaults"},
       {"erg", range_json(found->erg)},
       {"resistance", range_json(found->resistance)},
       {"slope", range_json(found->slope)}});
}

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
  ble::TrainerMode mode;
  std::function<double(const Json&)> convert;
};

net::awaitable<http::Response> run_command(BLEDeviceManager& manager, const Command& command,
                                           const http::Request& request) {
  const Json body = read_required(request);
  const Json* value = field(body, command.field);
  if (!value || value->is_null()) co_return http::Response::error(command.missing, 400);
  co_return co_await guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    const std::string id = request.params.at("device_id");
    const double number = command.convert(*value);
    const auto mode = command.mode;
    const auto send = [&manager, id, mode, number] { return manager.command_trainer(id, mode, number); };
    const auto result = co_await run_trainer_command(manager, send);
    co_return command_answer(command.done, result);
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
       ble::TrainerMode::resistance, [](const Json& v) { return to_number(v); }},
      {"/api/trainer/<device_id>/power", "watts", "Power value is required", "Target power updated",
       ble::TrainerMode::erg, [](const Json& v) { return static_cast<double>(to_watts(v)); }},
      {"/api/trainer/<device_id>/slope", "grade", "Grade value is required", "Slope updated", ble::TrainerMode::slope,
       [](const Json& v) { return to_number(v); }},
  };
  return table;
}

// The first saved trainer, most recently connected first, that has a driver,
// else the first whose driver is coming up (a reconnect after a drop): the
// grade then waits for it within its own limit. Read from the store's view,
// on the request's own thread: a grade is sent many times a minute, and must
// neither wait on the file nor change threads for a lookup in memory.
std::optional<std::string> get_ready_trainer_device(BLEDeviceManager& manager) {
  const auto saved = manager.storage().view();
  std::optional<std::string> connecting;
  for (const auto& row : saved->devices) {
    if (parse_device_type(row.type) != DeviceType::trainer) continue;
    if (manager.has_controller(row.id)) return row.id;
    if (!connecting && manager.is_connecting(row.id)) connecting = row.id;
  }
  return connecting;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

net::awaitable<http::Response> set_grade(BLEDeviceManager& manager, const http::Request& request) {
  const auto start = std::chrono::steady_clock::now();
  const Json body = read_lenient(request);
  double grade = 0.0;
  if (const auto* value = field(body, "grade")) {
    try {
      grade = to_number(*value);
    } catch (const std::invalid_argument& e) {
      co_return http::Response::error(std::string("grade must be a number: ") + e.what(), 400);
    }
  }
  const double parse_ms = ms_since(start);
  const auto trainer = get_ready_trainer_device(manager);
  const double lookup_ms = ms_since(start);
  if (!trainer) co_return http::Response::error("No trainer connected / ready", 503);
  co_return co_await guarded("set_trainer_grade error", [&]() -> net::awaitable<http::Response> {
    _profile_log("BLE_PROFILE api_grade start grade_pct={:.3f} trainer={} parse_ms={:.1f} lookup_ms={:.1f}", grade,
                 *trainer, parse_ms, lookup_ms);
    const auto ble_start = std::chrono::steady_clock::now();
    const auto send = [&manager, id = *trainer, grade] {
      return manager.command_trainer(id, ble::TrainerMode::slope, grade);
    };
    const auto result = co_await run_trainer_command(manager, send, 3.0);
    _profile_log("BLE_PROFILE api_grade complete grade_pct={:.3f} trainer={} ble_ms={:.1f} total_ms={:.1f}", grade,
                 *trainer, ms_since(ble_start), ms_since(start));
    app_log()->info("Grade set to {:.2f}% on trainer {}", grade, *trainer);
    co_return command_answer("Grade updated", result);
  });
}

net::awaitable<http::Response> add_fake_trainer(BLEDeviceManager& manager, const http::Request& request) {
  return guarded(nullptr, [&]() -> net::awaitable<http::Response> {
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
    const auto add = [&manager, mode, power] { return manager.add_fake_trainer(mode, power); };
    co_return http::Response::json(co_await manager.async_run_ble<Json>(add));
  });
}

net::awaitable<http::Response> add_fake_hrm(BLEDeviceManager& manager, const http::Request& request) {
  return guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    const Json body = read_lenient(request);
    int base_hr = 130;
    if (const auto* value = field(body, "base_hr")) {
      if (!value->is_number() && !value->is_boolean()) throw ClientError(400, "base_hr must be a whole number");
      const auto bpm = to_whole_number(*value);
      if (bpm < 0 || bpm > 1000) throw ClientError(400, "base_hr is out of range");
      base_hr = static_cast<int>(bpm);
    }
    co_return http::Response::json(
        co_await manager.async_run_ble<Json>([&manager, base_hr] { return manager.add_fake_hrm(base_hr); }));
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
  // A ride sends these and polls the reads all along: in the command lane,
  // they are admitted however many connects and scans wait.
  // A copy of one cached map under the manager's short lock, and its dump.
  for (const DeviceKind kind : DEVICE_KINDS)
    router.add(
        "GET", fmt::format("/api/{}/<device_id>/measurements", DeviceType(kind)),
        [&manager](const http::Request& request) { return measurements(manager, request); }, http::Blocking::never,
        http::Lane::command);
  for (const auto& command : commands())
    router.add(
        "POST", command.path,
        [&manager, &command](const http::Request& request) { return run_command(manager, command, request); },
        http::Lane::command);
  router.add(
      "GET", "/api/trainer/<device_id>/capabilities",
      [&manager](const http::Request& request) { return capabilities(manager, request); }, http::Blocking::never,
      http::Lane::command);
  router.add(
      "POST", "/api/trainer/grade", [&manager](const http::Request& request) { return set_grade(manager, request); },
      http::Lane::command);
  router.add("POST", "/api/devices/fake-trainer",
             [&manager](const http::Request& request) { return add_fake_trainer(manager, request); });
  router.add("POST", "/api/devices/fake-hrm",
             [&manager](const http::Request& request) { return add_fake_hrm(manager, request); });
  router.add("GET", "/api/devices/fake-trainer/params-log",
             [&manager](const http::Request&) { return params_log(manager); });
}

}  // namespace tavrin::api
