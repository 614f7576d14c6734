/*
 * Holds what the trainer protocols share: starting notifications, reading capabilities within a
 * time limit, filling in simulation defaults and logging. The public commands delegate the sending
 * to the send_ functions and write their debug line afterwards. Records begin in new_record, which
 * passes cadence through one filter kept per controller, so it must be called once per sample and
 * in order of arrival.
 */
#include "ble/drivers/trainer_controller.h"

#include <fmt/format.h>

#include "core/metrics.h"
#include "core/runtime/errors.h"
#include "core/runtime/task.h"
#include "core/runtime/within.h"

namespace tavrin::ble::drivers {
namespace {

// The controllers' defaults for a simulation command, in the FTMS units.
constexpr double default_wind_speed = 0;  // 0.001 m/s
constexpr double default_grade = 0;       // 0.01 %
constexpr double default_crr = 4;         // 0.0001
// 51 of these units make 0.51 kg/m.
constexpr double default_cw = 51;         // 0.01 kg/m

}  // namespace

TrainerController::TrainerController(std::shared_ptr<stack::Client> client, TrainerCallback measurement_callback,
                                     TrainerCapabilities defaults)
    : client_(std::move(client)),
      measurement_callback_(std::move(measurement_callback)),
      capabilities_(std::move(defaults)) {
  trainer_log().info("TrainerController using protocol: {} for {}", protocol_name(), client_->address());
}

net::awaitable<void> TrainerController::start_notifications() {
  // A failed subscription throws from here, so the line below appears only when the subscription
  // succeeded.
  co_await subscribe();
  trainer_log().info("Notifications started ({}) for {}", protocol_name(), client_->address());
}

net::awaitable<void> TrainerController::read_capabilities() {
  // Named: the co_await rule in core/runtime/settle.h.
  runtime::Task::Body body = [this](runtime::Task&) { return read_capability_answers(); };
  // The body captures this without owning it, so the controller has to stay alive until the read
  // has ended.
  const bool in_time =
      co_await runtime::run_within(CAPABILITIES_WAIT, "trainer-capabilities " + client_->address(), std::move(body));
  // What came before the time ran out still counts.
  capabilities_ = capabilities_from_answers();
  // Running out of time is only a warning; the capabilities set above stay in force and are logged
  // either way.
  if (!in_time)
    trainer_log().warn("Capabilities of {} not read within {:.1f} s", client_->address(), CAPABILITIES_WAIT.count());
  trainer_log().info("Capabilities of {}: {} (ERG {}, resistance {}, slope {})", client_->address(),
                     capabilities_.source == CapabilitySource::device ? "read from the trainer" : "protocol defaults",
                     capabilities_.erg.supported, capabilities_.resistance.supported, capabilities_.slope.supported);
}

net::awaitable<void> TrainerController::set_target_power(int watts) {
  // If sending throws, the debug line is skipped and the exception reaches the caller.
  co_await send_target_power(watts);
  trainer_log().debug("Set target power: {} W", watts);
}

net::awaitable<void> TrainerController::set_target_resistance(int level) {
  co_await send_target_resistance(level);
  trainer_log().debug("Set target resistance: {}", level);
}

net::awaitable<void> TrainerController::set_simulation_params(SimulationParams params) {
  // Defaults replace absent fields only; an explicit 0 is kept. With only grade given as 250, the
  // values are wind 0, grade 250, crr 4 and cw 51. The user field is passed on as it came.
  const SimulationValues values{params.wind_speed.value_or(default_wind_speed), params.grade.value_or(default_grade),
                                params.crr.value_or(default_crr), params.cw.value_or(default_cw), params.user};
  ProfileTimer profile("trainer_set_simulation_params", protocol_name(), client_->address());
  // Grade is in hundredths of a percent, so 250 is logged as grade_pct=2.50.
  log_transmit(fmt::format("Sending trainer slope over BLE: protocol={} device={} grade_units={} grade_pct={:.2f}",
                           protocol_name(), client_->address(), values.grade, values.grade * 0.01));
  co_await send_simulation(values, profile);
  trainer_log().debug("Set simulation params: wind={} grade={} crr={} cw={}", values.wind_speed, values.grade,
                      values.crr, values.cw);
  // Reached only when sending did not throw.
  profile.done();
}

net::awaitable<void> TrainerController::set_target_incline(int inclination) {
  co_await send_target_incline(inclination);
  trainer_log().debug("Set target incline: {}", inclination);
}

TrainerMeasurements TrainerController::new_record(std::optional<double> cadence, std::optional<double> power) {
  TrainerMeasurements m;
  m.ts = create_timestamp();
  // Power only steers the filter here and is not written to the record.
  m.cadence = cadence_filter_.filter_cadence(cadence, power);
  return m;
}

void TrainerController::log_record_failure(const char* source, const std::exception& e) {
  metrics::count_decode_error();
  trainer_log().error("Error handling {} data: {}", source, e.what());
}

void TrainerController::log_read_failure(const char* what, const std::exception& e) const {
  // The bare throw rethrows the exception being handled, so this function must be called from
  // inside a catch block. A cancellation goes on to the caller without a line; any other failure
  // becomes a warning and the caller carries on.
  if (runtime::is_cancellation(std::current_exception())) throw;
  trainer_log().warn("Could not read the {} of {}: {}", what, client_->address(), e.what());
}

}  // namespace tavrin::ble::drivers
