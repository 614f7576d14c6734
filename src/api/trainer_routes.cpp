// Measurement reads, trainer commands, the grade on the ready trainer and
// the simulated devices.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "api/app.h"
#include "api/calibration_json.h"
#include "api/conventions.h"
#include "api/listed_device_json.h"
#include "api/loop_call.h"
#include "api/measurement_map.h"
#include "ble/manager/manager.h"
#include "ride/ride_control.h"
#include "storage/devices.h"

namespace tavrin::api {
namespace {

// Timing lines of the grade endpoint; off in every build.
constexpr bool BLE_PROFILE_ENABLED = false;

// The arguments are evaluated by the caller even when profiling is off; only the logging call
// itself is left out at compile time. Keep what is passed here cheap and free of side effects.
template <typename... Args>
void _profile_log(fmt::format_string<Args...> format, Args&&... args) {
  if constexpr (BLE_PROFILE_ENABLED) app_log()->error(format, std::forward<Args>(args)...);
}

// What a trainer command did: what the trainer's range made of the value,
// and whether the trainer is one that takes no command at all.
struct Sent {
  ble::manager::TrainerCommandResult result;
  bool read_only = false;
};

// The success answer of a trainer command; "applied" tells the value sent
// when the trainer's range changed it (watts and levels as whole numbers),
// "ignored" that a power meter taken as a trainer sent nothing.
http::Response command_answer(const char* text, const Sent& sent) {
  Json body{{"message", text}};
  if (sent.result.clamped) {
    const double applied = sent.result.applied;
    if (applied == std::trunc(applied)) body["applied"] = static_cast<std::int64_t>(applied);
    else body["applied"] = applied;
  }
  if (sent.read_only) body["ignored"] = "read-only trainer";
  return http::Response::json(body);
}

// What a trainer command carries: the value and, for a power target, the
// ramp it is reached over.
struct Order {
  ble::drivers::TrainerMode mode;
  double value;
  std::optional<double> ramp_s;
};

// On the loop: the capabilities are read in the same turn as the command
// takes its driver, so the answer speaks of the trainer that got it.
net::awaitable<Sent> command_on_loop(ApiContext& context, std::string id, Order order) {
  const auto capabilities = context.manager.trainer_capabilities(id);
  const bool read_only = capabilities && capabilities->protocol == ble::drivers::TrainerProtocol::power_meter;
  const auto result = co_await context.ride.command(id, order.mode, order.value, order.ramp_s);
  co_return Sent{result, read_only};
}

[[noreturn]] void out_of_trainer_range(const char* field_name, double value) {
  throw ClientError(400, fmt::format("{} is out of range for this trainer: {}", field_name, value));
}

// Sends one trainer command within `limit_s`. What the client can fix is
// answered as such: a mode the trainer lacks (409), and a value that the
// command cannot carry, which the manager and the encoders refuse as an
// argument (400, naming the body's field as the field readers do).
net::awaitable<Sent> send_command(ApiContext& context, std::string id, Order order, const char* field_name,
                                  double limit_s) {
  std::function<net::awaitable<Sent>()> send = [&context, id, order] { return command_on_loop(context, id, order); };
  const double value = order.value;
  try {
    co_return co_await run_on_loop<Sent>(context.manager, "Trainer command", limit_s, std::move(send));
  } catch (const ble::drivers::ModeNotSupported& e) {
    throw ClientError(409, e.what());
  } catch (const ble::manager::CalibrationRefused& e) {
    throw ClientError(409, e.what());
  } catch (const std::invalid_argument&) {
    out_of_trainer_range(field_name, value);
  } catch (const std::out_of_range&) {
    out_of_trainer_range(field_name, value);
  }
}

const char* protocol_name(ble::drivers::TrainerProtocol protocol) {
  switch (protocol) {
    case ble::drivers::TrainerProtocol::ftms: return "ftms";
    case ble::drivers::TrainerProtocol::fec: return "fec";
    case ble::drivers::TrainerProtocol::power_meter: return "power_meter";
    case ble::drivers::TrainerProtocol::simulated: return "simulated";
  }
  return "simulated";
}

Json range_json(const ble::drivers::ModeRange& range) {
  auto number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"supported", range.supported}, {"min", number(range.min)}, {"max", number(range.max)},
              {"step", number(range.step)}};
}

}  // namespace

