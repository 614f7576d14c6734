/*
 * Lets HTTP requests steer and inspect the simulated radio. Handlers that take a body first parse
 * and range-check it into a plain value (Faults, RiderScript or a flag), throwing ClientError 400
 * or answering 400 on bad input. The peripheral is then looked up by address, changed or read
 * inside a small coroutine handed to the manager to run on the BLE loop, and nothing here touches
 * radio state outside such a coroutine. The result travels back as a bool or an optional, which
 * the handler turns into a JSON answer or a 404.
 */
#include "api/sim_routes.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "api/conventions.h"
#include "api/loop_call.h"
#include "ble/manager/manager.h"
#include "ble/stack/sim/fec_trainer.h"
#include "ble/stack/sim/ftms_trainer.h"
#include "ble/stack/sim/power_meter_peripheral.h"
#include "ble/stack/sim/radio.h"
#include "ble/stack/sim/streaming_peripheral.h"
#include "ble/stack/sim/trainer_rider.h"
#include "ble/stack/sim/wheel_crank_sensor.h"

namespace tavrin::api {
namespace {

// The faults a test may set on one simulated peripheral; a field left out
// keeps its current value.
struct Faults {
  std::optional<bool> refuse_connections;
  std::optional<bool> never_answer;
  // In seconds; read_faults refuses anything below 0.001, zero included.
  std::optional<double> notify_interval_s;
  std::optional<bool> hung;
  std::optional<double> response_delay_s;
  // The kind of peripheral is checked whenever this field is present, so even false is refused for
  // anything but an FE-C trainer.
  std::optional<bool> confirm_commands;                  // FE-C trainers: Command Status pages
  std::optional<std::uint32_t> target_setting_features;  // FTMS trainers: the Feature read's second field
  // 0 to 1000. Zero counts as present and sets the counter back to 0, which differs from leaving
  // the field out.
  std::optional<int> malformed_values;                   // streaming peripherals: the next values sent empty
  std::optional<ble::stack::sim::CalibrationFault> spin_down;    // FTMS and FE-C trainers
  std::optional<ble::stack::sim::CalibrationFault> zero_offset;  // FE-C trainers, power meters
  // FTMS trainers, at once: what the rider or the trainer does, told in a
  // Fitness Machine Status (see machine_statuses), or done silently.
  std::optional<ble::codec::ftms::MachineStatus> machine_status;
  // Not optional, unlike its neighbours: it only qualifies machine_status and has no effect when
  // sent alone.
  bool silently = false;
  std::optional<ble::stack::sim::Glitch> glitch;  // trainers, power meters: the next samples' values
  // 0 to 100; as with malformed_values, 0 is written to the sensor and is not the same as an
  // absent field.
  std::optional<int> stale_events;         // speed/cadence sensors, power meters: counters repeated
  // FTMS trainers: the result every target procedure is answered with
  // instead of being carried out; success carries them out again.
  std::optional<ble::codec::ftms::ResultCode> refuse_commands;
};

// The procedures that set a target, which refuse_commands answers.
constexpr ble::codec::ftms::OpCode TARGET_PROCEDURES[] = {
    ble::codec::ftms::OpCode::set_target_inclination, ble::codec::ftms::OpCode::set_target_resistance_level,
    ble::codec::ftms::OpCode::set_target_power, ble::codec::ftms::OpCode::set_indoor_bike_simulation_parameters};

// Three outcomes: an absent field gives nullopt and leaves the refusals as they are, a known name
// gives its code, and anything else, a non-string included, throws 400. "none" maps to success,
// which set_faults reads as "remove the refusals", not as a code to answer with.
std::optional<ble::codec::ftms::ResultCode> read_refusal(const Json& body) {
  using ble::codec::ftms::ResultCode;
  const Json* value = field(body, "refuse_commands");
  if (!value) return std::nullopt;
  const std::pair<const char*, ResultCode> names[] = {
      {"none", ResultCode::success},
      {"op_code_not_supported", ResultCode::op_code_not_supported},
      {"invalid_parameter", ResultCode::invalid_parameter},
      {"operation_failed", ResultCode::operation_failed},
      {"control_not_permitted", ResultCode::control_not_permitted},
  };
  // The type is tested first, so get<std::string>() never runs on a number or an object; such a
  // value matches no name and falls through to the throw.
  for (const auto& [name, code] : names)
    if (value->is_string() && value->get<std::string>() == name) return code;
  throw ClientError(400,
                    "refuse_commands must be \"none\", \"op_code_not_supported\", \"invalid_parameter\", "
                    "\"operation_failed\" or \"control_not_permitted\"");
}

// The statuses a test may have a simulated FTMS trainer report.
std::optional<ble::codec::ftms::MachineStatus> machine_status_named(const std::string& name) {
  using ble::codec::ftms::StatusOp;
  // Builds a status from its op code, with no parameter unless one is passed.
  const auto op = [](StatusOp code, std::optional<std::int64_t> value = std::nullopt) {
    return ble::codec::ftms::MachineStatus{static_cast<std::uint8_t>(code), value};
  };
  if (name == "control_lost") return op(StatusOp::control_permission_lost);
  if (name == "safety_key") return op(StatusOp::stopped_by_safety_key);
  // Stop and pause share one op code and differ only in the parameter: 1 for a stop, 2 for a
  // pause.
  if (name == "stopped_by_user") return op(StatusOp::stopped_or_paused_by_user, 1);
  if (name == "paused_by_user") return op(StatusOp::stopped_or_paused_by_user, 2);
  if (name == "started_by_user") return op(StatusOp::started_or_resumed_by_user);
  // An unknown name is not an error here; read_calibration_faults turns the empty result into a
  // 400.
  return std::nullopt;
}

// Reads one calibration fault under the given field name. Absent means nullopt, so the trainer
// keeps its script; "none" is a real value that gets written and so has to stay distinct from
// absence.
std::optional<ble::stack::sim::CalibrationFault> calibration_fault(const Json& body, const char* name) {
  const Json* value = field(body, name);
  if (!value) return std::nullopt;
  // A value of the wrong type and an unknown name both end as an empty optional, so the one check
  // below refuses both.
  const auto fault = value->is_string() ? ble::stack::sim::parse_calibration_fault(value->get<std::string>()) : std::nullopt;
  if (!fault) throw ClientError(400, std::string(name) + " must be \"none\", \"never_fast\", \"error\" or \"silent\"");
  return fault;
}

// The calibration faults and the machine status of a request.
void read_calibration_faults(const Json& body, Faults& faults) {
  // Both fields are read the same way whatever the peripheral is; whether they fit it is known
  // only once apply_calibration_faults has found its kind.
  faults.spin_down = calibration_fault(body, "spin_down");
  faults.zero_offset = calibration_fault(body, "zero_offset");
  if (const Json* value = field(body, "machine_status")) {
    // A non-string leaves machine_status empty, which the next check refuses along with unknown
    // names.
    if (value->is_string()) faults.machine_status = machine_status_named(value->get<std::string>());
    if (!faults.machine_status)
      throw ClientError(400,
                        "machine_status must be \"control_lost\", \"safety_key\", \"stopped_by_user\", "
                        "\"paused_by_user\" or \"started_by_user\"");
  }
  // A second way to fill machine_status, for the one status that carries a number chosen by the
  // test. There is a single slot, so a request naming both is refused instead of one silently
  // replacing the other.
  if (const auto watts = number_field(body, "target_power_changed")) {
    if (faults.machine_status) throw ClientError(400, "machine_status and target_power_changed exclude each other");
    // Written as a negated range so that a value which compares false with everything would be
    // refused too. Fractions pass and are rounded below: 250.5 is reported as 251 W.
    if (!(*watts >= 0 && *watts <= 4000)) throw ClientError(400, "target_power_changed must be 0 to 4000 W");
    faults.machine_status = ble::codec::ftms::MachineStatus{
        static_cast<std::uint8_t>(ble::codec::ftms::StatusOp::target_power_changed), std::llround(*watts)};
  }
  // Read for either form, so a changed target can also be applied without telling the client.
  if (const Json* value = field(body, "silently")) faults.silently = truthy(*value);
}

// Applies them to `peripheral`; the answer names what does not fit it.
std::optional<std::string> apply_calibration_faults(const Faults& faults,
                                                    const std::shared_ptr<ble::stack::sim::Peripheral>& peripheral) {
  // A cast to a kind the peripheral is not gives null, so these three pointers double as the
  // answer to "what is it".
  auto ftms = std::dynamic_pointer_cast<ble::stack::sim::FtmsTrainer>(peripheral);
  auto fec = std::dynamic_pointer_cast<ble::stack::sim::FecTrainer>(peripheral);
  auto meter = std::dynamic_pointer_cast<ble::stack::sim::PowerMeterPeripheral>(peripheral);
  // The checks come before any write in this function, so a refusal here leaves the calibration
  // script and the machine status untouched.
  if (faults.spin_down && !ftms && !fec) return "spin_down needs a simulated FTMS or FE-C trainer";
  if (faults.zero_offset && !fec && !meter) return "zero_offset needs a simulated FE-C trainer or power meter";
  if (faults.machine_status && !ftms) return "machine_status and target_power_changed need a simulated FTMS trainer";
  // Picks the script of whichever kind matched. It is null for other peripherals, but the checks
  // above have already returned for those if spin_down or zero_offset was asked for, so the two
  // writes below never dereference null. A new kind with a script has to be added both here and in
  // the checks.
  ble::stack::sim::CalibrationScript* script = ftms ? &ftms->calibration : fec ? &fec->calibration
                                        : meter ? &meter->calibration
                                                : nullptr;
  if (faults.spin_down) script->spin_down_fault = *faults.spin_down;
  if (faults.zero_offset) script->zero_offset_fault = *faults.zero_offset;
  // Takes effect at once, unlike the two faults above, which are stored in the script.
  if (faults.machine_status) ftms->report_status(*faults.machine_status, faults.silently);
  return std::nullopt;
}

// {"power_w": 2500, "cadence_rpm": 0, "samples": 1}: the values as the
// device's fields can carry them, sent for a bounded run of samples.
std::optional<ble::stack::sim::Glitch> read_glitch(const Json& body) {
  // An absent field gives nullopt, which leaves a glitch already running alone.
  const Json* value = field(body, "glitch");
  if (!value) return std::nullopt;
  if (!value->is_object()) throw ClientError(400, "glitch must be an object");
  ble::stack::sim::Glitch glitch;
  glitch.power_w = whole_number_field(*value, "power_w", 0, 4000);
  glitch.cadence_rpm = whole_number_field(*value, "cadence_rpm", 0, 254);
  // One sample when the count is left out; the upper limit of 100 keeps the run bounded.
  glitch.samples = static_cast<int>(whole_number_field(*value, "samples", 1, 100).value_or(1));
  // Tests presence, not value: {"cadence_rpm": 0} is a valid glitch, while {"samples": 5} alone
  // has nothing to send and is refused.
  if (!glitch.power_w && !glitch.cadence_rpm) throw ClientError(400, "glitch needs power_w or cadence_rpm");
  return glitch;
}

// Parses and checks the whole body without touching the radio. It throws ClientError on the first
// bad field, so a returned Faults holds only values within range; whether they suit the peripheral
// is left to set_faults.
Faults read_faults(const http::Request& request) {
  const Json body = read_body(request);
  Faults faults;
  // Absent stays nullopt and zero passes; fields with a tighter limit check it themselves.
  const auto number = [&](const char* name) {
    const auto n = number_field(body, name);
    if (n && *n < 0) throw ClientError(400, std::string(name) + " must not be negative");
    return n;
  };
  // Presence decides whether the setting is touched and truthy decides its value, so sending false
  // switches a fault off while omitting the field keeps it.
  if (const Json* value = field(body, "refuse_connections")) faults.refuse_connections = truthy(*value);
  if (const Json* value = field(body, "never_answer")) faults.never_answer = truthy(*value);
  faults.notify_interval_s = number("notify_interval_s");
  if (const Json* value = field(body, "hung")) faults.hung = truthy(*value);
  faults.response_delay_s = number("response_delay_s");
  if (const Json* value = field(body, "confirm_commands")) faults.confirm_commands = truthy(*value);
  if (const auto bits = number("target_setting_features")) {
    // A double holds every 32-bit whole number exactly, so nothing is lost before the cast.
    // 4294967295 passes, 4294967296 and 1.5 are refused; without the check the cast could be out
    // of range.
    if (*bits > 0xFFFFFFFF || *bits != std::trunc(*bits))
      throw ClientError(400, "target_setting_features must be a 32-bit whole number");
    faults.target_setting_features = static_cast<std::uint32_t>(*bits);
  }
  if (const auto count = whole_number_field(body, "malformed_values", 0, 1000))
    faults.malformed_values = static_cast<int>(*count);
  // Zero gets past number(), so it is stopped here: the smallest interval is one millisecond.
  if (faults.notify_interval_s && *faults.notify_interval_s < 0.001)
    throw ClientError(400, "notify_interval_s must be at least 0.001");
  read_calibration_faults(body, faults);
  faults.glitch = read_glitch(body);
  if (const auto count = whole_number_field(body, "stale_events", 0, 100)) faults.stale_events = static_cast<int>(*count);
  faults.refuse_commands = read_refusal(body);
  return faults;
}

// Bounds past which a scripted rider is no rider: a test that sends more
// has a bug worth hearing about.
constexpr double MAX_CADENCE_RPM = 250.0;
constexpr double MAX_SPEED_KMH = 150.0;
constexpr double MAX_POWER_W = 3000.0;
// Above zero, so a ratio of 0 or a negative one is refused as well.
constexpr double MIN_GEAR_RATIO = 0.1;
constexpr double MAX_GEAR_RATIO = 10.0;

// Reads a script in which each absent field stays empty. speed_kmh has a third state: a number
// fixes the speed, null stores an engaged but empty inner value that lifts the fixed speed, and
// absence leaves the outer optional empty.
ble::stack::sim::RiderScript read_rider_script(const http::Request& request) {
  const Json body = read_body(request);
  // Both ends are allowed: a cadence of 0 or 250 passes, 250.1 is refused.
  const auto bounded = [&](const char* name, double max) {
    const auto n = number_field(body, name);
    if (n && (*n < 0 || *n > max)) throw ClientError(400, fmt::format("{} must be from 0 to {}", name, max));
    return n;
  };
  ble::stack::sim::RiderScript script;
  script.cadence_rpm = bounded("cadence_rpm", MAX_CADENCE_RPM);
  // null lets the speed follow the pedalling again.
  if (const Json* speed = field(body, "speed_kmh"); speed && speed->is_null()) script.speed_kmh.emplace();
  else if (const auto kmh = bounded("speed_kmh", MAX_SPEED_KMH)) script.speed_kmh = kmh;
  script.free_power_w = bounded("free_power_w", MAX_POWER_W);
  // Does not go through bounded because its lower limit is not zero.
  script.gear_ratio = number_field(body, "gear_ratio");
  if (script.gear_ratio && (*script.gear_ratio < MIN_GEAR_RATIO || *script.gear_ratio > MAX_GEAR_RATIO))
    throw ClientError(400, fmt::format("gear_ratio must be from {} to {}", MIN_GEAR_RATIO, MAX_GEAR_RATIO));
  return script;
}

// Has to run on the BLE loop, as it reads the live rider. Speed and power come from calls that
// work them out, so they show the effect of the script and not just its inputs; speed_scripted
// tells a fixed speed from one that follows the pedalling.
Json rider_json(const std::string& address, const ble::stack::sim::TrainerRider& rider) {
  return {{"address", address},
          {"cadence_rpm", rider.cadence_rpm},
          {"speed_kmh", rider.speed_kmh()},
          {"speed_scripted", rider.scripted_speed_kmh.has_value()},
          {"free_power_w", rider.free_power_w},
          {"gear_ratio", rider.gear_ratio},
          {"power_w", rider.power_w()}};
}

net::awaitable<http::Response> script_rider(ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio,
                                            std::string address, ble::stack::sim::RiderScript script) {
  // Captures copies, so the closure refers to nothing in the surrounding coroutine's frame.
  const auto apply = [radio, address, script]() -> net::awaitable<std::optional<Json>> {
    // An unknown address and a peripheral that has no rider both end as null here, which is why
    // they share one 404.
    auto ridden = std::dynamic_pointer_cast<ble::stack::sim::Ridden>(radio->find(address));
    if (!ridden) co_return std::nullopt;
    ridden->rider.apply(script);
    // Read in the same coroutine right after the script is applied, so the answer already reflects
    // it.
    co_return rider_json(address, ridden->rider);
  };
  const auto state = co_await run_on_loop<std::optional<Json>>(manager, "Scripting the rider", 5.0, apply);
  if (!state)
    co_return http::Response::error(
        "No simulated trainer, power meter or speed/cadence sensor at " + address, 404);
  co_return http::Response::json(*state);
}

net::awaitable<http::Response> drop(ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio,
                                    std::string address) {
  const auto drop_link = [radio, address]() -> net::awaitable<bool> {
    auto peripheral = radio->find(address);
    // Checked on the loop, in the same step as the drop, so the link cannot be found open and then
    // handled as if nothing had changed. An unknown address and a peripheral without a link both
    // give false, hence 404.
    if (!peripheral || !peripheral->connected()) co_return false;
    peripheral->drop_link();
    co_return true;
  };
  const bool dropped = co_await run_on_loop<bool>(manager, "Link drop", 5.0, drop_link);
  if (!dropped) co_return http::Response::error("No simulated device is connected at " + address, 404);
  co_return http::Response::json({{"message", "Link dropped"}});
}

// The coroutine run on the loop returns the reason for a refusal, or nullopt when everything was
// set. Each kind-specific fault needs a matching peripheral, and the casts made for those checks
// are reused for the writes, so a new fault needs both a check and a write.
net::awaitable<http::Response> set_faults(ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio,
                                          std::string address, Faults faults) {
  const auto apply = [radio, address, faults]() -> net::awaitable<std::optional<std::string>> {
    auto peripheral = radio->find(address);
    if (!peripheral) co_return "No simulated device at " + address;
    auto trainer = std::dynamic_pointer_cast<ble::stack::sim::FtmsTrainer>(peripheral);
    auto fec_trainer = std::dynamic_pointer_cast<ble::stack::sim::FecTrainer>(peripheral);
    // These three are written through trainer further down, so this check is also what keeps that
    // pointer from being null there.
    if ((faults.response_delay_s || faults.target_setting_features || faults.refuse_commands) && !trainer)
      co_return "response_delay_s, target_setting_features and refuse_commands need a simulated FTMS trainer";
    if (faults.confirm_commands && !fec_trainer) co_return "confirm_commands needs a simulated FE-C trainer";
    // Reports its own refusals and, when there are none, has already applied its part, a machine
    // status included.
    if (auto refused = apply_calibration_faults(faults, peripheral)) co_return refused;
    auto meter = std::dynamic_pointer_cast<ble::stack::sim::PowerMeterPeripheral>(peripheral);
    auto sensor = std::dynamic_pointer_cast<ble::stack::sim::WheelCrankSensor>(peripheral);
    if (faults.glitch && !trainer && !fec_trainer && !meter)
      co_return "glitch needs a simulated FTMS or FE-C trainer or power meter";
    if (faults.stale_events && !sensor) co_return "stale_events needs a simulated speed/cadence sensor or power meter";
    auto streaming = std::dynamic_pointer_cast<ble::stack::sim::StreamingPeripheral>(peripheral);
    if (faults.malformed_values && !streaming) co_return "malformed_values needs a simulated device that streams";
    // Each test asks whether the field was sent, not whether it is true, so an explicit false or 0
    // is written as well.
    if (faults.refuse_connections) peripheral->refuse_connections = *faults.refuse_connections;
    if (faults.never_answer) peripheral->never_answer = *faults.never_answer;
    if (faults.notify_interval_s) peripheral->notify_interval_s = *faults.notify_interval_s;
    if (faults.hung) peripheral->set_hung(*faults.hung);
    if (faults.response_delay_s) trainer->response_delay_s = *faults.response_delay_s;
    if (faults.target_setting_features) trainer->features.target_setting = *faults.target_setting_features;
    if (faults.refuse_commands) {
      // One choice covers all four target procedures. "operation_failed" stores that code under
      // each op code; "none" arrives as success and erases the four entries, so the trainer
      // carries the procedures out again. Refusals stored under other op codes stay.
      for (const auto op : TARGET_PROCEDURES) {
        const auto code = static_cast<std::uint8_t>(op);
        if (*faults.refuse_commands == ble::codec::ftms::ResultCode::success) trainer->refuse.erase(code);
        else trainer->refuse[code] = static_cast<std::uint8_t>(*faults.refuse_commands);
      }
    }
    if (faults.confirm_commands) fec_trainer->confirm_commands = *faults.confirm_commands;
    // The cast is not tested: the earlier check admits only the two trainer kinds and the power
    // meter, and each of them must be Ridden for this to hold.
    if (faults.glitch) std::dynamic_pointer_cast<ble::stack::sim::Ridden>(peripheral)->rider.glitch = faults.glitch;
    if (faults.stale_events) sensor->stale_events = *faults.stale_events;
    if (faults.malformed_values) streaming->malformed_values = *faults.malformed_values;
    co_return std::nullopt;
  };
  const auto applied = co_await run_on_loop<std::optional<std::string>>(manager, "Setting faults", 5.0, apply);
  // A value means refusal, so a fault that does not fit the peripheral answers 404 just like an
  // unknown address.
  if (applied) co_return http::Response::error(*applied, 404);
  co_return http::Response::json({{"message", "Faults set"}});
}

// Holds the request by reference and reads it when the coroutine first runs, so the caller has to
// keep the request alive until then.
net::awaitable<http::Response> set_power(ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio,
                                         const http::Request& request) {
  const Json body = read_body(request);
  const Json* on = field(body, "on");
  // Stricter than the fault switches: 0, 1 or "true" are refused, and so is a missing field.
  if (!on || !on->is_boolean()) co_return http::Response::error("on must be true or false", 400);
  const bool powered = on->get<bool>();
  const auto power = [radio, powered]() -> net::awaitable<void> {
    radio->set_powered(powered);
    co_return;
  };
  co_await run_on_loop<void>(manager, "Radio power", 5.0, power);
  co_return http::Response::json({{"message", powered ? "Radio powered on" : "Radio powered off"}});
}

// Each simulated peripheral with whether it has a link: what the radio
// holds, to set beside what the status answers.
net::awaitable<http::Response> links(ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio) {
  // Runs on the loop so that the list and the link states belong to one moment.
  const auto read = [radio]() -> net::awaitable<Json> {
    Json out = Json::array();
    for (const auto& peripheral : radio->peripherals())
      out.push_back(Json{{"address", peripheral->address()}, {"connected", peripheral->connected()}});
    co_return out;
  };
  co_return http::Response::json(co_await manager.async_run_ble<Json>(read, 5.0));
}

// What the central wrote to a simulated peripheral, oldest first, the bytes
// in hex: a test reads exactly what went over the air.
net::awaitable<http::Response> writes(ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio,
                                      std::string address) {
  // An empty optional means no such peripheral; one that was never written to gives an empty array
  // and a 200.
  const auto read = [radio, address]() -> net::awaitable<std::optional<Json>> {
    auto peripheral = radio->find(address);
    if (!peripheral) co_return std::nullopt;
    Json out = Json::array();
    for (const auto& write : peripheral->writes()) {
      std::string hex;
      // Two digits for each byte, with a leading zero: the bytes 5 and 171 become "05ab".
      for (const auto byte : write.value) hex += fmt::format("{:02x}", static_cast<unsigned>(byte));
      out.push_back(Json{{"characteristic", write.characteristic}, {"value", hex}, {"with_response", write.with_response}});
    }
    co_return out;
  };
  const auto found = co_await run_on_loop<std::optional<Json>>(manager, "Reading the writes", 5.0, read);
  if (!found) co_return http::Response::error("No simulated device at " + address, 404);
  co_return http::Response::json(*found);
}

}  // namespace

// The handlers keep the manager by reference, so it must outlive the router, and share ownership
// of the radio, which lives at least as long as they do. The name inside the angle brackets has to
// match the one passed to params.at.
void register_sim_routes(http::Router& router, ble::manager::BLEDeviceManager& manager, std::shared_ptr<ble::stack::sim::Radio> radio) {
  router.add("POST", "/api/sim/devices/<address>/drop", [&manager, radio](const http::Request& request) {
    return drop(manager, radio, request.params.at("address"));
  });
  router.add("GET", "/api/sim/devices", [&manager, radio](const http::Request&) { return links(manager, radio); });
  router.add("POST", "/api/sim/radio/power", [&manager, radio](const http::Request& request) {
    return set_power(manager, radio, request);
  });
  router.add("POST", "/api/sim/devices/<address>/faults", [&manager, radio](const http::Request& request) {
    // read_faults runs while the arguments are evaluated, before set_faults exists as a coroutine,
    // so a bad body throws from the handler itself and nothing reaches the loop. The rider route
    // works the same way.
    return set_faults(manager, radio, request.params.at("address"), read_faults(request));
  });
  router.add("GET", "/api/sim/devices/<address>/writes", [&manager, radio](const http::Request& request) {
    return writes(manager, radio, request.params.at("address"));
  });
  router.add("POST", "/api/sim/devices/<address>/rider", [&manager, radio](const http::Request& request) {
    return script_rider(manager, radio, request.params.at("address"), read_rider_script(request));
  });
}

}  // namespace tavrin::api
