// Calibration of a device: start, cancel, and its progress and the
// trainer's own reports as Socket.IO events.
#include <fmt/format.h>

#include "api/app.h"
#include "api/calibration_json.h"
#include "api/conventions.h"
#include "api/loop_call.h"
#include "ble/manager/manager.h"

namespace tavrin::api {
namespace {

// The default bound of a run, and the range a client may ask for: long
// enough for a rider to speed up and coast, short enough that a trainer
// that never answers is told as failed while the rider still waits.
constexpr double DEFAULT_TIMEOUT_S = 120.0;
constexpr double MIN_TIMEOUT_S = 1.0;
constexpr double MAX_TIMEOUT_S = 600.0;

net::awaitable<http::Response> start(ble::manager::BLEDeviceManager& manager, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  const Json body = read_body(request);
  const Json* kind_field = field(body, "kind");
  if (!kind_field || !kind_field->is_string())
    co_return http::Response::error("kind is required: \"spin_down\" or \"zero_offset\"", 400);
  const auto kind = ble::drivers::parse_calibration_kind(kind_field->get<std::string>());
  if (!kind) co_return http::Response::error("kind must be \"spin_down\" or \"zero_offset\"", 400);
  const double timeout_s = number_field(body, "timeout_s").value_or(DEFAULT_TIMEOUT_S);
  if (!(timeout_s >= MIN_TIMEOUT_S && timeout_s <= MAX_TIMEOUT_S))
    co_return http::Response::error(
        fmt::format("timeout_s must be between {:.0f} and {:.0f} seconds", MIN_TIMEOUT_S, MAX_TIMEOUT_S), 400);
  if (!manager.has_controller(id) && !manager.is_connecting(id))
    co_return http::Response::error(fmt::format("Device {} not connected / not ready", id), 404);
  co_return co_await guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    std::function<net::awaitable<void>()> begin = [&manager, id, kind = *kind, timeout_s] {
      return manager.start_calibration(id, kind, timeout_s);
    };
    try {
      co_await run_on_loop<void>(manager, "Calibration start", 10.0, std::move(begin));
    } catch (const ble::manager::CalibrationRefused& e) {
      throw ClientError(409, e.what());
    }
    co_return http::Response::json({{"message", "Calibration started"}, {"kind", ble::drivers::calibration_kind_name(*kind)}},
                                   202);
  });
}

net::awaitable<http::Response> cancel(ble::manager::BLEDeviceManager& manager, const http::Request& request) {
  const std::string id = request.params.at("device_id");
  co_return co_await guarded(nullptr, [&]() -> net::awaitable<http::Response> {
    std::function<net::awaitable<bool>()> stop = [&manager, id] { return manager.cancel_calibration(id); };
    const bool cancelled = co_await run_on_loop<bool>(manager, "Calibration cancel", 5.0, std::move(stop));
    if (!cancelled) co_return http::Response::error(fmt::format("No calibration of {} is running", id), 404);
    co_return http::Response::json({{"message", "Calibration cancelled"}});
  });
}

}  // namespace

void register_calibration_routes(http::Router& router, ApiContext& context) {
  auto& manager = context.manager;
  manager.on_calibration_change([&context](const ble::manager::CalibrationState& state) {
    context.emit(fmt::format("device:{}:calibration", state.device_id), calibration_json(state));
  });
  manager.on_trainer_event([&context](const std::string& device_id, const ble::drivers::TrainerEvent& event) {
    context.emit(fmt::format("device:{}:trainer_status", device_id), trainer_event_json(event));
  });
  // A calibration takes the trainer over: the lease's holder's to ask for.
  router.add("POST", "/api/trainer/<device_id>/calibration", [&context](const http::Request& request) {
    context.leases->require(request.params.at("device_id"), request);
    return start(context.manager, request);
  });
  router.add("DELETE", "/api/trainer/<device_id>/calibration", [&context](const http::Request& request) {
    context.leases->require(request.params.at("device_id"), request);
    return cancel(context.manager, request);
  });
}

}  // namespace tavrin::api