std::optional<Json> capabilities_answer(ble::manager::BLEDeviceManager& manager, const std::string& id) {
  const auto found = manager.trainer_capabilities(id);
  if (!found) return std::nullopt;
  return Json{{"id", id},
              {"protocol", protocol_name(found->protocol)},
              {"source", found->source == ble::drivers::CapabilitySource::device ? "device" : "defaults"},
              {"erg", range_json(found->erg)},
              {"resistance", range_json(found->resistance)},
              {"slope", range_json(found->slope)},
              {"calibration", calibration_kinds_json(manager.calibration_kinds(id))}};
}

namespace {

http::Response capabilities(ble::manager::BLEDeviceManager& manager, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  auto found = capabilities_answer(manager, id);
  if (!found) return http::Response::error(fmt::format("Trainer {} not connected / not ready", id), 404);
  return http::Response::json(*found);
}

http::Response measurements(ble::manager::BLEDeviceManager& manager, const http::Request& request) {
  auto latest = manager.get_measurements(request.params.at("device_id"));
  if (!latest) return http::Response::error("No measurements available", 404);
  return http::Response::json(measurement_map(*latest));
}

// A trainer command by device id: the field is required (null counts as
// missing, 0 does not), read and sent on the loop.
struct Command {
  const char* path;
  const char* field;
  const char* missing;
  const char* done;
  ble::drivers::TrainerMode mode;
  bool whole;  // watts are whole: a fraction is cut off
};

// The ramp of a power target, 0 to 30 s; none takes the stored setting.
std::optional<double> read_ramp(const Json& body) {
  const auto ramp_s = number_field(body, "ramp_s");
  if (ramp_s) {
    const auto* setting = ride::find_setting("erg_ramp_s");
    if (ride::refuse_setting(*setting, *ramp_s)) throw ClientError(400, "ramp_s must be from 0 to 30");
  }
  return ramp_s;
}

net::awaitable<http::Response> run_command(ApiContext& context, const Command& command,
                                           const http::Request& request) {
  context.leases->require(request.params.at("device_id"), request);
  const Json body = read_body(request);
  const Json* value = field(body, command.field);
  if (!value || value->is_null()) co_return http::Response::error(command.missing, 400);
  const double number = command.whole ? static_cast<double>(*whole_number_field(body, command.field))
                                      : *number_field(body, command.field);
  const auto ramp_s = command.mode == ble::drivers::TrainerMode::erg ? read_ramp(body) : std::nullopt;
  co_return co_await guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    const std::string id = request.params.at("device_id");
    const auto sent = co_await send_command(context, id, Order{command.mode, number, ramp_s}, command.field, 60.0);
    co_return command_answer(command.done, sent);
  });
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"/api/trainer/<device_id>/resistance", "value", "Resistance value is required", "Resistance updated",
       ble::drivers::TrainerMode::resistance, false},
      {"/api/trainer/<device_id>/power", "watts", "Power value is required", "Target power updated",
       ble::drivers::TrainerMode::erg, true},
      {"/api/trainer/<device_id>/slope", "grade", "Grade value is required", "Slope updated", ble::drivers::TrainerMode::slope,
       false},
  };
  return table;
}

// The first saved trainer, most recently connected first, that has a driver,
// else the first whose driver is coming up (a reconnect after a drop): the
// grade then waits for it within its own limit. Read from the store's view,
// on the request's own thread: a grade is sent many times a minute, and must
// neither wait on the file nor change threads for a lookup in memory.
std::optional<std::string> get_ready_trainer_device(ble::manager::BLEDeviceManager& manager) {
  const auto saved = manager.storage().view();
  std::optional<std::string> connecting;
  for (const auto& row : saved->devices) {
    if (parse_device_type(row.type) != DeviceType::trainer) continue;
    if (manager.has_controller(row.id)) return row.id;
    if (!connecting && manager.is_connecting(row.id)) connecting = row.id;
  }
  return connecting;
}

// Uses the steady clock, so a change of the system time cannot produce a negative or jumping
// duration. Fractions of a millisecond are kept.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

net::awaitable<http::Response> set_grade(ApiContext& context, const http::Request& request) {
  auto& manager = context.manager;
  const auto start = std::chrono::steady_clock::now();
  const Json body = read_body(request);
  const double grade = number_field(body, "grade").value_or(0.0);
  const double parse_ms = ms_since(start);
  const auto trainer = get_ready_trainer_device(manager);
  const double lookup_ms = ms_since(start);
  if (!trainer) co_return http::Response::error("No trainer connected / ready", 503);
  context.leases->require(*trainer, request);
  co_return co_await guarded("set_trainer_grade error", [&]() -> net::awaitable<http::Response> {
    _profile_log("BLE_PROFILE api_grade start grade_pct={:.3f} trainer={} parse_ms={:.1f} lookup_ms={:.1f}", grade,
                 *trainer, parse_ms, lookup_ms);
    const auto ble_start = std::chrono::steady_clock::now();
    const auto sent =
        co_await send_command(context, *trainer, Order{ble::drivers::TrainerMode::slope, grade, std::nullopt}, "grade", 3.0);
    _profile_log("BLE_PROFILE api_grade complete grade_pct={:.3f} trainer={} ble_ms={:.1f} total_ms={:.1f}", grade,
                 *trainer, ms_since(ble_start), ms_since(start));
    app_log()->info("Grade set to {:.2f}% on trainer {}", grade, *trainer);
    co_return command_answer("Grade updated", sent);
  });
}

net::awaitable<http::Response> add_fake_trainer(ble::manager::BLEDeviceManager& manager, const http::Request& request) {
  return guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    const Json body = read_body(request);
    std::string mode = "steady_state";
    if (const auto* value = field(body, "mode")) {
      if (!value->is_string()) throw ClientError(400, "mode must be a string");
      mode = value->get<std::string>();
    }
    const double power = number_field(body, "power").value_or(150.0);
    std::function<net::awaitable<ble::manager::ListedDevice>()> add = [&manager, mode, power] {
      return manager.add_fake_trainer(mode, power);
    };
    co_return http::Response::json(listed_device_json(
        co_await run_on_loop<ble::manager::ListedDevice>(manager, "Starting the simulated trainer", 60.0, std::move(add))));
  });
}

net::awaitable<http::Response> add_fake_hrm(ble::manager::BLEDeviceManager& manager, const http::Request& request) {
  return guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    const Json body = read_body(request);
    const auto base_hr = static_cast<int>(whole_number_field(body, "base_hr", 0, 1000).value_or(130));
    std::function<net::awaitable<ble::manager::ListedDevice>()> add = [&manager, base_hr] {
      return manager.add_fake_hrm(base_hr);
    };
    co_return http::Response::json(listed_device_json(co_await run_on_loop<ble::manager::ListedDevice>(
        manager, "Starting the simulated heart-rate monitor", 60.0, std::move(add))));
  });
}

http::Response params_log(ble::manager::BLEDeviceManager& manager) {
  auto trainer = manager.controller(ble::manager::BLEDeviceManager::FAKE_TRAINER_ID);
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
        [&context, &command](const http::Request& request) { return run_command(context, command, request); },
        http::Lane::command);
  router.add(
      "GET", "/api/trainer/<device_id>/capabilities",
      [&manager](const http::Request& request) { return capabilities(manager, request); }, http::Blocking::never,
      http::Lane::command);
  router.add(
      "POST", "/api/trainer/grade", [&context](const http::Request& request) { return set_grade(context, request); },
      http::Lane::command);
  router.add("POST", "/api/devices/fake-trainer",
             [&manager](const http::Request& request) { return add_fake_trainer(manager, request); });
  router.add("POST", "/api/devices/fake-hrm",
             [&manager](const http::Request& request) { return add_fake_hrm(manager, request); });
  router.add("GET", "/api/devices/fake-trainer/params-log",
             [&manager](const http::Request&) { return params_log(manager); });
}

}  // namespace tavrin::api
